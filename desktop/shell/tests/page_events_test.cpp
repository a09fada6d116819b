#include "desktop/shell/page_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace ostrel::desktop {
namespace {

Json batch_of(PageEventQueue& queue) {
  auto batch = queue.take();
  EXPECT_TRUE(batch.has_value());
  return parse_json(batch.value_or("null")).value_or(Json());
}

TEST(PageEventQueue, OneDeliveryIsArrangedUntilTheQueueRunsDry) {
  PageEventQueue queue;
  EXPECT_TRUE(queue.push("agent-log", R"("a")"));
  EXPECT_FALSE(queue.push("agent-log", R"("b")")) << "a delivery is arranged already";
  EXPECT_EQ(batch_of(queue), Json::parse(R"([["agent-log","a"],["agent-log","b"]])"));
  // While the batch is in the page, events wait without a new delivery.
  EXPECT_FALSE(queue.push("other", R"({"n":1})"));
  EXPECT_EQ(batch_of(queue), Json::parse(R"([["other",{"n":1}]])"));
  EXPECT_FALSE(queue.take().has_value());
  // Idle again: the next event asks for a delivery.
  EXPECT_TRUE(queue.push("agent-log", R"("c")"));
  EXPECT_EQ(batch_of(queue), Json::parse(R"([["agent-log","c"]])"));
  EXPECT_FALSE(queue.take().has_value());
  EXPECT_FALSE(queue.take().has_value());
}

TEST(PageEventQueue, OnlyTheLatestOfABoundedEventWaitAndEveryOtherEventKeepsItsPlace) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pushed;
    std::string batch;
  };
  const Case cases[] = {
      {"within the bound", {{"log", "1"}, {"log", "2"}, {"log", "3"}}, R"([["log",1],["log",2],["log",3]])"},
      {"the oldest go", {{"log", "1"}, {"log", "2"}, {"log", "3"}, {"log", "4"}, {"log", "5"}},
       R"([["log",3],["log",4],["log",5]])"},
      {"other events stay, in order",
       {{"reply", "\"a\""}, {"log", "1"}, {"log", "2"}, {"reply", "\"b\""}, {"log", "3"}, {"log", "4"},
        {"reply", "\"c\""}},
       R"([["reply","a"],["log",2],["reply","b"],["log",3],["log",4],["reply","c"]])"},
      {"a bound per event", {{"log", "1"}, {"once", "1"}, {"once", "2"}, {"log", "2"}},
       R"([["log",1],["once",2],["log",2]])"},
  };
  for (const Case& c : cases) {
    PageEventQueue queue({EventBound{"log", 3}, EventBound{"once", 1}});
    for (const auto& [event, payload] : c.pushed) queue.push(event, payload);
    EXPECT_EQ(batch_of(queue), Json::parse(c.batch)) << c.name;
    // The bound counts per batch: what was handed out no longer counts against what comes next.
    queue.push("log", "9");
    EXPECT_EQ(batch_of(queue), Json::parse(R"([["log",9]])")) << c.name;
  }
}

TEST(PageEventQueue, EventsFromManyThreadsKeepTheOrderOfEachThread) {
  PageEventQueue queue;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> relays;
  for (int t = 0; t < kThreads; ++t) {
    relays.emplace_back([&queue, t] {
      for (int i = 0; i < kEach; ++i) queue.push("n" + std::to_string(t), std::to_string(i));
    });
  }
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  auto drain = [&] {
    while (auto batch = queue.take()) {
      for (const Json& pair : parse_json(*batch).value_or(Json::array())) {
        int thread = std::stoi(pair[0].get<std::string>().substr(1));
        ASSERT_EQ(pair[1], next[thread]) << "thread " << thread;
        ++next[thread];
        ++seen;
      }
    }
  };
  while (seen < kThreads * kEach / 2) drain();
  for (auto& relay : relays) relay.join();
  drain();
  EXPECT_EQ(seen, kThreads * kEach);
}

}  // namespace
}  // namespace ostrel::desktop
