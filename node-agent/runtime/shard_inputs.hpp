#pragma once
// A shard's inputs: each downloaded in the task's order, checked against the digest the hub
// gave and stored in the work folder under a name that cannot lead out of it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"
#include "protocol/task_assign.hpp"
#include "runtime/outcome.hpp"
#include "runtime/shard_context.hpp"
#include "runtime/task_error.hpp"

namespace ostrel {

// An input as stored: its name in the work folder, the digest of the bytes that arrived, and
// the shard's own copy of them. The name is shared with every shard (another one may store other
// bytes under it meanwhile); the copy is this shard's alone, so what it sends on (checked again
// against the digest) is what it verified.
struct VerifiedInput {
  std::string name;            // the hub's name reduced by safe_file_name
  std::string sha256;          // lower-case hex of the stored file
  std::filesystem::path file;  // the shard's own copy, removed when its run ends
};

// The files of a shard's own that its run removes when it ends, whatever the end.
class ShardFiles {
 public:
  void keep(std::filesystem::path file) { files_.push_back(std::move(file)); }
  bool empty() const { return files_.empty(); }
  // Removes every kept file (blocking: run it on the pool); a file already gone is no error.
  void remove_all();

 private:
  std::vector<std::filesystem::path> files_;
};

// GETs the input's URL into `file`, hashing the body as it arrives, and checks the digest
// against the input's sha256 (exactly: a digest in upper case fails), unless that is empty;
// the digest of what arrived when it passes. Transport errors and statuses outside 2xx become
// the usual task errors; a file that can't be written fails with "输入文件写入失败: " and the
// stored name (`shown_as`) with the system's error. On any failure `file` may hold part of the
// body. The arguments are borrowed: await the call at once.
boost::asio::awaitable<std::expected<std::string, TaskError>> download_input(HttpTransport& http,
                                                                             const InputPayload& input,
                                                                             const std::filesystem::path& file,
                                                                             const std::filesystem::path& shown_as,
                                                                             std::uint64_t timeout_ms);

// Every input downloaded, verified and stored, in the task's order, with a progress update
// for each. Each arrives in a file of its own beside its name, which becomes the shard's copy
// (kept in `own`); only once verified does the name point at the same bytes, so no shard ever
// finds a half-arrived or unverified file under it. A name that could lead out of the folder
// fails the shard before anything is fetched; the stop is looked at before each download.
boost::asio::awaitable<Step<std::vector<VerifiedInput>>> fetch_inputs(const ShardContext& shard, ShardFiles& own);

}  // namespace ostrel
