/*
 * Holds the parts of the HTTP layer that need no network: building requests, reading replies,
 * sorting failures into the three error kinds and choosing a proxy. A transport passes its
 * library's failure to from_client and a local file's failure to file_fault; both return an
 * HttpError that message() and debug() render. proxy_for_url takes the environment as a function,
 * so it can be run with made-up variables.
 */
#include "http/http.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"

namespace ostrel {
namespace {

// The first of the names whose value is set and not blank.
std::string first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  // List order is priority; a blank value doesn't end the search, so an empty http_proxy still
  // lets HTTP_PROXY count.
  for (const char* name : names) {
    if (auto value = env(name)) {
      std::string_view text = trim(*value);
      // The trimmed view points into value, which ends with this block, so the text is copied out.
      if (!text.empty()) return std::string(text);
    }
  }
  return {};
}

bool is_connection_cause(const std::error_code& cause) {
  static constexpr std::array kinds = {
      std::errc::connection_refused, std::errc::connection_reset,  std::errc::host_unreachable,
      std::errc::connection_aborted, std::errc::not_connected,     std::errc::address_not_available,
  };
  // Comparing an error_code with std::errc goes through the code's category, so a system's own
  // number matches its portable kind.
  return std::ranges::any_of(kinds, [&](std::errc kind) { return cause == kind; });
}

}  // namespace

std::string_view http_method_text(HttpMethod method) {
  switch (method) {
    case HttpMethod::GET: return "GET";
    case HttpMethod::POST: return "POST";
    case HttpMethod::PUT: return "PUT";
  }
  return "GET";
}

HttpRequest HttpRequest::post_json(std::string url, const Json& value) {
  return {.method = HttpMethod::POST,
          .url = std::move(url),
          .headers = {{"content-type", "application/json"}},
          .body = to_compact(value),
          .timeout_ms = JSON_REQUEST_TIMEOUT_MS};
}

HttpRequest HttpRequest::put_bytes(std::string url, std::string content_type, std::string bytes) {
  return {.method = HttpMethod::PUT,
          .url = std::move(url),
          .headers = {{"content-type", std::move(content_type)}},
          .body = std::move(bytes),
          .timeout_ms = UPLOAD_TIMEOUT_MS};
}

std::optional<Json> HttpResponse::json() const {
  auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string HttpResponse::text() const { return repair_utf8(body); }

// The system's cause is tried before the library's flags: a timed-out cause gives Timeout even
// when is_connect is set. A cause of another sort, such as permission denied, falls through to the
// flags, where connect comes before timeout.
HttpError HttpError::from_client(const ClientError& error) {
  // The operating system's own words beat the library's longer sentence around them.
  if (error.cause) {
    if (is_connection_cause(error.cause)) return connect(error.cause.message());
    if (error.cause == std::errc::timed_out) return timeout(error.cause.message());
  }
  if (error.is_connect) return connect(error.text);
  if (error.is_timeout) return timeout(error.text);
  return protocol(error.text);
}

HttpError HttpError::file_fault(const std::filesystem::path& path, HttpFileFault fault) {
  std::string where = path_to_utf8(path);
  std::string text;
  switch (fault.kind) {
    case HttpFileFault::Kind::Unwritable:
      text = fmt::format("cannot write {}: {}", where, fault.cause.message());
      break;
    case HttpFileFault::Kind::Unreadable:
      text = fmt::format("file unreadable: {}: {}", where, fault.cause.message());
      break;
    case HttpFileFault::Kind::Changed:
      text = fmt::format("file changed: {}: expected {}, actual {}", where, fault.expected, fault.actual);
      break;
  }
  // The text is finished before the fault is moved into the error, since it reads the fault's
  // fields.
  return {.kind = Kind::Protocol, .text = std::move(text), .file = std::move(fault)};
}

// The kind alone picks the prefix, so a file fault reads as a protocol error, with the path in its
// text.
std::string HttpError::message() const {
  switch (kind) {
    case Kind::Connect: return fmt::format("连接失败: {}", text);
    case Kind::Timeout: return fmt::format("请求超时: {}", text);
    case Kind::Protocol: return fmt::format("协议错误: {}", text);
  }
  return text;
}

std::string HttpError::debug() const {
  switch (kind) {
    case Kind::Connect: return "Connect(" + debug_quoted(text) + ")";
    case Kind::Timeout: return "Timeout(" + debug_quoted(text) + ")";
    case Kind::Protocol: return "Protocol(" + debug_quoted(text) + ")";
  }
  return debug_quoted(text);
}

ProxySettings proxy_for_url(std::string_view url, const EnvLookup& env) {
  auto scheme_end = url.find("://");
  std::string scheme = scheme_end == std::string_view::npos ? "" : ascii_lower(url.substr(0, scheme_end));
  ProxySettings settings;
  if (scheme == "http") settings.proxy = first_set(env, {"http_proxy", "HTTP_PROXY"});
  if (scheme == "https") settings.proxy = first_set(env, {"https_proxy", "HTTPS_PROXY"});
  if (settings.proxy.empty()) settings.proxy = first_set(env, {"all_proxy", "ALL_PROXY"});
  settings.no_proxy = first_set(env, {"no_proxy", "NO_PROXY"});
  return settings;
}

ServiceClient ServiceClient::create(std::string_view base_url, SharedHttpTransport transport) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return {std::string(base_url), std::move(transport)};
}

}  // namespace ostrel
