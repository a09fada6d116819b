// The writer, the assignment task and a session on a scripted connection: the parts whose
// faults a real hub cannot provoke on cue (a write that fails while reading goes on).

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/session.hpp"
#include "transport/tests/session_fakes.hpp"
#include "tests/fixtures/async_runtime.hpp"
#include "tests/fixtures/fake_hub.hpp"

namespace ostrel {
namespace {

using testing::AsyncRuntime;
using testing::FakeAgent;
using testing::LogCapture;

// A connection whose incoming frames the test queues and whose writes fail from a given one
// on (counted from 1).
class ScriptedConnection final : public WsConnection {
 public:
  ScriptedConnection(const asio::any_io_executor& executor, std::size_t first_failing_write)
      : first_failing_write_(first_failing_write), channel_(make_channel<ReadItem>(executor)) {}

  // What the hub sends; the stream ends when this sender and its copies are gone.
  Sender<ReadItem> hub() {
    auto sender = std::move(channel_.first);
    return sender;
  }

  asio::awaitable<ReadResult> read() override {
    auto item = co_await channel_.second.receive();
    if (!item) co_return std::nullopt;
    if (!*item) co_return std::unexpected(item->error());
    co_return std::move(**item);
  }

  asio::awaitable<SendResult> write_text(std::string text) override {
    std::lock_guard lock(mutex_);
    writes_.push_back(std::move(text));
    if (writes_.size() >= first_failing_write_) co_return std::unexpected(WsError{"Broken pipe"});
    co_return SendResult{};
  }

  asio::awaitable<SendResult> close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    co_return SendResult{};
  }

  void abort() override {}

  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::size_t first_failing_write_;
  std::pair<Sender<ReadItem>, Receiver<ReadItem>> channel_;
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  bool closed_ = false;
};

Outbound raw(int n) { return Outbound::raw(Json{{"n", n}}); }

TEST(RunWriter, DrainsTheQueueInOrderUntilEverySenderIsGone) {
  AsyncRuntime runtime;
  auto connection = std::make_shared<ScriptedConnection>(runtime.executor(), 100);
  auto [sender, receiver] = make_channel<Outbound>(runtime.executor());
  auto second = sender;
  sender.send(raw(1));
  second.send(raw(2));
  sender.send(raw(3));
  { auto gone = std::move(sender); }
  { auto gone = std::move(second); }
  auto halves = split_connection(connection, runtime.executor());
  runtime.run(run_writer(std::move(receiver), std::move(halves.write)));

  EXPECT_EQ(connection->writes(), (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  EXPECT_TRUE(connection->closed());
}

TEST(RunWriter, StopsAtAFailedWriteAndRefusesWhatComesAfter) {
  AsyncRuntime runtime;
  auto connection = std::make_shared<ScriptedConnection>(runtime.executor(), 2);
  auto [sender, receiver] = make_channel<Outbound>(runtime.executor());
  sender.send(raw(1));
  sender.send(raw(2));
  sender.send(raw(3));
  auto halves = split_connection(connection, runtime.executor());
  LogCapture log;
  runtime.run(run_writer(std::move(receiver), std::move(halves.write)));
  runtime.stop();

  EXPECT_EQ(connection->writes(), (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
  EXPECT_TRUE(connection->closed());
  EXPECT_FALSE(sender.send(raw(4))) << "a stopped writer takes nothing more";
  EXPECT_TRUE(log.lines().empty()) << "the writer logs nothing";
}

TEST(RunSession, AStoppedWriterIsNoticedAtTheNextTick) {
  auto agent = std::make_shared<FakeAgent>();
  AsyncRuntime runtime;
  // The hello goes through, the first heartbeat does not.
  auto connection = std::make_shared<ScriptedConnection>(runtime.executor(), 2);
  auto hub = connection->hub();
  hub.send(WsFrame{WsFrame::Kind::Text,
                   testing::hub_envelope("hub.ack", testing::hub_ack_payload(true, {{"heartbeat_interval_s", 0}}))});
  auto config = testing::test_config("ws://unused", agent);
  LogCapture log;
  auto ended = runtime.run(run_session(config, connection));
  runtime.stop();

  EXPECT_EQ(ended.message(), "协议错误: 连接已断开");
  auto writes = connection->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], to_compact(testing::test_hello()));
  const std::vector<std::string> expected{"[ostrel-agent] 已上线：node_status=online 心跳间隔=1s 信誉=None",
                                          "[ostrel-agent] 会话结束（最后心跳 seq=2）"};
  EXPECT_EQ(log.lines(), expected);
}

TEST(RunAssignmentTask, HandsTheSenderOverAndLogsAFailure) {
  auto agent = std::make_shared<FakeAgent>();
  AsyncRuntime runtime;
  auto [sender, receiver] = make_channel<Outbound>(runtime.executor());
  auto assign = [](std::string task_id) {
    TaskAssign a;
    a.task_id = std::move(task_id);
    return a;
  };
  LogCapture log;
  runtime.run(run_assignment_task(assign("t-1"), agent, sender));
  runtime.run(run_assignment_task(assign("fail-2"), agent, sender));
  { auto gone = std::move(sender); }
  auto sent = runtime.run([](OutboundReceiver r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await r.receive()) out.push_back(to_compact(item->to_value()));
    co_return out;
  }(std::move(receiver)));
  runtime.stop();

  EXPECT_EQ(sent, (std::vector<std::string>{R"({"assigned":"t-1"})"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[ostrel-agent] 分片执行编排失败：执行错误: 编排 fail-2"}));
}

}  // namespace
}  // namespace ostrel
