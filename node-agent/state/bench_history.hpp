#pragma once
// bench_history.json: the durations of recent timed 512×512 image runs, whose median the
// start-up benchmark reports. The file is the state; a History lives for one load-report or
// load-record-save cycle. A writer holds lock_file_updates for its cycle, and save replaces the
// file whole, so readers never see a partial file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/codec.hpp"

namespace ostrel {

struct Sample {
  double seconds = 0.0;
  std::string at;  // RFC 3339 time of the recording
  std::optional<std::string> template_id{};  // "template" in the file

  static const FieldTable<Sample>& fields();
  bool operator==(const Sample&) const = default;
};

struct HistoryError {
  enum class Kind { CreateFolder, Write };
  Kind kind;
  std::filesystem::path path;
  std::error_code cause;
  std::string message() const;
};

inline constexpr std::size_t kMaxHistorySamples = 20;

struct History {
  std::vector<Sample> sd15_512_samples;  // oldest first

  // Read as an object or as an array; the template, and the list itself, may be left out.
  static const FieldTable<History>& fields();

  // Never fails: a missing, unreadable or malformed file is an empty history.
  static History load(const std::filesystem::path& path);

  // The strict reader of the file's text; nothing when any rule is broken.
  static std::optional<History> parse(std::string_view text);

  // Keeps 0.05 ≤ seconds < 1800 (NaN is dropped) and then only the newest 20 samples.
  void record(double seconds, std::string at, std::optional<std::string> template_id);

  // Creates the parent folders, then replaces the file through a temporary file in the same
  // folder and a rename, so a crash leaves the old file or the new one, never half of one.
  std::expected<void, HistoryError> save(const std::filesystem::path& path) const;

  // The file's exact text: two-space indent, members in the order seconds, at, template.
  std::string to_text() const;

  // The median of the seconds rounded to two decimals; nothing without samples.
  std::optional<double> median_seconds() const;

  bool operator==(const History&) const = default;
};

// One read-change-write cycle of the file under lock_file_updates: loads it, records the sample
// and saves it; a failed write is dropped, as every history write is.
void record_bench_sample(const std::filesystem::path& file, double seconds, std::string at,
                         std::optional<std::string> template_id);

}  // namespace ostrel
