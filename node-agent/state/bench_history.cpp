/*
 * Turns the list of timed runs into JSON text and back, bounds what it takes in, and reduces it to
 * a median. The reader and the writer go through the same two field tables, so a change to a table
 * affects both directions. Loading folds every failure into an empty history, while saving reports
 * which step failed. record_bench_sample chains load, record and save under one lock and drops
 * that report.
 */
#include "state/bench_history.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/numeric.hpp"

namespace ostrel {
namespace {

constexpr double kMinSeconds = 0.05;
constexpr double kMaxSeconds = 1800.0;

}  // namespace

// The path shown is the parent folder for CreateFolder and the file itself for Write, as save
// fills them in.
std::string HistoryError::message() const {
  std::string what = cause.message();
  switch (kind) {
    case Kind::CreateFolder: return fmt::format("创建 {} 失败：{}", path.string(), what);
    case Kind::Write: return fmt::format("写入 {} 失败：{}", path.string(), what);
  }
  return what;
}

History History::load(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text) return {};
  // One broken rule costs the whole list, so the next load-record-save cycle starts it anew.
  return parse(*text).value_or(History{});
}

// Declared in the file's member order, which the writer keeps by writing an OrderedJson.
const FieldTable<Sample>& Sample::fields() {
  static const FieldTable<Sample> table{
      "Sample",
      field<&Sample::seconds>("seconds"),
      field<&Sample::at>("at"),
      field_or_default<&Sample::template_id>("template"),
  };
  return table;
}

const FieldTable<History>& History::fields() {
  static const FieldTable<History> table{
      "History",
      field_or_default<&History::sd15_512_samples>("sd15_512_samples"),
  };
  return table;
}

std::optional<History> History::parse(std::string_view text) {
  // The depth limit holds, and a key given twice in any object is refused: the file must not
  // read two ways.
  auto value = parse_json(text, UniqueKeys::everywhere());
  if (!value) return std::nullopt;
  auto history = decode_record(*value, fields());
  if (!history) return std::nullopt;
  return std::move(*history);
}

void History::record(double seconds, std::string at, std::optional<std::string> template_id) {
  if (!(seconds >= kMinSeconds && seconds < kMaxSeconds)) return;  // NaN fails both
  sd15_512_samples.push_back({.seconds = seconds, .at = std::move(at), .template_id = std::move(template_id)});
  // Parsing sets no limit, so the excess can be above one: 24 samples in the file plus this one
  // drop the 5 oldest, which stand at the front.
  if (sd15_512_samples.size() > kMaxHistorySamples) {
    auto excess = static_cast<std::ptrdiff_t>(sd15_512_samples.size() - kMaxHistorySamples);
    sd15_512_samples.erase(sd15_512_samples.begin(), sd15_512_samples.begin() + excess);
  }
}

std::expected<void, HistoryError> History::save(const std::filesystem::path& path) const {
  // A bare file name has an empty parent path, so there is no folder to make.
  if (auto folder = path.parent_path(); !folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(HistoryError{HistoryError::Kind::CreateFolder, folder, error});
  }
  if (auto written = write_file_atomically(path, to_text()); !written) {
    return std::unexpected(HistoryError{HistoryError::Kind::Write, path, written.error()});
  }
  return {};
}

std::string History::to_text() const { return to_pretty(encode_record<OrderedJson>(*this, fields())); }

std::optional<double> History::median_seconds() const {
  if (sd15_512_samples.empty()) return std::nullopt;
  // Sorts a copy, because record relies on the samples staying in order of age.
  std::vector<double> seconds;
  seconds.reserve(sd15_512_samples.size());
  for (const auto& s : sd15_512_samples) seconds.push_back(s.seconds);
  std::ranges::sort(seconds);
  // With 4 samples middle is 2, so indexes 1 and 2 are averaged; with 3 it is 1, the centre
  // itself.
  std::size_t middle = seconds.size() / 2;
  double median = seconds.size() % 2 == 1 ? seconds[middle] : (seconds[middle - 1] + seconds[middle]) * 0.5;
  return round_to(median, 2);
}

void record_bench_sample(const std::filesystem::path& file, double seconds, std::string at,
                         std::optional<std::string> template_id) {
  // Held until the function returns; otherwise two writers could load the same list and the later
  // save would lose the other's sample.
  auto turn = lock_file_updates(file);
  History history = History::load(file);
  history.record(seconds, std::move(at), std::move(template_id));
  (void)history.save(file);
}

}  // namespace ostrel
