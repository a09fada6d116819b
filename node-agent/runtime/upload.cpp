/*
 * Sends produced files to the upload target in two ways that share upload_request. The immediate
 * upload takes bytes in memory and folds every failure into an empty result. The final pass
 * streams files from the work folder, one after another, and turns the first failure into a
 * ShardEnd that names the file or the reply. The helpers at the top build those errors, all of
 * kind ArtifactUploadFailed.
 */
#include "runtime/upload.hpp"

#include <expected>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "runtime/file_names.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kPlaceholder = "{sha256}";

// How many characters of a refusing upload reply the final pass quotes.
constexpr std::size_t kRefusalDetailChars = 200;

// The target's method as a request method; nothing for anything but POST and PUT.
std::optional<HttpMethod> upload_method(std::string_view method) {
  if (equals_ignoring_ascii_case(method, "POST")) return HttpMethod::POST;
  if (equals_ignoring_ascii_case(method, "PUT")) return HttpMethod::PUT;
  return std::nullopt;
}

TaskError upload_error(const char* message, std::string detail) {
  return TaskError::create(TaskErrorKind::ArtifactUploadFailed, message).with_detail(std::move(detail));
}

// A changed file and an unreadable one get different messages; the detail carries the path and the
// digests or the system's error.
TaskError unsent_file_error(const std::filesystem::path& path, const HttpFileFault& fault) {
  const char* what = fault.kind == HttpFileFault::Kind::Changed ? "本地产物文件已被改动" : "本地产物文件读不到";
  return upload_error(what, file_fault_detail(path, fault));
}

// A digest as the fault gives it ("sha256 <hex>"), shown as the hex alone; a length stays as it is.
std::string_view shown_digest(std::string_view text) {
  // The prefix is seven characters with its space, so "sha256 ab12" becomes "ab12".
  if (text.starts_with("sha256 ")) text.remove_prefix(7);
  return text;
}

// Why the target did not take the file, or nothing when it did.
std::optional<TaskError> refusal(const HttpResult& reply) {
  // There are three outcomes: no reply gives the transport's message, a 2xx reply gives nothing,
  // and any other status is quoted with the start of its body.
  if (!reply) return upload_error("产物上传失败", reply.error().message());
  if (reply->is_success()) return std::nullopt;
  return upload_error("产物上传被拒绝",
                      fmt::format("HTTP {}: {}", reply->status, first_chars(reply->text(), kRefusalDetailChars)));
}

}  // namespace

std::string replace_sha256_placeholder(std::string_view url, std::string_view digest) {
  std::string out;
  out.reserve(url.size());
  // Each round copies the text up to the next placeholder, adds the digest and drops both from the
  // front. For "a{sha256}b" and "abc" that is "a", then "abc", then "b". The digest itself is
  // never searched again, so the loop ends for any digest. With no placeholder left, substr takes
  // the whole rest.
  while (true) {
    auto at = url.find(kPlaceholder);
    out.append(url.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(digest);
    url.remove_prefix(at + kPlaceholder.size());
  }
}

std::string file_fault_detail(const std::filesystem::path& path, const HttpFileFault& fault) {
  if (fault.kind == HttpFileFault::Kind::Changed) {
    return fmt::format("{}: 期望 {} 实际 {}", path_to_utf8(path), shown_digest(fault.expected),
                       shown_digest(fault.actual));
  }
  // The cause is read only on this branch; a changed file is described by its two digests.
  return fmt::format("{}: {}", path_to_utf8(path), fault.cause.message());
}

HttpRequest upload_request(HttpMethod method, std::string_view target_url, std::string_view sha256,
                           std::string content_type, std::uint64_t timeout_ms) {
  HttpRequest request;
  request.method = method;
  request.url = replace_sha256_placeholder(target_url, sha256);
  request.headers = {{"content-type", std::move(content_type)}};
  request.timeout_ms = timeout_ms;
  return request;
}

boost::asio::awaitable<std::optional<std::string>> upload_artifact(HttpTransport& http, std::string_view content,
                                                                   std::string_view sha256,
                                                                   const UploadTarget& target) {
  auto method = upload_method(target.method);
  if (!method) co_return std::nullopt;
  HttpRequest request = upload_request(*method, target.url, sha256, "application/octet-stream", UPLOAD_TIMEOUT_MS);
  request.body = std::string(content);
  // Copied before the request is moved into send, because the moved-from request can no longer be
  // relied on for its URL.
  std::string url = request.url;
  auto reply = co_await http.send(std::move(request));
  if (!reply || !reply->is_success()) co_return std::nullopt;
  co_return url;
}

boost::asio::awaitable<std::optional<ShardEnd>> final_upload_pass(const ShardContext& shard,
                                                                  const std::vector<Artifact>& artifacts) {
  // Read without a check, so the caller must only come here with a task that has an upload target.
  const auto& target = *shard.task.artifact_upload;
  for (const auto& artifact : artifacts) {
    if (artifact.url) continue;
    // Asked only for artifacts that still need sending: if every one has its URL, the pass ends
    // with nothing even when a stop is set. A transfer under way is not interrupted from here.
    if (shard.stop.should_stop()) co_return ShardStopped{};
    // The name is checked before it is joined to the work folder; a refused one fails the shard
    // before any request is built for it.
    auto name = safe_file_name(artifact.name);
    if (!name) {
      co_return ShardFailed{
          upload_error("本地产物文件读不到", fmt::format("{}: 文件名不安全", debug_quoted(artifact.name)))};
    }
    auto path = shard.config.work_dir / path_from_utf8(*name);
    // The target's method is not consulted: the final pass always puts.
    HttpRequest request = upload_request(HttpMethod::PUT, target.url, artifact.sha256,
                                         artifact.mime.value_or("application/octet-stream"),
                                         shard.limits.final_upload_ms);
    // The recorded digest goes along with the path, so a file whose bytes no longer match comes
    // back as a fault in the reply's error.
    request.file_body = FileBody{path, {}, {}, artifact.sha256};
    auto reply = co_await shard.http->send(std::move(request));
    // Must come before refusal, which would report a fault of the local file as a plain transport
    // failure, without its path and digests.
    if (!reply && reply.error().file) co_return ShardFailed{unsent_file_error(path, *reply.error().file)};
    if (auto error = refusal(reply)) co_return ShardFailed{std::move(*error)};
    // Reported only once the target has accepted the file, with the same 0.99 for each one.
    shard.progress(ShardPhase::Uploading, 0.99f, "已上传 " + artifact.name);
  }
  co_return std::nullopt;
}

}  // namespace ostrel
