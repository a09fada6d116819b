#pragma once
// The one seam every plain HTTP exchange of the agent goes through: the caller fills an
// HttpRequest, awaits HttpTransport::send on the Asio runtime, and gets the whole reply or an
// HttpError of one of three kinds. The production transport is libcurl (http_client_new).
//
// Large bodies never pass through memory: a request's body can be read from a file as it goes
// out (FileBody), and a successful reply's body written to a file as it arrives (save_to), both
// hashed on the way, so the bytes sent or stored are the bytes whose digest is known.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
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

// A request body of prefix + the file's bytes + suffix (a multipart head and tail around an
// image, or nothing around a produced file), sent with its length as the file had it when the
// exchange began, and read in pieces as it goes out. The file's bytes are hashed as they are
// read; the last of them goes out only after the digest and the length were found to be the
// announced ones, so a server never receives a whole request whose file part is not the file
// that was verified. Otherwise the exchange fails with an HttpFileFault (Changed, or Unreadable
// when the file cannot be opened or read). A redirect or a retry on a fresh connection reads the
// file again from its start, checked the same way.
struct FileBody {
  std::filesystem::path path;
  std::string prefix;
  std::string suffix;
  std::string sha256;  // of the file's bytes alone, 64 hexadecimal digits (either case)

  bool operator==(const FileBody&) const = default;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::GET;
  std::string url;       // absolute, sent unchanged
  HttpHeaders headers;   // sent in list order, besides what the client adds itself
  std::optional<std::string> body;  // bytes; nothing: the request has no body
  std::uint64_t timeout_ms = JSON_REQUEST_TIMEOUT_MS;  // the whole exchange, connect to last byte
  // The body read from a file instead of `body` (a request with both is refused).
  std::optional<FileBody> file_body = std::nullopt;
  // When the final reply is a 2xx, its body is written to this file (created, or emptied) as
  // it arrives and hashed on the way: the reply then has an empty body and carries saved_sha256
  // and saved_size. Any other final status keeps its body in memory as usual, and the file is
  // neither created nor touched. A file that can't be created or written fails the exchange with
  // an HttpFileFault (Unwritable); after any failure the file may hold part of the body.
  std::optional<std::filesystem::path> save_to = std::nullopt;

  // POST of the value's compact JSON text with "content-type: application/json", 5 s.
  static HttpRequest post_json(std::string url, const Json& value);
  // PUT of the bytes with that content type, 60 s.
  static HttpRequest put_bytes(std::string url, std::string content_type, std::string bytes);

  bool operator==(const HttpRequest&) const = default;
};

struct HttpResponse {
  std::uint16_t status = 0;  // whatever it is: a 404 or a 500 is still a reply
  std::string body;          // the whole body, read to its end; empty when it went to save_to
  // When the body went to the request's save_to file: its SHA-256 in 64 lower-case hexadecimal
  // digits, and its length. Otherwise empty and 0.
  std::string saved_sha256 = {};
  std::uint64_t saved_size = 0;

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

// A local file of the exchange failed it, not the network: the request's FileBody or its
// save_to. Retrying the exchange does not help until the file is dealt with.
struct HttpFileFault {
  enum class Kind {
    Unwritable,  // save_to could not be created or written
    Unreadable,  // the FileBody's file could not be opened, sized or read
    Changed,     // the FileBody's file is not the announced one: another length or digest
  };

  Kind kind = Kind::Unreadable;
  std::error_code cause;  // Unwritable, Unreadable: the system's error
  // Changed: what was announced and what was found, as "sha256 <hex>" or "<n> bytes"; a file
  // that grew is found to have "more than <n> bytes".
  std::string expected = {};
  std::string actual = {};

  bool operator==(const HttpFileFault&) const = default;
};

struct HttpError {
  enum class Kind { Connect, Timeout, Protocol };

  Kind kind = Kind::Protocol;
  std::string text;
  // Set when a local file failed the exchange. Such an error is of kind Protocol, and its text
  // names the path: "cannot write <path>: <system error>", "file unreadable: <path>: <system
  // error>", or "file changed: <path>: expected <expected>, actual <actual>".
  std::optional<HttpFileFault> file = std::nullopt;

  static HttpError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static HttpError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static HttpError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  // A Protocol error carrying the fault, with the text above for the path.
  static HttpError file_fault(const std::filesystem::path& path, HttpFileFault fault);

  bool is_file_fault() const { return file.has_value(); }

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

// Connections kept open for reuse once their exchanges are over; each holds about 130 KB of
// libcurl's buffers. A burst to one server (the local LLM's two hundred at once) still runs all
// at once; past the burst only this many stay.
inline constexpr long MAX_IDLE_CONNECTIONS = 8;
// How long the client keeps idle connections once no exchange is under way; after that it closes
// them all, so the memory and sockets of a burst come back.
inline constexpr std::chrono::milliseconds IDLE_CONNECTION_LIMIT{10000};

struct HttpClientOptions {
  std::chrono::milliseconds idle_connection_limit = IDLE_CONNECTION_LIMIT;
};

// The agent's HTTP client: libcurl on a thread of its own, pooled connections (at most
// MAX_IDLE_CONNECTIONS kept idle, none kept past the idle limit), the user agent USER_AGENT, at
// most MAX_REDIRECTS redirects, proxies from the environment, and trust in the built-in roots
// only.
std::expected<SharedHttpTransport, HttpClientError> http_client_new(HttpClientOptions options = {});

// The same client trusting only the given PEM roots instead of the built-in ones: for tests,
// which present certificates of a root made at test time.
std::expected<SharedHttpTransport, HttpClientError> http_client_trusting(std::string roots_pem,
                                                                          HttpClientOptions options = {});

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
