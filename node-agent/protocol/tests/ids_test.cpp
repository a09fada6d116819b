#include "protocol/ids.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Base32Digits, WritesFixedWidthMostSignificantFirst) {
  struct Case {
    std::uint64_t value;
    std::size_t width;
    const char* text;
  };
  const Case cases[] = {
      {0, 4, "0000"},
      {65535, 4, "1ZZZ"},
      {31, 1, "Z"},
      {32, 2, "10"},
      {32, 1, "0"},  // bits above 5 * width are dropped
      {1767225600000, 10, "01KDVDNA00"},
      {~std::uint64_t{0}, 13, "FZZZZZZZZZZZZ"},
      {5, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base32_digits(c.value, c.width), c.text) << c.value << "/" << c.width;
}

TEST(MessageId, LaysOutTimeCounterAndMix) {
  const std::uint64_t seed = 0x0123456789ABCDEFULL;
  auto id = message_id_from(1767225600000, 65536 + 7, seed);
  ASSERT_EQ(id.size(), 26u);
  EXPECT_EQ(id.substr(0, 10), base32_digits(1767225600000, 10));
  EXPECT_EQ(id.substr(10, 4), "0007");  // only the counter's low 16 bits
  std::uint64_t x = (65536 + 7) ^ seed ^ (1767225600000ULL * 128);
  std::uint64_t mix = (x << 48) | (seed & 0x00FFFFFFFFFFFFFFULL);
  EXPECT_EQ(id.substr(14), base32_digits(mix, 12));
}

TEST(MessageId, ClockBeforeTheEpochGivesZeroTime) {
  EXPECT_EQ(message_id_from(0, 1, 42).substr(0, 10), "0000000000");
}

TEST(MessageId, UsesOnlyTheAlphabet) {
  auto id = new_message_id();
  ASSERT_EQ(id.size(), 26u);
  for (char c : id) EXPECT_NE(kBase32Alphabet.find(c), std::string_view::npos) << id;
  for (char banned : std::string("ILOU")) EXPECT_EQ(id.find(banned), std::string::npos) << id;
}

TEST(MessageId, IdsOfOneMillisecondDifferInTheCounter) {
  EXPECT_NE(message_id_from(1000, 1, 9).substr(10, 4), message_id_from(1000, 2, 9).substr(10, 4));
  EXPECT_EQ(message_id_from(1000, 0, 9).substr(10, 4), message_id_from(1000, 65536, 9).substr(10, 4));
}

TEST(MessageId, SortsByCreationTime) {
  std::vector<std::string> ids;
  for (std::uint64_t ms : {1000ULL, 1001ULL, 59999ULL, 1767225600000ULL}) {
    ids.push_back(message_id_from(ms, 65535 - ms % 100, 0xFFFFFFFFFFFFFFFFULL));
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(MessageId, ConcurrentCallersNeverRepeatAnId) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(new_message_id());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(message_id_seed(), message_id_seed());
}

TEST(NodeId, DerivesFromTheIdentityDigest) {
  EXPECT_EQ(derive_node_id("abc"), "dev_ba7816bf");
  EXPECT_EQ(derive_node_id(""), "dev_e3b0c442");
  EXPECT_TRUE(is_valid_node_id(derive_node_id("any machine")));
  EXPECT_NE(derive_node_id("ABC"), derive_node_id("abc"));  // no change of case
}

TEST(NodeId, ValidatesPrefixLengthAndDigits) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"dev_0123abcd", true},   {"node_0123abcd", true}, {"dev_0123ABCD", false},
      {"dev_0123abc", false},   {"dev_0123abcde", false}, {"node0123abcd", false},
      {"node_0123abcg", false}, {"dev_", false},          {"", false},
      {"node_0123abc", false},  {"dev_0123abc\n", false}, {" dev_0123abcd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_node_id(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace ostrel
