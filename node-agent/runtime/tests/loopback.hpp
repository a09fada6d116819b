#pragma once
// What the shard run, road and upload tests share: the agent's real HTTP client talking to
// loopback servers with the machine's proxy settings out of the way, a state folder and a work
// folder of their own, and a recorder of progress updates.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/blocking.hpp"
#include "runtime/http.hpp"
#include "runtime/progress.hpp"
#include "tests/fixtures/run_to_end.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel::testing {

class LoopbackTest {
 protected:
  LoopbackTest() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      no_proxy_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }

  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return run_to_end(std::move(task));
  }

  std::vector<std::unique_ptr<ScopedEnv>> no_proxy_;
  TempDir state_;  // the executor's state folder where a test records samples, never $HOME
  TempDir work_;
  SharedHttpTransport http_ = http_client_new().value();
  BlockingPool pool_{2};
};

// A loopback port that refuses connections: bound, never listening, for as long as it lives.
class RefusedPort {
 public:
  RefusedPort() {
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    socket_.open(endpoint.protocol());
    socket_.bind(endpoint);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_{context_};
};

// Keeps every update a sink is given; safe to call from any thread. A test can act at a
// known step of a shard: when() runs the action as the first update with that message
// arrives; wait_for() blocks until the messages so far satisfy a condition.
class ProgressLog {
 public:
  ProgressSink sink() {
    return [this](ProgressUpdate update) {
      std::function<void()> action;
      {
        std::lock_guard lock(mutex_);
        if (auto hook = hooks_.find(update.message); hook != hooks_.end()) {
          action = std::move(hook->second);
          hooks_.erase(hook);
        }
        updates_.push_back(std::move(update));
        changed_.notify_all();
      }
      if (action) action();
    };
  }
  void when(std::string message, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    hooks_[std::move(message)] = std::move(action);
  }
  std::vector<ProgressUpdate> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const auto& update : updates()) texts.push_back(update.message);
    return texts;
  }
  // The limit only keeps a broken test from hanging.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      std::vector<std::string> texts;
      for (const auto& update : updates_) texts.push_back(update.message);
      return done(texts);
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ProgressUpdate> updates_;
  std::map<std::string, std::function<void()>> hooks_;
};

}  // namespace ostrel::testing
