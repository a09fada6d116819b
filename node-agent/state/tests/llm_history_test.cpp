/*
 * Drives the recording and the median through a real file, comparing the stored text exactly where
 * the format matters. The fixture gives each test its own folder and path; a test seeds the file
 * with raw text or builds it up by recording. One test runs four writers beside a reader to check
 * the locking and the whole-file replacement.
 */
#include "state/llm_history.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

class LlmHistory : public ::testing::Test {
 protected:
  void write_history(std::string_view text) { ASSERT_TRUE(write_file(file_, text)); }
  std::string history_text() { return read_file_text(file_).value_or("<missing>"); }

  testing::TempDir dir_;
  // Must stay declared after dir_, since members are initialised in declaration order and this
  // path is built from it.
  const std::filesystem::path file_ = dir_ / "llm_history.json";
};

TEST_F(LlmHistory, KeepsTheNewestTwentyRoundedOnOneLine) {
  llm_history_record(file_, 42.46);
  llm_history_record(file_, 30.0);
  EXPECT_EQ(history_text(), "[42.5,30.0]");

  // Seeds a full history of 1.0 to 20.0, so one more record has to push out 1.0.
  std::string twenty = "[1.0";
  for (int i = 2; i <= 20; ++i) twenty += "," + std::to_string(i) + ".0";
  write_history(twenty + "]");
  llm_history_record(file_, 99.0);
  std::string expected = "[2.0";
  for (int i = 3; i <= 20; ++i) expected += "," + std::to_string(i) + ".0";
  EXPECT_EQ(history_text(), expected + ",99.0]");
}

TEST_F(LlmHistory, ABadFileCountsAsEmpty) {
  // In the second text a single wrong entry discards the valid 1.0 as well.
  for (const char* bad : {"{}", "[1.0,\"x\"]", "not json", ""}) {
    write_history(bad);
    EXPECT_EQ(llm_history_median(file_), std::nullopt) << bad;
    llm_history_record(file_, 5.0);
    EXPECT_EQ(history_text(), "[5.0]") << bad;
  }
}

// Shards end at the same moment on several threads: none of their samples is lost, and a
// reader meanwhile sees a whole history, never an empty or cut-off file.
TEST_F(LlmHistory, ConcurrentRecordsAllLandAndReadersSeeWholeFiles) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5;  // 20 in all: exactly what the history keeps
  // The file must exist before the reader starts, so that a missing median can only mean a bad
  // read.
  llm_history_record(file_, 1.0);
  std::atomic<bool> writing{true};
  std::atomic<int> partial_reads{0};
  std::thread reader([&] {
    while (writing) {
      if (!llm_history_median(file_)) ++partial_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      // Each rate is distinct, from 100 to 104 for the first thread up to 400 to 404 for the last,
      // so a lost one can be told.
      for (int i = 0; i < kEach; ++i) llm_history_record(file_, 100.0 * (t + 1) + i);
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  reader.join();

  auto stored = parse_json(history_text());
  ASSERT_TRUE(stored && stored->is_array()) << history_text();
  // Compared without order, as the threads may take their turns in any sequence.
  std::multiset<double> rates;
  for (const auto& rate : *stored) rates.insert(rate.get<double>());
  std::multiset<double> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) want.insert(100.0 * (t + 1) + i);
  }
  EXPECT_EQ(rates, want) << "the first sample gives way to the 20 new ones, none of which is lost";
  EXPECT_EQ(partial_reads, 0);
}

TEST_F(LlmHistory, MedianOfTheStoredRates) {
  EXPECT_EQ(llm_history_median(file_), std::nullopt) << "missing file";
  struct Case {
    const char* file;
    std::optional<double> median;
  };
  // The last row has integers and a duplicate: sorted it is 1, 1, 3, 4, and the middle pair gives
  // 2.0.
  const Case cases[] = {
      {"[]", std::nullopt}, {"[7.5]", 7.5}, {"[10.0,30.0,20.0]", 20.0}, {"[10.0,20.0]", 15.0}, {"[3,1,4,1]", 2.0},
  };
  for (const auto& c : cases) {
    write_history(c.file);
    EXPECT_EQ(llm_history_median(file_), c.median) << c.file;
  }
}

}  // namespace
}  // namespace ostrel
