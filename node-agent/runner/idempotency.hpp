#pragma once
// The results of finished shards, one record file per idempotency key, so that an assignment
// the hub sends again is answered from here instead of running twice.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "state/state_folder.hpp"

namespace ostrel {

// The content of a record file: {"key", "recorded_at", "result"}, pretty-printed.
struct StoredResult {
  std::string key;
  std::string recorded_at;
  Json result;

  static const FieldTable<StoredResult>& fields();
  static Decoded<StoredResult> from_json(const Json& value);
  bool operator==(const StoredResult&) const = default;
};

class IdempotencyStore {
 public:
  explicit IdempotencyStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The store in the state folder's "idempotency" folder. Touches nothing: the folder is made
  // by the first store.
  static IdempotencyStore open(const StateFolder& state);

  const std::filesystem::path& dir() const { return dir_; }

  // The folder joined with the first 8 bytes of the key's SHA-256 in hex and ".json".
  std::filesystem::path path_for(std::string_view key) const;

  // Writes the record through a temporary file of its own in the same folder and a rename,
  // so a crash or a second store of the same key never leaves half a record.
  std::expected<void, std::error_code> store(std::string_view key, Json result) const;

  // The record stored under exactly this key. Anything unreadable counts as not stored.
  std::optional<StoredResult> load(std::string_view key) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace ostrel
