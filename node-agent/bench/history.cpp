#include "bench/history.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/numeric.hpp"

namespace ostrel {
namespace {

constexpr double kMinSeconds = 0.05;
constexpr double kMaxSeconds = 1800.0;

// Rejects what the value reader lets through: a key given twice in one object (it would keep
// the last). Builds nothing.
class StrictnessCheck {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    objects_.emplace_back();
    return true;
  }
  bool key(Json::string_t& name) { return objects_.back().insert(name).second; }
  bool end_object() {
    objects_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  std::vector<std::set<std::string>> objects_;
};

bool passes_strictness_check(std::string_view text) {
  StrictnessCheck check;
  try {
    return Json::sax_parse(text, &check);
  } catch (const std::exception&) {
    return false;
  }
}

// "template" may be missing or null; anything but a string then is an error.
bool read_template(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// A sample as an object {"seconds", "at", "template"?} or an array [seconds, at, template?].
std::optional<Sample> decode_sample(const Json& value) {
  Sample sample;
  const Json* seconds = nullptr;
  const Json* at = nullptr;
  const Json* template_value = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("seconds"); it != value.end()) seconds = &*it;
    if (auto it = value.find("at"); it != value.end()) at = &*it;
    if (auto it = value.find("template"); it != value.end()) template_value = &*it;
  } else if (value.is_array()) {
    if (value.size() > 3) return std::nullopt;
    if (value.size() > 0) seconds = &value[0];
    if (value.size() > 1) at = &value[1];
    if (value.size() > 2) template_value = &value[2];
  } else {
    return std::nullopt;
  }
  if (seconds == nullptr || !seconds->is_number() || at == nullptr || !at->is_string()) return std::nullopt;
  sample.seconds = seconds->get<double>();
  sample.at = at->get<std::string>();
  if (template_value != nullptr && !read_template(*template_value, sample.template_id)) return std::nullopt;
  return sample;
}

std::optional<std::vector<Sample>> decode_samples(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<Sample> samples;
  for (const auto& item : list) {
    auto sample = decode_sample(item);
    if (!sample) return std::nullopt;
    samples.push_back(std::move(*sample));
  }
  return samples;
}

// A history as an object {"sd15_512_samples"?} or an array holding just the sample list.
std::optional<History> decode_history(const Json& value) {
  const Json* list = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("sd15_512_samples"); it != value.end()) list = &*it;
  } else if (value.is_array()) {
    if (value.size() > 1) return std::nullopt;
    if (value.size() == 1) list = &value[0];
  } else {
    return std::nullopt;
  }
  if (list == nullptr) return History{};
  auto samples = decode_samples(*list);
  if (!samples) return std::nullopt;
  return History{.sd15_512_samples = std::move(*samples)};
}

std::string json_string(const std::string& text) { return to_compact(Json(text)); }

}  // namespace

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
  return parse(*text).value_or(History{});
}

std::optional<History> History::parse(std::string_view text) {
  auto value = parse_json(text);  // refuses nesting deeper than the project's limit
  if (!value || !passes_strictness_check(text)) return std::nullopt;
  return decode_history(*value);
}

void History::record(double seconds, std::string at, std::optional<std::string> template_id) {
  if (!(seconds >= kMinSeconds && seconds < kMaxSeconds)) return;  // NaN fails both
  sd15_512_samples.push_back({.seconds = seconds, .at = std::move(at), .template_id = std::move(template_id)});
  if (sd15_512_samples.size() > kMaxHistorySamples) {
    auto excess = static_cast<std::ptrdiff_t>(sd15_512_samples.size() - kMaxHistorySamples);
    sd15_512_samples.erase(sd15_512_samples.begin(), sd15_512_samples.begin() + excess);
  }
}

std::expected<void, HistoryError> History::save(const std::filesystem::path& path) const {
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

std::string History::to_text() const {
  if (sd15_512_samples.empty()) return "{\n  \"sd15_512_samples\": []\n}";
  std::string out = "{\n  \"sd15_512_samples\": [\n";
  for (std::size_t i = 0; i < sd15_512_samples.size(); ++i) {
    const Sample& s = sd15_512_samples[i];
    out += "    {\n";
    out += "      \"seconds\": " + format_f64(s.seconds) + ",\n";
    out += "      \"at\": " + json_string(s.at);
    if (s.template_id) out += ",\n      \"template\": " + json_string(*s.template_id);
    out += "\n    }";
    out += i + 1 < sd15_512_samples.size() ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

std::optional<double> History::median_seconds() const {
  if (sd15_512_samples.empty()) return std::nullopt;
  std::vector<double> seconds;
  seconds.reserve(sd15_512_samples.size());
  for (const auto& s : sd15_512_samples) seconds.push_back(s.seconds);
  std::ranges::sort(seconds);
  std::size_t middle = seconds.size() / 2;
  double median = seconds.size() % 2 == 1 ? seconds[middle] : (seconds[middle - 1] + seconds[middle]) * 0.5;
  return round_to(median, 2);
}

}  // namespace ostrel
