#include "runner/idempotency.hpp"

#include <array>
#include <set>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "bench/state_home.hpp"

namespace ostrel {
namespace {

// A record names each of its own fields once; the JSON reader keeps the last of repeated keys,
// so repetition is looked for in the text. Other keys are skipped, repeated or not.
bool repeats_a_record_field(std::string_view text) {
  static const std::set<std::string, std::less<>> fields = {"key", "recorded_at", "result"};
  std::set<std::string> seen;
  bool repeated = false;
  try {
    Json discarded = Json::parse(text.begin(), text.end(), [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::key && depth == 1) {
        const auto& name = parsed.get_ref<const std::string&>();
        if (fields.contains(name) && !seen.insert(name).second) repeated = true;
      }
      // Only the keys matter: let the reader drop every value instead of building it.
      return depth == 0 && event == Json::parse_event_t::object_start;
    });
    (void)discarded;
  } catch (const Json::exception&) {
    return true;
  }
  return repeated;
}

}  // namespace

Decoded<StoredResult> StoredResult::from_json(const Json& value) {
  static constexpr std::array fields{
      field<&StoredResult::key>("key"),
      field<&StoredResult::recorded_at>("recorded_at"),
      field<&StoredResult::result>("result"),
  };
  return decode_record(value, "StoredResult", fields);
}

IdempotencyStore IdempotencyStore::open() { return IdempotencyStore(state_home() / "idempotency"); }

std::filesystem::path IdempotencyStore::path_for(std::string_view key) const {
  auto digest = sha256(key);
  return dir_ / (to_hex(digest.data(), 8) + ".json");
}

std::expected<void, std::error_code> IdempotencyStore::store(std::string_view key, Json result) const {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected(ec);

  Json record = Json::object();
  record["key"] = std::string(key);
  record["recorded_at"] = now_rfc3339();
  record["result"] = std::move(result);

  return write_file_atomically(path_for(key), to_pretty(record));
}

std::optional<StoredResult> IdempotencyStore::load(std::string_view key) const {
  auto read = read_file_text(path_for(key));
  if (!read) return std::nullopt;
  const std::string& text = *read;
  if (!is_valid_utf8(text)) return std::nullopt;

  auto value = parse_json(text);
  if (!value) return std::nullopt;
  if (value->is_object() && repeats_a_record_field(text)) return std::nullopt;
  auto record = StoredResult::from_json(*value);
  // Two keys whose digests share their first 8 bytes meet in one file; only the exact key counts.
  if (!record || record->key != key) return std::nullopt;
  return std::move(*record);
}

}  // namespace ostrel
