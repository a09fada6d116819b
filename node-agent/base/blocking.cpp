#include "base/blocking.hpp"

#include <condition_variable>
#include <deque>

namespace ostrel {

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::vector<std::optional<Kind>> running;  // per thread: the kind of the job it runs, if any
  std::vector<bool> leave_after_job;         // per thread: detached, it leaves once its job ends
  bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t threads) : state_(std::make_shared<State>()) {
  state_->running.resize(threads);
  state_->leave_after_job.resize(threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back(serve, state_, i);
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
  state_->wake.notify_all();
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (hanging[i]) {
      threads_[i].detach();
    } else {
      threads_[i].join();
    }
  }
  // Left only when every thread was inside a timed read: their callers go with the runtime.
  std::deque<Job> left;
  {
    std::lock_guard lock(state_->mutex);
    left.swap(state_->jobs);
  }
}

void BlockingPool::post(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

void BlockingPool::serve(std::shared_ptr<State> state, std::size_t index) {
  std::unique_lock lock(state->mutex);
  while (true) {
    state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
    if (state->jobs.empty()) return;  // stopping, and nothing left to do
    Job job = std::move(state->jobs.front());
    state->jobs.pop_front();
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
