#pragma once
// Produced files on their way to the hub's upload target. Both roads offer every artifact
// right after making it (the immediate upload, which never fails the shard); after the road,
// the final pass sends every artifact that got no URL then and reports its own failures. Both
// send the request that upload_request builds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"
#include "runtime/outcome.hpp"
#include "runtime/shard.hpp"
#include "runtime/shard_context.hpp"

namespace ostrel {

// The URL with every "{sha256}" replaced by the digest.
std::string replace_sha256_placeholder(std::string_view url, std::string_view digest);

// The detail of a file that failed a request from disk: "<path>: <system error>" when it could
// not be read, "<path>: 期望 <digest> 实际 <digest>" when its bytes are no longer the verified ones.
std::string file_fault_detail(const std::filesystem::path& path, const HttpFileFault& fault);

// The one shape of an upload: method to the target URL (its placeholder replaced by the
// digest) with that content type and time limit, and no body yet: the caller sets the bytes in
// hand or the file they are read from.
HttpRequest upload_request(HttpMethod method, std::string_view target_url, std::string_view sha256,
                           std::string content_type, std::uint64_t timeout_ms);

// The immediate upload: the content with the target's method, "POST" or "PUT" in any ASCII
// case, as "application/octet-stream" whatever the file is, within UPLOAD_TIMEOUT_MS. The URL
// when the reply is 2xx; nothing on another method (nothing is sent then), a transport error or
// any other status. Nothing is logged or retried and no stop flag is read. The arguments are
// borrowed: await the call at once.
boost::asio::awaitable<std::optional<std::string>> upload_artifact(HttpTransport& http, std::string_view content,
                                                                   std::string_view sha256,
                                                                   const UploadTarget& target);

// The final pass, for a task with an upload target: each artifact without a URL, in order, is
// PUT with its MIME type within the limits' final_upload_ms, its bytes read from the work
// folder as they go out and hashed again (shards share the folder: another shard's file of the
// same name is never sent in this one's place; the last bytes leave only once the digest held). The stop is looked at
// before each; the first failure ends the pass. Nothing when every file went up.
boost::asio::awaitable<std::optional<ShardEnd>> final_upload_pass(const ShardContext& shard,
                                                                  const std::vector<Artifact>& artifacts);

}  // namespace ostrel
