#include "runtime/upload.hpp"

#include "base/text.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kPlaceholder = "{sha256}";

// The target's method as a request method; nothing for anything but POST and PUT.
std::optional<HttpMethod> upload_method(std::string_view method) {
  if (equals_ignoring_ascii_case(method, "POST")) return HttpMethod::POST;
  if (equals_ignoring_ascii_case(method, "PUT")) return HttpMethod::PUT;
  return std::nullopt;
}

}  // namespace

std::string replace_sha256_placeholder(std::string_view url, std::string_view digest) {
  std::string out;
  out.reserve(url.size());
  while (true) {
    auto at = url.find(kPlaceholder);
    out.append(url.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(digest);
    url.remove_prefix(at + kPlaceholder.size());
  }
}

boost::asio::awaitable<std::optional<std::string>> upload_artifact(HttpTransport& http, std::string_view content,
                                                                   std::string_view sha256,
                                                                   const UploadTarget& target) {
  auto method = upload_method(target.method);
  if (!method) co_return std::nullopt;
  std::string url = replace_sha256_placeholder(target.url, sha256);
  // The same request shape as the final pass, but with the target's method and no MIME type.
  HttpRequest request = HttpRequest::put_bytes(url, "application/octet-stream", std::string(content));
  request.method = *method;
  auto reply = co_await http.send(std::move(request));
  if (!reply || !reply->is_success()) co_return std::nullopt;
  co_return url;
}

}  // namespace ostrel
