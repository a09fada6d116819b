#include "runner/idempotency.hpp"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "bench/state_home.hpp"

namespace ostrel {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A temporary name no other writer uses: the record's digits, the process id and a counter.
std::filesystem::path temporary_path_for(const std::filesystem::path& record) {
  static std::atomic<std::uint64_t> counter{0};
  auto name = record.stem().string() + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
  return record.parent_path() / name;
}

std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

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

  auto path = path_for(key);
  auto temporary = temporary_path_for(path);
  if (auto written = write_new_file(temporary, to_pretty(record)); !written) {
    std::filesystem::remove(temporary, ec);
    return written;
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(ec);
  }
  return {};
}

std::optional<StoredResult> IdempotencyStore::load(std::string_view key) const {
  std::ifstream in(path_for(key), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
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
