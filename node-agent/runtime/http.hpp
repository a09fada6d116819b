#pragma once
// The one seam every plain HTTP exchange of the agent goes through: the caller fills an
// HttpRequest, awaits HttpTransport::send on the Asio runtime, and gets the whole reply or an
// HttpError of one of three kinds. The production transport is libcurl (http_client_new).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace ostrel {

inline constexpr std::string_view USER_AGENT = "ostrel-agent/0.0.1";
inline constexpr std::uint64_t JSON_REQUEST_TIMEOUT_MS = 5000;
inline constexpr std::uint64_t UPLOAD_TIMEOUT_MS = 60000;
// Redirects followed in a row before the exchange fails.
inline constexpr long MAX_REDIRECTS = 10;

enum class HttpMethod { GET, POST, PUT };

std::string_view http_method_text(HttpMethod method);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  HttpMethod method = HttpMethod::GET;
  std::string url;       // absolute, sent unchanged
  HttpHeaders headers;   // sent in list order, besides what the client adds itself
  std::optional<std::string> body;  // bytes; nothing: the request has no body
  std::uint64_t timeout_ms = JSON_REQUEST_TIMEOUT_MS;  // the whole exchange, connect to last byte

  // POST of the value's compact JSON text with "content-type: application/json", 5 s.
  static HttpRequest post_json(std::string url, const Json& value);
  // PUT of the bytes with that content type, 60 s.
  static HttpRequest put_bytes(std::string url, std::string content_type, std::string bytes);

  bool operator==(const HttpRequest&) const = default;
};

struct HttpResponse {
  std::uint16_t status = 0;  // whatever it is: a 404 or a 500 is still a reply
  std::string body;          // the whole body, read to its end

  bool is_success() const { return status >= 200 && status <= 299; }
  // The body as one JSON text (white space around it allowed), or nothing.
  std::optional<Json> json() const;
  // The body as UTF-8, each invalid sequence replaced by U+FFFD.
  std::string text() const;

  bool operator==(const HttpResponse&) const = default;
};

// What the client library says about a failed exchange, as from_client reads it.
struct ClientError {
  std::string text;        // the library's whole display text
  std::error_code cause;   // the operating system's error underneath, when there is one
  bool is_connect = false;  // the library failed to set up the connection
  bool is_timeout = false;  // the request's time limit ran out
};

struct HttpError {
  enum class Kind { Connect, Timeout, Protocol };

  Kind kind = Kind::Protocol;
  std::string text;

  static HttpError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static HttpError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static HttpError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }

  // An operating-system cause of the connection kinds gives Connect with that cause's own
  // text, a timed-out cause Timeout; otherwise the library's own verdict decides.
  static HttpError from_client(const ClientError& error);

  // "连接失败: …", "请求超时: …" or "协议错误: …".
  std::string message() const;
  // Connect("…"), Timeout("…") or Protocol("…").
  std::string debug() const;

  bool operator==(const HttpError&) const = default;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Runs one exchange. The operation owns the request; it completes on the awaiting
  // coroutine's executor. Any number of sends may be under way at once. An exchange is not
  // cancelled from outside: it ends with its reply or its own time limit.
  virtual boost::asio::awaitable<HttpResult> send(HttpRequest request) = 0;
};

// A shared handle: the probes, the monitor, the agent and the executor hold the same transport.
using SharedHttpTransport = std::shared_ptr<HttpTransport>;

struct HttpClientError {
  std::string text;  // the client library's own words
  const std::string& message() const { return text; }
};

// The agent's HTTP client: libcurl on a thread of its own, pooled connections, the user agent
// USER_AGENT, at most MAX_REDIRECTS redirects, proxies from the environment, and trust in the
// built-in roots only.
std::expected<SharedHttpTransport, HttpClientError> http_client_new();

// The same client trusting only the given PEM roots instead of the built-in ones: for tests,
// which present certificates of a root made at test time.
std::expected<SharedHttpTransport, HttpClientError> http_client_trusting(std::string roots_pem);

// The proxy for one request, from the standard variables.
struct ProxySettings {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass the proxy, as NO_PROXY gives them

  bool operator==(const ProxySettings&) const = default;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The scheme's own variable first (HTTP_PROXY for http, HTTPS_PROXY for https), then
// ALL_PROXY; for each name the lower-case form before the upper-case one; empty values count
// as unset. NO_PROXY is passed on as it is.
ProxySettings proxy_for_url(std::string_view url, const EnvLookup& env);

// The executor's handle on one local server: requests go to base + a path beginning with "/".
struct ServiceClient {
  std::string base;  // without trailing "/"
  SharedHttpTransport transport;

  // Every trailing "/" of the base is dropped; the transport is shared.
  static ServiceClient create(std::string_view base_url, SharedHttpTransport transport);

  std::string url(std::string_view path) const { return base + std::string(path); }
};

}  // namespace ostrel
