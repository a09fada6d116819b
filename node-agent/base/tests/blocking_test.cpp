#include "base/blocking.hpp"

#include <condition_variable>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/fixtures/run_to_end.hpp"

namespace ostrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_to_end;

// Where a job ran and where its caller went on.
struct Threads {
  std::thread::id job;
  std::thread::id resumed;
};

asio::awaitable<Threads> note_threads(BlockingPool& pool) {
  Threads seen;
  auto job = [&seen] { seen.job = std::this_thread::get_id(); };
  co_await pool.run(std::move(job));
  seen.resumed = std::this_thread::get_id();
  co_return seen;
}

TEST(BlockingPool, RunsOffTheCallersThreadAndResumesOnIt) {
  BlockingPool pool(2);
  EXPECT_EQ(pool.size(), 2u);
  // run_to_end serves the caller's runtime on this thread alone.
  auto seen = run_to_end(note_threads(pool));
  EXPECT_NE(seen.job, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed, std::this_thread::get_id());
}

asio::awaitable<std::string> answer_of(BlockingPool& pool, std::function<std::string()> job) {
  try {
    co_return co_await pool.run(std::move(job));
  } catch (const std::exception& error) {
    co_return std::string("threw: ") + error.what();
  }
}

TEST(BlockingPool, CarriesResultsAndExceptionsBack) {
  struct Case {
    const char* name;
    std::function<std::string()> job;
    std::string want;
  };
  const Case cases[] = {
      {"a value", [] { return std::string("df says 12 GB"); }, "df says 12 GB"},
      {"an empty value", [] { return std::string(); }, ""},
      {"an exception, rethrown in the caller", []() -> std::string { throw std::runtime_error("disk gone"); },
       "threw: disk gone"},
  };
  BlockingPool pool(1);
  for (const auto& c : cases) EXPECT_EQ(run_to_end(answer_of(pool, c.job)), c.want) << c.name;
}

asio::awaitable<std::unique_ptr<int>> move_only_answer(BlockingPool& pool) {
  auto job = [] { return std::make_unique<int>(41); };
  auto answer = co_await pool.run(std::move(job));
  ++*answer;
  co_return answer;
}

TEST(BlockingPool, CarriesMoveOnlyResults) {
  BlockingPool pool(1);
  EXPECT_EQ(*run_to_end(move_only_answer(pool)), 42);
}

// As many jobs as threads, each waiting until all have started: they can only all finish when
// the pool really runs them side by side. A pool with fewer threads times out instead.
asio::awaitable<bool> side_by_side(BlockingPool& pool, std::mutex& mutex, std::condition_variable& all_in,
                                   std::size_t& started) {
  auto job = [&] {
    std::unique_lock lock(mutex);
    ++started;
    all_in.notify_all();
    return all_in.wait_for(lock, 10s, [&] { return started == pool.size(); });
  };
  co_return co_await pool.run(std::move(job));
}

TEST(BlockingPool, RunsAsManyJobsAtOnceAsItHasThreads) {
  BlockingPool pool(3);
  std::mutex mutex;
  std::condition_variable all_in;
  std::size_t started = 0;
  asio::io_context runtime;
  std::vector<std::future<bool>> done;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    done.push_back(asio::co_spawn(runtime, side_by_side(pool, mutex, all_in, started), asio::use_future));
  }
  runtime.run();
  for (auto& each : done) EXPECT_TRUE(each.get());
}

asio::awaitable<std::optional<int>> timed(TimedReader& reader, std::function<std::optional<int>()> job) {
  co_return co_await reader.read(std::move(job));
}

std::optional<int> read_once(TimedReader& reader, std::function<std::optional<int>()> job) {
  return run_to_end(timed(reader, std::move(job)));
}

TEST(TimedReader, AnswersWithTheJobsResult) {
  struct Case {
    const char* name;
    std::function<std::optional<int>()> job;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"an answer", [] { return std::optional<int>(7); }, 7},
      {"a failed read", [] { return std::optional<int>(); }, std::nullopt},
      {"a read that throws fails", []() -> std::optional<int> { throw std::runtime_error("no display"); },
       std::nullopt},
      {"the next read answers again", [] { return std::optional<int>(8); }, 8},
  };
  BlockingPool pool(1);
  TimedReader reader(pool, 10s);
  for (const auto& c : cases) EXPECT_EQ(read_once(reader, c.job), c.want) << c.name;
}

// A job that hangs until the test lets it go, like a read from a hung X server. The job owns
// what it touches, since it may end after the test has moved on.
struct HungJob {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<std::promise<void>> finished = std::make_shared<std::promise<void>>();
  std::future<void> ended = finished->get_future();

  std::function<std::optional<int>()> job() const {
    return [released = released, finished = finished] {
      released.wait();
      finished->set_value();
      return std::optional<int>(1);
    };
  }

  void let_go() {
    release.set_value();
    ended.wait();
  }
};

// The reader is free again only once the hung job has fully returned; retry until then.
std::optional<int> read_when_free(TimedReader& reader, int answer) {
  std::optional<int> got;
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!got && std::chrono::steady_clock::now() < give_up) {
    got = read_once(reader, [answer] { return std::optional<int>(answer); });
    if (!got) std::this_thread::yield();
  }
  return got;
}

TEST(TimedReader, GivesUpOnAHungJobAndRefusesUntilItReturns) {
  BlockingPool pool(1, 2);
  TimedReader reader(pool, 20ms);
  HungJob hung;
  EXPECT_EQ(read_once(reader, hung.job()), std::nullopt) << "past the limit";
  bool ran = false;
  TimedReader patient(pool, 10s);
  // The same reader refuses at once, whatever its limit would allow; another reader still answers
  // on the lane's other thread.
  EXPECT_EQ(read_once(reader, [&ran] { ran = true; return std::optional<int>(2); }), std::nullopt);
  EXPECT_EQ(read_once(patient, [] { return std::optional<int>(5); }), 5);
  hung.let_go();
  EXPECT_EQ(read_when_free(reader, 3), 3);
  EXPECT_FALSE(ran) << "a refused job never runs";
}

// A read queued behind another on a busy lane gets its whole limit once a thread takes it; shard
// work, on the other lane, never holds a read up at all.
TEST(TimedReader, CountsItsLimitFromWhenAThreadTakesIt) {
  BlockingPool pool(1, 1);
  HungJob flood;  // the work lane's only thread, taken until the end of the test
  asio::io_context runtime;
  auto flooding = asio::co_spawn(runtime, pool.run(flood.job()), asio::use_future);
  TimedReader first(pool, 10s);
  TimedReader second(pool, 200ms);
  HungJob slow;
  std::future<std::optional<int>> answers[2];
  answers[0] = asio::co_spawn(runtime, timed(first, slow.job()), asio::use_future);
  // Queued behind the first read on the monitor lane's one thread, longer than its own limit.
  std::atomic<bool> ran{false};
  answers[1] = asio::co_spawn(runtime, timed(second, [&ran] {
                                ran = true;
                                return std::optional<int>(2);
                              }),
                              asio::use_future);
  std::thread letting_go([&slow] {
    std::this_thread::sleep_for(400ms);
    slow.let_go();
  });
  std::thread serving([&runtime] { runtime.run(); });
  letting_go.join();
  EXPECT_EQ(answers[0].get(), 1);
  EXPECT_EQ(answers[1].get(), 2) << "the wait for the lane's thread counted against the limit";
  EXPECT_TRUE(ran);
  flood.let_go();
  serving.join();
  EXPECT_EQ(flooding.get(), 1);
}

TEST(TimedReader, APoolWithAHungReadStillStops) {
  HungJob hung;
  {
    BlockingPool pool(1);
    TimedReader reader(pool, 20ms);
    EXPECT_EQ(read_once(reader, hung.job()), std::nullopt);
  }  // the thread inside the hung read is left to finish it
  hung.let_go();
}

}  // namespace
}  // namespace ostrel
