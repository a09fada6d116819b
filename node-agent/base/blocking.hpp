#pragma once
// The agent's one executor for blocking work: tool runs (df), host reads (/proc, /sys, the X
// server) and the shards' file work run here, never on the I/O threads. Its threads are made
// once, at start-up, and the pool is handed to whoever needs it.
//
// Two lanes, each with threads of its own. The work lane takes whatever the shards need; the
// monitor lane only the readings that decide whether the owner comes first and the monitor's
// own upkeep, so a flood of shard work never delays them.
//
// Two ways in:
// - BlockingPool::run: any blocking function, on the lane asked for. The awaiting coroutine
//   resumes on its own executor with the function's result, or with what the function threw,
//   rethrown there.
// - TimedReader::read: a host read that may hang (a hung display server blocks its client for
//   ever), on the monitor lane. The caller waits at most the reader's limit, counted from when a
//   thread takes the read, so a wait for a free thread never eats into it; a job that overruns
//   keeps its thread, and the same reader's later reads answer nothing at once until it returns.
//   A hung reader so holds one thread of the lane, never more.
//
// Neither is cancelled from outside: a job, once taken, runs to its end.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel {

class BlockingPool {
 public:
  enum class Lane {
    Work,     // tool runs and the shards' file work
    Monitor,  // the host readings and the monitor's upkeep: nothing that shard work can fill
  };

  // Threads for each lane, started here.
  explicit BlockingPool(std::size_t work_threads, std::size_t monitor_threads = 1);
  // Lets the threads finish what is queued and joins them; a thread inside a timed read that
  // overran is left to finish it on its own, and timed reads not yet started are dropped.
  // A job hands its result to the awaiting runtime, so with jobs still in flight destroy the
  // pool after that runtime has stopped and before it is destroyed (the agent's main does);
  // a test that awaited all its jobs may do either.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  std::size_t size(Lane lane = Lane::Work) const { return lane_sizes_[static_cast<std::size_t>(lane)]; }

  // Runs the function on a thread of the lane; the awaiting coroutine resumes on its own executor
  // with the result, or has what the function threw rethrown. Everything the function touches
  // must live until the await ends.
  template <class Fn>
  boost::asio::awaitable<std::invoke_result_t<Fn&>> run(Fn fn, Lane lane = Lane::Work);

 private:
  friend class TimedReader;

  enum class Kind {
    Finite,   // ends by itself: the pool's destructor waits for it
    MayHang,  // a timed read: nobody waits for it past its limit
  };
  struct Job {
    std::move_only_function<void()> work;
    Kind kind = Kind::Finite;
  };
  struct State;

  template <class Caller, class Fn>
  void start(Caller caller, Fn fn, Lane lane);
  void post(Job job, Lane lane);
  static void serve(std::shared_ptr<State> state, std::size_t index, Lane lane);

  std::shared_ptr<State> state_;  // shared with the threads, which may outlive the pool
  std::array<std::size_t, 2> lane_sizes_{};
  std::vector<std::thread> threads_;
};

// One host reader on the pool's monitor lane: at most one of its jobs is queued or running at a
// time, and each is awaited at most the limit once a thread has taken it. A display whose client is not thread-safe
// gets one reader for all its reads, which so never overlap. A copy is the same reader: its reads take turns with the
// original's.
class TimedReader {
 public:
  TimedReader(BlockingPool& pool, std::chrono::milliseconds limit) : pool_(&pool), limit_(limit) {}

  // The job's answer (a std::optional, say), or the empty answer when the job took longer than
  // the limit, threw, or the reader's previous job is still running. The wait for a free thread
  // of the lane is not limited: size the lane so that one is always left. Everything the job touches
  // must stay alive until it ends, even after the caller gave up on it: capture it by value.
  template <class Fn>
  boost::asio::awaitable<std::invoke_result_t<Fn&>> read(Fn job);

  std::chrono::milliseconds limit() const { return limit_; }

 private:
  template <class Caller, class Fn>
  void start(Caller caller, Fn job);

  BlockingPool* pool_;
  std::chrono::milliseconds limit_;
  // Set while a job is queued or running; the job itself clears it, so it outlives the reader.
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

// --- templates ----------------------------------------------------------------------------

namespace blocking_detail {

template <class Signature, class Initiation, class... Args>
auto initiate_awaitable(Initiation initiation, Args&&... args) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      std::move(initiation), boost::asio::use_awaitable, std::forward<Args>(args)...);
}

// A read that throws is a failed read. Returned from inside the try block: an answer assigned
// there after a throw came out as garbage in the ThreadSanitizer build of g++ 12.
template <class Fn>
std::invoke_result_t<Fn&> answer_or_nothing(Fn& job) noexcept {
  try {
    return job();
  } catch (...) {
    return {};
  }
}

// A timed read's wait: the first of the job and the timer to finish hands its answer to the
// caller. Until a thread takes the job its timer waits without end (holding the wait, as it does
// afterwards), then for the whole limit from that moment. The timer is armed first before the job
// is queued, then only on the caller's executor under the wait's lock, where the start of the
// limit and the answer may come in either order. The job holds the wait only weakly, so once the
// caller has its answer, a job still hanging keeps nothing of the caller's runtime alive.
template <class Answer, class Handler>
struct TimedWait : std::enable_shared_from_this<TimedWait<Answer, Handler>> {
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit TimedWait(Handler caller)
      : executor(boost::asio::get_associated_executor(caller)), timer(executor), handler(std::move(caller)) {}

  // Before the job is queued, when nothing else can touch the timer yet.
  void wait_for_a_thread() { arm(TimePoint::max()); }

  // On the caller's executor, once a thread has taken the job.
  void limit_from(TimePoint deadline) {
    std::lock_guard lock(mutex);
    arm(deadline);
  }

  // On the caller's executor. The first answer wins; the timer's only while its run is the last
  // one armed.
  void finish(Answer answer, std::optional<std::uint64_t> timer_run = std::nullopt) {
    std::optional<Handler> taken;
    {
      std::lock_guard lock(mutex);
      if (!handler || (timer_run && *timer_run != generation)) return;
      taken.emplace(std::move(*handler));
      handler.reset();
      timer.cancel();  // releases the runtime's work at once when the job was first
    }
    std::move(*taken)(std::move(answer));
  }

  boost::asio::any_io_executor executor;  // the caller's
  boost::asio::steady_timer timer;
  std::mutex mutex;
  std::uint64_t generation = 0;    // the timer's runs armed so far
  std::optional<Handler> handler;  // until one side finishes

 private:
  void arm(TimePoint deadline) {
    if (!handler) return;
    std::uint64_t run = ++generation;
    timer.expires_at(deadline);
    timer.async_wait([self = this->shared_from_this(), run](boost::system::error_code error) {
      if (!error) self->finish(Answer{}, run);
    });
  }
};

}  // namespace blocking_detail

// Each job is built by a plain function; the coroutine only starts it and awaits its answer.

template <class Caller, class Fn>
void BlockingPool::start(Caller caller, Fn fn, Lane lane) {
  using Result = std::invoke_result_t<Fn&>;
  using Answer = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  auto work = boost::asio::make_work_guard(caller);  // keeps the caller's runtime waiting for us
  post(Job{[caller = std::move(caller), work = std::move(work), fn = std::move(fn)]() mutable {
             std::exception_ptr thrown;
             std::optional<Answer> answer;
             try {
               if constexpr (std::is_void_v<Result>) {
                 fn();
                 answer.emplace();
               } else {
                 answer.emplace(fn());
               }
             } catch (...) {
               thrown = std::current_exception();
             }
             // The guard travels with the answer and ends on the caller's runtime: once the
             // answer is handed over, the caller may end that runtime, so nothing on this thread
             // may touch it after the post.
             auto target = work.get_executor();
             boost::asio::post(target, [caller = std::move(caller), work = std::move(work), thrown,
                                        answer = std::move(answer)]() mutable {
               std::move(caller)(thrown, std::move(answer));
             });
           },
           Kind::Finite},
       lane);
}

template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> BlockingPool::run(Fn fn, Lane lane) {
  using Result = std::invoke_result_t<Fn&>;
  using Answer = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  auto initiation = [this, lane](auto caller, Fn fn) { start(std::move(caller), std::move(fn), lane); };
  auto call = blocking_detail::initiate_awaitable<void(std::exception_ptr, std::optional<Answer>)>(
      std::move(initiation), std::move(fn));
  std::optional<Answer> answer = co_await std::move(call);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*answer);
}

template <class Caller, class Fn>
void TimedReader::start(Caller caller, Fn job) {
  using Answer = std::invoke_result_t<Fn&>;
  using Wait = blocking_detail::TimedWait<Answer, Caller>;
  auto wait = std::make_shared<Wait>(std::move(caller));
  wait->wait_for_a_thread();
  pool_->post(
      BlockingPool::Job{
          [busy = busy_, weak = std::weak_ptr<Wait>(wait), limit = limit_,
           job = std::optional<Fn>(std::move(job))]() mutable {
            if (auto waiting = weak.lock()) {
              auto target = waiting->executor;
              auto deadline = std::chrono::steady_clock::now() + limit;
              boost::asio::post(target, [waiting = std::move(waiting), deadline] { waiting->limit_from(deadline); });
            }
            Answer answer = blocking_detail::answer_or_nothing(*job);
            job.reset();  // release what the job holds before the reader counts as free
            busy->store(false);
            // The wait is finished on its own runtime, which also drops this hold of it there: its
            // timer must never be destroyed on this thread, when that runtime may be gone.
            if (auto waiting = weak.lock()) {
              auto target = waiting->executor;
              boost::asio::post(target, [waiting = std::move(waiting), answer = std::move(answer)]() mutable {
                waiting->finish(std::move(answer));
              });
            }
          },
          BlockingPool::Kind::MayHang},
      BlockingPool::Lane::Monitor);
}

template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> TimedReader::read(Fn job) {
  using Answer = std::invoke_result_t<Fn&>;
  static_assert(std::is_default_constructible_v<Answer>, "a timed read's empty answer means it failed");
  if (busy_->exchange(true)) co_return Answer{};
  auto initiation = [this](auto caller, Fn job) { start(std::move(caller), std::move(job)); };
  auto call = blocking_detail::initiate_awaitable<void(Answer)>(std::move(initiation), std::move(job));
  Answer answer = co_await std::move(call);
  co_return answer;
}

}  // namespace ostrel
