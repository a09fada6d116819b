/*
 * Checks the bench history from its rules outwards: what record keeps, how the median is taken,
 * which texts the reader accepts or refuses, the writer's exact bytes, and finally saving and
 * loading on a real file system. Most tests walk a table of cases and print the case's name or
 * input on a mismatch. The file tests each work in a temporary folder of their own. Whole
 * histories are compared by value, so the helpers build samples with a fixed time.
 */
#include "state/bench_history.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Sample sample(double seconds, std::string at = "2026-01-01T00:00:00.000Z",
              std::optional<std::string> template_id = std::nullopt) {
  return {.seconds = seconds, .at = std::move(at), .template_id = std::move(template_id)};
}

// Fills the list directly, past record's range check and trimming, so a test can use any durations
// in any order.
History history_of(std::initializer_list<double> seconds) {
  History history;
  for (double s : seconds) history.sd15_512_samples.push_back(sample(s));
  return history;
}

TEST(HistoryRecord, KeepsOnlyPlausibleDurations) {
  struct Case {
    double seconds;
    bool kept;
  };
  // Both bounds are tried from either side: 0.05 is in and 0.0499 out, 1799.999 in and 1800.0 out.
  // NaN compares false with everything, so it would slip through a check that asked whether the
  // value lies outside the range.
  const Case cases[] = {{0.05, true},  {0.0499, false}, {1799.999, true}, {1800.0, false},
                        {kNaN, false}, {-1.0, false},   {0.0, false},     {INFINITY, false},
                        {12.5, true}};
  for (const auto& c : cases) {
    // A new history for each case, so the size can only be 0 or 1.
    History history;
    history.record(c.seconds, "2026-01-01T00:00:00.000Z", "t2i");
    EXPECT_EQ(history.sd15_512_samples.size(), c.kept ? 1u : 0u) << c.seconds;
  }
}

TEST(HistoryRecord, TrimsToTheNewestTwenty) {
  History history;
  // The durations double as sequence numbers, all within the accepted range, so the front sample
  // tells how many were dropped: after 25 records, 1 to 5 are gone and 6 comes first.
  for (int i = 1; i <= 25; ++i) {
    history.record(i, "at" + std::to_string(i), std::nullopt);
    ASSERT_LE(history.sd15_512_samples.size(), kMaxHistorySamples) << "after " << i;
    if (i == 21) {
      EXPECT_EQ(history.sd15_512_samples.front().seconds, 2.0) << "the 21st drops the oldest";
    }
  }
  ASSERT_EQ(history.sd15_512_samples.size(), 20u);
  EXPECT_EQ(history.sd15_512_samples.front(), sample(6, "at6"));
  EXPECT_EQ(history.sd15_512_samples.back(), sample(25, "at25"));
}

TEST(HistoryMedian, MiddleOrMeanOfTheMiddlePairRounded) {
  struct Case {
    History history;
    std::optional<double> want;
  };
  // The unsorted rows show that sorting happens: 4, 1, 3, 2 has 1 and 3 at its middle positions,
  // whose mean would be 2.0, not 2.5. The last row averages to 1.125, which a double holds
  // exactly, so it is a true half when it reaches the rounding.
  const Case cases[] = {
      {history_of({}), std::nullopt},
      {history_of({1.0, 3.0, 2.0}), 2.0},
      {history_of({1.0, 2.0, 3.0, 4.0}), 2.5},
      {history_of({4.0, 1.0, 3.0, 2.0}), 2.5},
      {history_of({12.3456}), 12.35},
      {history_of({1.125}), 1.13},  // a half goes away from zero
      {history_of({1.0, 1.25}), 1.13},
  };
  for (const auto& c : cases) {
    // The comparison is exact, so rounding must yield the very double that the literal names.
    EXPECT_EQ(c.history.median_seconds(), c.want) << c.history.to_text();
  }
}

TEST(HistoryParse, LenientWhereTheFormatAllowsStrictElsewhere) {
  // The expected value wherever the template is omitted, null or beyond the end of a sample's
  // array.
  const History one = History{.sd15_512_samples = {sample(2.0, "a")}};
  const History templated = History{.sd15_512_samples = {sample(2.0, "a", "t")}};
  struct Case {
    const char* name;
    const char* text;
    std::optional<History> want;
  };
  // The rows before the blank line must be read, those after it refused. A record written as an
  // array takes its fields in table order and may stop early only where a default exists: two
  // items make a sample without a template, one is too few and four are too many. The list may be
  // left out but not be null, and a repeated key is refused even inside a member that is otherwise
  // skipped.
  const Case cases[] = {
      {"empty object", "{}", History{}},
      {"empty list", R"({"sd15_512_samples": []})", History{}},
      {"one sample", R"({"sd15_512_samples": [{"seconds": 2.0, "at": "a"}]})", one},
      {"integer seconds", R"({"sd15_512_samples": [{"seconds": 2, "at": "a"}]})", one},
      {"template", R"({"sd15_512_samples": [{"seconds": 2, "at": "a", "template": "t"}]})", templated},
      {"null template", R"({"sd15_512_samples": [{"seconds": 2, "at": "a", "template": null}]})", one},
      {"other members skipped at both levels",
       R"({"v": [1, {"x": 2}], "sd15_512_samples": [{"extra": true, "seconds": 2, "at": "a"}]})", one},
      {"white space around", " \n{}\t\n", History{}},
      {"history as an array", R"([[{"seconds": 2, "at": "a"}]])", one},
      {"empty array history", "[]", History{}},
      {"sample as an array", R"({"sd15_512_samples": [[2, "a"]]})", one},
      {"sample array with template", R"({"sd15_512_samples": [[2, "a", "t"]]})", templated},
      {"sample array with null template", R"({"sd15_512_samples": [[2, "a", null]]})", one},

      {"trailing text", "{} x", std::nullopt},
      {"two documents", "{}{}", std::nullopt},
      {"list given twice", R"({"sd15_512_samples": [], "sd15_512_samples": []})", std::nullopt},
      {"sample key given twice",
       R"({"sd15_512_samples": [{"seconds": 2, "seconds": 3, "at": "a"}]})", std::nullopt},
      {"key given twice inside a skipped member", R"({"v": {"x": 1, "x": 2}, "sd15_512_samples": []})",
       std::nullopt},
      {"null seconds", R"({"sd15_512_samples": [{"seconds": null, "at": "a"}]})", std::nullopt},
      {"null in the history array", "[null]", std::nullopt},
      {"missing seconds", R"({"sd15_512_samples": [{"at": "a"}]})", std::nullopt},
      {"missing at", R"({"sd15_512_samples": [{"seconds": 2}]})", std::nullopt},
      {"seconds as text", R"({"sd15_512_samples": [{"seconds": "2", "at": "a"}]})", std::nullopt},
      {"at as number", R"({"sd15_512_samples": [{"seconds": 2, "at": 1}]})", std::nullopt},
      {"template as number", R"({"sd15_512_samples": [{"seconds": 2, "at": "a", "template": 5}]})",
       std::nullopt},
      {"list as object", R"({"sd15_512_samples": {}})", std::nullopt},
      {"null list", R"({"sd15_512_samples": null})", std::nullopt},
      {"sample array too long", R"({"sd15_512_samples": [[2, "a", "t", 4]]})", std::nullopt},
      {"sample array too short", R"({"sd15_512_samples": [[2]]})", std::nullopt},
      {"history array too long", R"([[], []])", std::nullopt},
      {"scalar document", "12", std::nullopt},
      {"number out of range", R"({"sd15_512_samples": [{"seconds": 1e400, "at": "a"}]})", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  // A refused text and an empty history are different results here, since an empty optional never
  // equals one that holds a History.
  for (const auto& c : cases) EXPECT_EQ(History::parse(c.text), c.want) << c.name;
}

TEST(HistoryParse, NestingLimitIs128Levels) {
  // The object is the first level and the arrays add levels - 1, so 3 levels give an object around
  // two nested arrays. They sit in an unknown member, which is skipped when decoding, so only the
  // depth decides the result.
  auto nested = [](int levels) {
    return R"({"x": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(History::parse(nested(128)), History{});
  EXPECT_EQ(History::parse(nested(129)), std::nullopt);
}

TEST(HistoryText, ExactBytes) {
  struct Case {
    const char* name;
    History history;
    const char* want;
  };
  // These rows pin what parsing alone would not show: 12.0 keeps its fraction, an absent template
  // is left out rather than written as null, and the non-ASCII character stays unescaped.
  const Case cases[] = {
      {"empty", History{}, "{\n  \"sd15_512_samples\": []\n}"},
      {"whole number keeps a fraction, no template",
       History{.sd15_512_samples = {sample(12.0, "2026-01-01T00:00:00.000Z")}},
       "{\n"
       "  \"sd15_512_samples\": [\n"
       "    {\n"
       "      \"seconds\": 12.0,\n"
       "      \"at\": \"2026-01-01T00:00:00.000Z\"\n"
       "    }\n"
       "  ]\n"
       "}"},
      {"two samples, escaping", History{.sd15_512_samples = {sample(0.1, "a"), sample(3.25, "b", "q\"\\\n文")}},
       "{\n"
       "  \"sd15_512_samples\": [\n"
       "    {\n"
       "      \"seconds\": 0.1,\n"
       "      \"at\": \"a\"\n"
       "    },\n"
       "    {\n"
       "      \"seconds\": 3.25,\n"
       "      \"at\": \"b\",\n"
       "      \"template\": \"q\\\"\\\\\\n文\"\n"
       "    }\n"
       "  ]\n"
       "}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.history.to_text(), c.want) << c.name;
    EXPECT_EQ(History::parse(c.history.to_text()), c.history) << c.name << " reads back";
  }
}

std::string file_text(const std::filesystem::path& path) {
  // Binary mode keeps line ends as they are stored, so the comparison is of bytes on Windows too.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HistoryFile, SaveCreatesFoldersAndLoadReadsItBack) {
  testing::TempDir dir;
  // Neither a nor b exists yet, so save has to create two levels.
  auto path = dir / "a" / "b" / "bench_history.json";
  History history;
  history.record(4.5, "2026-01-01T00:00:00.000Z", "t2i");
  history.record(2.0, "2026-01-01T00:00:01.000Z", std::nullopt);
  ASSERT_TRUE(history.save(path));
  EXPECT_EQ(file_text(path), history.to_text());
  EXPECT_EQ(History::load(path), history);

  // The second save meets an existing file, which the rename must replace.
  history.record(3.0, "2026-01-01T00:00:02.000Z", std::nullopt);
  ASSERT_TRUE(history.save(path)) << "replacing the file";
  EXPECT_EQ(History::load(path), history);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file left behind";
}

TEST(HistoryFile, UnreadableFilesLoadEmpty) {
  testing::TempDir dir;
  EXPECT_EQ(History::load(dir / "missing.json"), History{});
  EXPECT_EQ(History::load(dir.path()), History{}) << "a folder";
  // The text breaks off inside the first sample, so nothing of it may be kept.
  std::ofstream(dir / "corrupt.json") << R"({"sd15_512_samples": [{"seconds": 1)";
  EXPECT_EQ(History::load(dir / "corrupt.json"), History{});
}

TEST(HistoryFile, SaveReportsFileSystemErrors) {
  testing::TempDir dir;
  std::ofstream(dir / "plain") << "x";
  // The two obstacles stop different steps: a plain file in the parent's place fails the folder
  // creation, while a folder under the target's own name lets that pass and fails the write.
  std::filesystem::create_directory(dir / "taken");
  struct Case {
    const char* name;
    std::filesystem::path path;
    HistoryError::Kind kind;
    // Only the start is compared, because the system's error text that follows differs between
    // platforms.
    std::string message_start;
  };
  const Case cases[] = {
      {"parent is a file", dir / "plain" / "bench_history.json", HistoryError::Kind::CreateFolder,
       "创建 " + (dir / "plain").string() + " 失败："},
      {"target is a folder", dir / "taken", HistoryError::Kind::Write,
       "写入 " + (dir / "taken").string() + " 失败："},
  };
  for (const auto& c : cases) {
    auto saved = history_of({1.0}).save(c.path);
    // Must end the test here: error() may not be called on a result that holds success.
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().kind, c.kind) << c.name;
    EXPECT_TRUE(saved.error().message().starts_with(c.message_start)) << c.name << ": " << saved.error().message();
  }
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The two entries are plain and taken, made above.
  EXPECT_EQ(entries, 2) << "no temporary file left behind";
}

}  // namespace
}  // namespace ostrel
