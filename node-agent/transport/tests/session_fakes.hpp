#pragma once
// Test doubles for the session tests: the agent's two interfaces, a scripted WebSocket
// connection, and the capture of log lines.

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/session.hpp"
#include "base/json.hpp"

namespace ostrel::testing {

// The agent as the hub client sees it. Heartbeats count seq from 1; an assignment answers
// with one raw item {"assigned": task_id} through its sender; cancels and assignments whose
// task id starts with "fail" fail.
class FakeAgent final : public TaskHandler, public HeartbeatSource {
 public:
  asio::awaitable<std::expected<void, TransportError>> on_assign(TaskAssign assign, OutboundSender outbound) override {
    const bool fail = assign.task_id.starts_with("fail");
    if (fail) co_return std::unexpected(TransportError::runtime("编排 " + assign.task_id));
    outbound.send(Outbound::raw(Json{{"assigned", assign.task_id}}));
    co_return std::expected<void, TransportError>{};
  }

  std::expected<void, TransportError> on_cancel(TaskCancel cancel) override {
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(cancel.task_id);
    }
    if (cancel.task_id.starts_with("fail")) return std::unexpected(TransportError::runtime("取消 " + cancel.task_id));
    return {};
  }

  Envelope<NodeHeartbeat> heartbeat() override {
    NodeHeartbeat beat;
    beat.node_id = "dev_0123abcd";
    beat.seq = ++seq_;
    beat.state = "idle";
    return Envelope<NodeHeartbeat>("node.heartbeat", std::move(beat));
  }

  std::vector<std::string> cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  std::atomic<std::uint64_t> seq_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> cancelled_;
};

// The hello every test sends: built once, like the agent's.
inline Json test_hello() {
  return Json{{"id", "01HELLO"}, {"payload", Json{{"node_id", "dev_0123abcd"}}}, {"ts", "2026-01-01T00:00:00.000Z"},
              {"type", "node.hello"}, {"v", "0.1"}};
}

// A config for the fake agent and a hub URL, with short limits so no test waits for the
// agent's real 10 s or 60 s.
inline ClientConfig test_config(std::string hub_url, std::shared_ptr<FakeAgent> agent) {
  ClientConfig config;
  config.hub_url = std::move(hub_url);
  config.node_id = "dev_0123abcd";
  config.ack_timeout = std::chrono::milliseconds(300);
  config.backoff.initial = std::chrono::milliseconds(100);
  config.hello = test_hello();
  config.handler = agent;
  config.heartbeat = agent;
  return config;
}

// Captures standard error from construction to lines(); call lines() only once nothing logs
// any more (after the runtime has stopped).
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> lines() {
    taken_ = true;
    std::istringstream in(::testing::internal::GetCapturedStderr());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  bool taken_ = false;
};

}  // namespace ostrel::testing
