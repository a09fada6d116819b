#pragma once
// A thread of its own for host reads that have no time limit of their own (a hung display
// server blocks its client forever). The caller waits only so long; a job that overruns keeps
// the worker, and later calls fail at once until it comes back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ostrel {

class DeadlineWorker {
 public:
  DeadlineWorker() = default;
  // Joins an idle worker; a worker stuck in a job is left to finish it on its own.
  ~DeadlineWorker();
  DeadlineWorker(const DeadlineWorker&) = delete;
  DeadlineWorker& operator=(const DeadlineWorker&) = delete;

  // Runs the job on the worker's thread and waits for its answer at most `limit`. Nothing
  // when the time ran out or the worker still hangs in an earlier job. Everything the job
  // touches must stay alive until it ends, even after the caller gave up on it.
  template <class T>
  std::optional<T> call(std::function<std::optional<T>()> job, std::chrono::milliseconds limit) {
    auto answer = std::make_shared<std::optional<T>>();
    bool done = run([answer, job = std::move(job)] { *answer = job(); }, limit);
    if (!done) return std::nullopt;
    return *answer;
  }

 private:
  // Shared with the thread, which may outlive this object when it is stuck.
  struct Queue {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable done;
    std::function<void()> job;
    std::uint64_t posted = 0;    // jobs handed over so far
    std::uint64_t finished = 0;  // jobs run to their end; the worker is free when equal
    bool stop = false;
  };

  // Whether the job ran to its end within the limit. What the job wrote is visible to the
  // caller once this answers true.
  bool run(std::function<void()> job, std::chrono::milliseconds limit);
  static void serve(std::shared_ptr<Queue> queue);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread thread_;  // started by the first call
};

}  // namespace ostrel
