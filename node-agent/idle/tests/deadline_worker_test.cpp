#include "idle/deadline_worker.hpp"

#include <future>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineWorker, AnswersWithTheJobsResult) {
  DeadlineWorker worker;
  EXPECT_EQ(worker.call<int>([] { return std::optional<int>(7); }, 10s), 7);
  EXPECT_EQ(worker.call<int>([] { return std::optional<int>(); }, 10s), std::nullopt);
  EXPECT_EQ(worker.call<int>([] { return std::optional<int>(8); }, 10s), 8);
}

TEST(DeadlineWorker, GivesUpOnAHungJobAndRefusesUntilItReturns) {
  DeadlineWorker worker;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  auto hung = [released, &finished] {
    released.wait();
    finished.set_value();
    return std::optional<int>(1);
  };
  EXPECT_EQ(worker.call<int>(hung, 20ms), std::nullopt);
  bool ran = false;
  EXPECT_EQ(worker.call<int>([&ran] { ran = true; return std::optional<int>(2); }, 10s), std::nullopt);
  release.set_value();
  finished.get_future().wait();
  // The worker is free again only once the hung job has fully returned; retry until then.
  std::optional<int> answer;
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!answer && std::chrono::steady_clock::now() < give_up) {
    answer = worker.call<int>([] { return std::optional<int>(3); }, 10s);
    if (!answer) std::this_thread::yield();
  }
  EXPECT_EQ(answer, 3);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ostrel
