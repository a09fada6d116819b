#pragma once
// A recorder of the progress updates a shard's run or road reports, for the tests of the shard
// run, the road and the LLM road.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/progress.hpp"

namespace ostrel::testing {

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
