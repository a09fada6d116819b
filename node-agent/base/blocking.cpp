#include "base/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ostrel {

struct BlockingPool::State {
  struct Queue {
    std::condition_variable wake;
    std::deque<Job> jobs;
  };

  std::mutex mutex;
  std::array<Queue, 2> lanes;                // by Lane
  std::vector<std::optional<Kind>> running;  // per thread: the kind of the job it runs, if any
  std::vector<bool> leave_after_job;         // per thread: detached, it leaves once its job ends
  bool stopping = false;

  Queue& queue(Lane lane) { return lanes[static_cast<std::size_t>(lane)]; }
};

BlockingPool::BlockingPool(std::size_t work_threads, std::size_t monitor_threads)
    : state_(std::make_shared<State>()), lane_sizes_{work_threads, monitor_threads} {
  std::size_t threads = work_threads + monitor_threads;
  state_->running.resize(threads);
  state_->leave_after_job.resize(threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back(serve, state_, i, i < work_threads ? Lane::Work : Lane::Monitor);
  }
}

BlockingPool::~BlockingPool() {
  std::vector<bool> hanging;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      state_->leave_after_job[i] = state_->running[i] == Kind::MayHang;
    }
    hanging = state_->leave_after_job;
  }
  for (auto& lane : state_->lanes) lane.wake.notify_all();
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (hanging[i]) {
      threads_[i].detach();
    } else {
      threads_[i].join();
    }
  }
  // Left only when every thread of a lane was inside a timed read: their callers go with the
  // runtime.
  std::array<std::deque<Job>, 2> left;
  {
    std::lock_guard lock(state_->mutex);
    for (std::size_t i = 0; i < left.size(); ++i) left[i].swap(state_->lanes[i].jobs);
  }
}

void BlockingPool::post(Job job, Lane lane) {
  auto& queue = state_->queue(lane);
  {
    std::lock_guard lock(state_->mutex);
    queue.jobs.push_back(std::move(job));
  }
  queue.wake.notify_one();
}

void BlockingPool::serve(std::shared_ptr<State> state, std::size_t index, Lane lane) {
  auto& queue = state->queue(lane);
  std::unique_lock lock(state->mutex);
  while (true) {
    queue.wake.wait(lock, [&] { return state->stopping || !queue.jobs.empty(); });
    if (queue.jobs.empty()) return;  // stopping, and nothing left to do
    Job job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    if (state->stopping && job.kind == Kind::MayHang) {
      lock.unlock();
      job = Job{};  // a read nobody will wait for any more
      lock.lock();
      continue;
    }
    state->running[index] = job.kind;
    lock.unlock();
    job.work();
    job = Job{};  // what the job held goes before the thread counts as free
    lock.lock();
    state->running[index].reset();
    if (state->leave_after_job[index]) return;
  }
}

}  // namespace ostrel
