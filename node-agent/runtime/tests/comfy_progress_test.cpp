#include "runtime/comfy_progress.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "runtime/progress.hpp"
#include "tests/fixtures/async_runtime.hpp"
#include "tests/fixtures/fake_comfy.hpp"
#include "tests/fixtures/http_server.hpp"
#include "tests/fixtures/json_text.hpp"

namespace ostrel {
namespace {

using testing::parse_test_json;

namespace asio = boost::asio;

TEST(ComfyWsMessage, MapsEachKnownTypeToItsNote) {
  struct Case {
    const char* name;
    const char* message;
    ShardPhase phase;
    float progress;
    const char* text;
  };
  const Case cases[] = {
      {"status with queue", R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":3}}}})",
       ShardPhase::Preparing, 0.0f, "已入队（队列剩余 3）"},
      {"status without exec_info", R"({"type":"status","data":{"status":{}}})", ShardPhase::Preparing, 0.0f,
       "已入队（队列剩余 0）"},
      {"status with a float queue", R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":1.5}}}})",
       ShardPhase::Preparing, 0.0f, "已入队（队列剩余 0）"},
      {"status beyond i64",
       R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":18446744073709551615}}}})",
       ShardPhase::Preparing, 0.0f, "已入队（队列剩余 0）"},
      {"execution_start", R"({"type":"execution_start","data":{"prompt_id":"p"}})", ShardPhase::Preparing, 0.02f,
       "开始执行工作流"},
      {"execution_cached", R"({"type":"execution_cached","data":{"nodes":[]}})", ShardPhase::Preparing, 0.05f,
       "复用缓存节点"},
      {"executing a node", R"({"type":"executing","data":{"node":"3"}})", ShardPhase::Executing, 0.1f,
       "正在执行节点 3"},
      {"executing null", R"({"type":"executing","data":{"node":null}})", ShardPhase::Uploading, 0.95f,
       "工作流执行完成，整理产物"},
      {"executing without data", R"({"type":"executing"})", ShardPhase::Uploading, 0.95f, "工作流执行完成，整理产物"},
      {"progress 5 of 20", R"({"type":"progress","data":{"value":5,"max":20}})", ShardPhase::Executing, 0.3f,
       "采样 5/20 步"},
      {"progress 20 of 20", R"({"type":"progress","data":{"value":20,"max":20}})", ShardPhase::Executing, 0.9f,
       "采样 20/20 步"},
      {"progress beyond max", R"({"type":"progress","data":{"value":30,"max":20}})", ShardPhase::Executing, 1.0f,
       "采样 30/20 步"},
      {"progress without max", R"({"type":"progress","data":{"value":4}})", ShardPhase::Executing, 0.1f, "采样 4/0 步"},
      {"progress max 0", R"({"type":"progress","data":{"value":4,"max":0}})", ShardPhase::Executing, 0.1f,
       "采样 4/0 步"},
      {"progress fractions", R"({"type":"progress","data":{"value":2.5,"max":10}})", ShardPhase::Executing, 0.3f,
       "采样 2.5/10 步"},
      {"progress large", R"({"type":"progress","data":{"value":1e20,"max":1e21}})", ShardPhase::Executing, 0.18f,
       "采样 100000000000000000000/1000000000000000000000 步"},
      {"execution_error", R"({"type":"execution_error","data":{"exception_message":"CUDA out of memory"}})",
       ShardPhase::Executing, 0.0f, "执行报错：CUDA out of memory"},
      {"execution_error without text", R"({"type":"execution_error","data":{}})", ShardPhase::Executing, 0.0f,
       "执行报错：unknown"},
  };
  for (const auto& c : cases) {
    auto note = comfy_ws_message(parse_test_json(c.message));
    ASSERT_TRUE(note.has_value()) << c.name;
    EXPECT_EQ(note->phase, c.phase) << c.name;
    EXPECT_FLOAT_EQ(note->progress, c.progress) << c.name;
    EXPECT_EQ(note->message, c.text) << c.name;
    EXPECT_TRUE(note->files.empty()) << c.name;
  }
}

TEST(ComfyWsMessage, GivesNoNoteForOtherMessages) {
  const char* messages[] = {
      R"({"type":7,"data":{}})",      R"({"type":"crystools.monitor","data":{}})", R"({"data":{"node":"3"}})",
      R"(["executing",{"node":"3"}])", R"({"type":"Status","data":{}})",
  };
  for (const char* message : messages) EXPECT_FALSE(comfy_ws_message(parse_test_json(message)).has_value()) << message;
}

TEST(ComfyWsMessage, ExecutedReadsTheFilesOfEitherOutputShape) {
  struct Case {
    const char* name;
    const char* message;
    std::vector<ComfyOutputFile> files;
  };
  const Case cases[] = {
      {"one node's output, as ComfyUI sends it",
       R"({"type":"executed","data":{"node":"9","output":{"images":[
           {"filename":"a.png","subfolder":"s","type":"output"},{"filename":"b.png"}]},"prompt_id":"p"}})",
       {{"a.png", "s", "output"}, {"b.png", "", "output"}}},
      {"node ids mapping to outputs",
       R"({"type":"executed","data":{"output":{"9":{"images":[{"filename":"n9.png"}]},
           "10":{"images":[{"filename":"n10.png","type":"temp"}]}}}})",
       {{"n10.png", "", "temp"}, {"n9.png", "", "output"}}},
      {"an output without images", R"({"type":"executed","data":{"node":"4","output":{"text":["hi"]}}})", {}},
      {"no output", R"({"type":"executed","data":{"node":"4"}})", {}},
      {"elements without a string filename are passed over",
       R"({"type":"executed","data":{"output":{"images":[{"filename":3},)"
       R"({"subfolder":"x"},{"filename":"ok.png","type":""}]}}})",
       {{"ok.png", "", ""}}},
  };
  for (const auto& c : cases) {
    auto note = comfy_ws_message(parse_test_json(c.message));
    ASSERT_TRUE(note.has_value()) << c.name;
    EXPECT_EQ(note->phase, ShardPhase::Uploading) << c.name;
    EXPECT_FLOAT_EQ(note->progress, 0.98f) << c.name;
    EXPECT_EQ(note->message, "产出 " + std::to_string(c.files.size()) + " 个文件") << c.name;
    EXPECT_EQ(note->files, c.files) << c.name;
  }
}

TEST(OutputImages, NodesInByteOrderAndImageDefaults) {
  auto files = output_images(parse_test_json(R"({
      "9": {"images": [{"filename": "nine.png", "subfolder": "", "type": "output"}]},
      "10": {"images": [{"filename": "ten.png", "type": "temp"}, {"filename": "ten-b.png", "subfolder": 5}],
             "gifs": [{"filename": "not-an-image.gif"}]},
      "11": {"images": "not a list"}})"));
  std::vector<ComfyOutputFile> expected{
      {"ten.png", "", "temp"}, {"ten-b.png", "", "output"}, {"nine.png", "", "output"}};
  EXPECT_EQ(files, expected);
  EXPECT_TRUE(output_images(parse_test_json("[1,2]")).empty());
  EXPECT_TRUE(output_images(Json(nullptr)).empty());
}

TEST(NoteToProgress, ClampsAndDropsFiles) {
  std::vector<ProgressUpdate> seen;
  ProgressSink sink = [&](ProgressUpdate update) { seen.push_back(std::move(update)); };
  NoteToProgress to_progress(sink, ShardClock::now());
  StageNote high{"high", {{"a.png", "", "output"}}, 1.7f, ShardPhase::Uploading};
  StageNote low{"low", {}, -0.5f, ShardPhase::Executing};
  to_progress(high);
  to_progress(low);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "high");
  EXPECT_EQ(seen[0].phase, ShardPhase::Uploading);
  EXPECT_FLOAT_EQ(seen[0].progress, 1.0f);
  EXPECT_FLOAT_EQ(seen[1].progress, 0.0f);
  EXPECT_FALSE(seen[1].eta_s.has_value());
  EXPECT_GE(seen[1].elapsed_s, 0.0);
}

StageNote numbered(int n) { return StageNote::create(ShardPhase::Executing, 0.1f, std::to_string(n)); }

using Received = NoteReceiver::Received;

// What the receiver gives within the wait, the loop of the test's thread stepped with poll():
// what is ready runs, nothing waits for time.
Received receive_now(asio::io_context& io, NoteReceiver& receiver,
                     std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::min()) {
  auto receiving = asio::co_spawn(io, receiver.receive_until(deadline), asio::use_future);
  io.restart();  // a loop that ran out of work stays stopped until restarted
  io.poll();
  return receiving.get();
}

std::string message_of(const Received& received) {
  if (const auto* note = std::get_if<StageNote>(&received)) return note->message;
  if (std::holds_alternative<ChannelClosed>(received)) return "(closed)";
  return "(nothing)";
}

TEST(NoteChannel, HoldsSixtyFourNotesThenMakesTheSenderWait) {
  asio::io_context io;
  auto [sender, receiver] = note_channel(io.get_executor());
  std::size_t sent = 0;
  bool refused = false;
  auto send_all = [](NoteSender notes, std::size_t& sent, bool& refused) -> asio::awaitable<void> {
    for (int n = 0; n < 70; ++n) {
      if (!co_await notes.async_send(numbered(n))) {
        refused = true;
        co_return;
      }
      ++sent;
    }
  };
  asio::co_spawn(io, send_all(std::move(sender), sent, refused), asio::detached);
  io.poll();
  EXPECT_EQ(sent, STAGE_NOTE_CHANNEL_CAPACITY);

  EXPECT_EQ(message_of(receive_now(io, receiver)), "0");
  EXPECT_EQ(sent, STAGE_NOTE_CHANNEL_CAPACITY + 1) << "one note taken makes room for one more";
  EXPECT_EQ(message_of(receive_now(io, receiver)), "1") << "notes come out in the order sent";

  // The road stops waiting: the sender's pending and later sends fail.
  { NoteReceiver gone = std::move(receiver); }
  io.restart();
  io.poll();
  EXPECT_TRUE(refused);
  EXPECT_EQ(sent, STAGE_NOTE_CHANNEL_CAPACITY + 2) << "the second note taken had made room for one more";
}

TEST(NoteChannel, ReceiveUntilGivesANoteOrTheDeadline) {
  asio::io_context io;
  auto [sender, receiver] = note_channel(io.get_executor());

  // Nothing buffered and a deadline already due: nothing.
  auto expired = receive_now(io, receiver, std::chrono::steady_clock::now());
  EXPECT_TRUE(std::holds_alternative<DeadlinePassed>(expired));

  // A note buffered and a deadline far away: the note.
  auto send_one = [](NoteSender& notes) -> asio::awaitable<void> { co_await notes.async_send(numbered(7)); };
  asio::co_spawn(io, send_one(sender), asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(message_of(receive_now(io, receiver, std::chrono::steady_clock::now() + std::chrono::hours(1))), "7");
  EXPECT_TRUE(std::holds_alternative<DeadlinePassed>(receive_now(io, receiver))) << "nothing more is buffered";
}

TEST(NoteChannel, TheSendersEndComesAfterTheNotesBufferedBeforeIt) {
  asio::io_context io;
  auto [sender, receiver] = note_channel(io.get_executor());
  auto send_then_end = [](NoteSender notes) -> asio::awaitable<void> {
    co_await notes.async_send(numbered(1));
    co_await notes.async_send(numbered(2));
  };  // the sender goes with the coroutine
  asio::co_spawn(io, send_then_end(std::move(sender)), asio::detached);
  io.poll();
  EXPECT_EQ(message_of(receive_now(io, receiver)), "1");
  EXPECT_EQ(message_of(receive_now(io, receiver, std::chrono::steady_clock::now() + std::chrono::hours(1))), "2");
  EXPECT_EQ(message_of(receive_now(io, receiver)), "(closed)") << "the end is there to be taken";
  EXPECT_EQ(message_of(receive_now(io, receiver)), "(closed)") << "and stays";
}

// Collects notes until the closing note, on a runtime of several threads as in the agent.
class Listener : public ::testing::Test {
 protected:
  std::vector<StageNote> follow(const std::string& url) {
    auto [sender, receiver] = note_channel(runtime_.executor());
    runtime_.spawn(comfy_ws_listener(url, std::move(sender)));
    auto collect = [](NoteReceiver notes) -> asio::awaitable<std::vector<StageNote>> {
      std::vector<StageNote> seen;
      while (true) {
        // The deadline only keeps a broken test from hanging.
        auto next = co_await notes.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
        if (auto* note = std::get_if<StageNote>(&next)) {
          seen.push_back(std::move(*note));
          continue;
        }
        EXPECT_TRUE(std::holds_alternative<ChannelClosed>(next)) << "the listener drops its end when it is done";
        co_return seen;
      }
    };
    return runtime_.run(collect(std::move(receiver)));
  }

  testing::FakeComfy comfy_;
  testing::AsyncRuntime runtime_;
};

TEST_F(Listener, RelaysKnownMessagesThenSendsTheClosingNote) {
  comfy_.set_run({.ws_messages = {parse_test_json(R"({"type":"execution_start","data":{}})"),
                                  parse_test_json(R"({"type":"unknown_kind","data":{}})"),
                                  parse_test_json(R"({"type":"progress","data":{"value":5,"max":20}})")},
                  .ws_close = true});
  auto notes = follow(comfy_.ws_url("ostrel-t1-0"));
  std::vector<std::string> messages;
  for (const auto& note : notes) messages.push_back(note.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"开始执行工作流", "采样 5/20 步", "WS 关闭"}));
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().phase, ShardPhase::Executing);
  EXPECT_FLOAT_EQ(notes.back().progress, 0.0f);
  EXPECT_EQ(comfy_.ws_targets(), std::vector<std::string>{"/ws?clientId=ostrel-t1-0"});
}

TEST_F(Listener, ReadsBinaryMessagesAsTextAndPassesOverWhatIsNotJson) {
  comfy_.set_run({.ws_messages = {}});
  // The socket gets its messages once it is open, then is closed.
  std::thread pusher([this] {
    comfy_.wait_until([](const testing::FakeComfy& comfy) { return !comfy.ws_targets().empty(); });
    comfy_.push_ws_binary(R"({"type":"executing","data":{"node":"12"}})");
    comfy_.push_ws_binary("\x89PNG\r\n\x1a\n not json \xff");
    comfy_.push_ws(parse_test_json(R"({"type":"executing","data":{"node":"12"}})"));
    comfy_.close_ws();
  });
  auto notes = follow(comfy_.ws_url("c"));
  pusher.join();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], notes[1]) << "a binary message gives the note its text would";
  EXPECT_EQ(notes[0].message, "正在执行节点 12");
  EXPECT_EQ(notes[2].message, "WS 关闭");
}

TEST_F(Listener, EndsSilentlyWhenItCannotConnect) {
  testing::HttpServer not_comfy;  // answers the opening request with a 404
  auto notes = follow("ws://127.0.0.1:" + std::to_string(not_comfy.port()) + "/ws?clientId=c");
  EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace ostrel
