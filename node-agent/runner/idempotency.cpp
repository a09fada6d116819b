#include "runner/idempotency.hpp"

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace ostrel {

const FieldTable<StoredResult>& StoredResult::fields() {
  static const FieldTable<StoredResult> table{
      "StoredResult",
      field<&StoredResult::key>("key"),
      field<&StoredResult::recorded_at>("recorded_at"),
      field<&StoredResult::result>("result"),
  };
  return table;
}

Decoded<StoredResult> StoredResult::from_json(const Json& value) { return decode_record(value, fields()); }

IdempotencyStore IdempotencyStore::open(const StateFolder& state) { return IdempotencyStore(state.idempotency_dir()); }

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

  // A record names each of its own fields once, the reader keeping the last of repeated keys;
  // other keys, and anything inside the result, may repeat.
  auto value = parse_json(text, UniqueKeys::top_level(StoredResult::fields().keys()));
  if (!value) return std::nullopt;
  auto record = StoredResult::from_json(*value);
  // Two keys whose digests share their first 8 bytes meet in one file; only the exact key counts.
  if (!record || record->key != key) return std::nullopt;
  return std::move(*record);
}

}  // namespace ostrel
