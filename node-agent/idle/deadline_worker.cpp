#include "idle/deadline_worker.hpp"

namespace ostrel {

DeadlineWorker::~DeadlineWorker() {
  bool stuck = false;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stop = true;
    stuck = queue_->finished != queue_->posted;
  }
  queue_->work.notify_one();
  if (!thread_.joinable()) return;
  if (stuck) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool DeadlineWorker::run(std::function<void()> job, std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mutex);
  if (queue_->finished != queue_->posted) return false;
  if (!thread_.joinable()) thread_ = std::thread(serve, queue_);
  queue_->job = std::move(job);
  std::uint64_t ticket = ++queue_->posted;
  queue_->work.notify_one();
  return queue_->done.wait_for(lock, limit, [&] { return queue_->finished >= ticket; });
}

void DeadlineWorker::serve(std::shared_ptr<Queue> queue) {
  std::unique_lock lock(queue->mutex);
  while (true) {
    queue->work.wait(lock, [&] { return queue->stop || queue->job; });
    if (!queue->job) return;  // stopped with nothing to do
    auto job = std::move(queue->job);
    queue->job = nullptr;
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before the worker counts as free
    lock.lock();
    ++queue->finished;
    queue->done.notify_all();
    if (queue->stop) return;
  }
}

}  // namespace ostrel
