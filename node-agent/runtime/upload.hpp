#pragma once
// The immediate upload of a produced file: both roads offer every artifact to the hub's
// upload target right after making it. A file that gets no URL here is sent again by the
// shard's final upload pass, which reports its own failures; this step never fails.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/http.hpp"
#include "runtime/shard.hpp"

namespace ostrel {

// The URL with every "{sha256}" replaced by the digest.
std::string replace_sha256_placeholder(std::string_view url, std::string_view digest);

// Sends the content to the target's URL (placeholder replaced by sha256) with the target's
// method, "POST" or "PUT" in any ASCII case, as "application/octet-stream" whatever the file
// is, within UPLOAD_TIMEOUT_MS. The URL when the reply is 2xx; nothing on another method
// (nothing is sent then), a transport error or any other status. Nothing is logged or retried
// and no stop flag is read. The arguments are borrowed: await the call at once.
boost::asio::awaitable<std::optional<std::string>> upload_artifact(HttpTransport& http, std::string_view content,
                                                                   std::string_view sha256,
                                                                   const UploadTarget& target);

}  // namespace ostrel
