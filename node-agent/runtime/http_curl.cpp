// The production HttpTransport: one libcurl multi handle driven by a thread of its own, so no
// libcurl call ever runs on the Asio threads. A send hands its request to that thread and
// suspends; the finished exchange is posted back to the awaiting coroutine's executor. All
// transfers share the multi handle's connection pool and DNS cache.

#include <curl/curl.h>

#include <cctype>
#include <climits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/env.hpp"
#include "base/text.hpp"
#include "base/trust_roots.hpp"
#include "runtime/http.hpp"

namespace ostrel {
namespace {

namespace asio = boost::asio;

using Completion = asio::any_completion_handler<void(HttpResult)>;

// Follows the reply heads through the header callback. A failure once the final head is in
// counts as a failure while reading the body, whatever libcurl calls it. Interim heads (1xx,
// and redirects that libcurl follows) do not count: the exchange goes on after them.
class HeadWatch {
 public:
  void see(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      status_ = parse_status(line);
      location_ = false;
      final_head_done_ = false;
    } else if (line == "\r\n" || line == "\n") {
      if (!is_interim()) final_head_done_ = true;
    } else if (starts_with_ignoring_ascii_case(line, "location:")) {
      location_ = true;
    }
  }

  bool final_head_done() const { return final_head_done_; }

 private:
  static int parse_status(std::string_view line) {
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) return 0;
    int status = 0;
    for (char c : line.substr(blank + 1, 3)) {
      if (c < '0' || c > '9') return 0;
      status = status * 10 + (c - '0');
    }
    return status;
  }

  bool is_interim() const {
    bool followed = status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
    return status_ / 100 == 1 || (followed && location_);
  }

  int status_ = 0;
  bool location_ = false;
  bool final_head_done_ = false;
};

struct CurlHeaders {
  curl_slist* list = nullptr;
  ~CurlHeaders() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) return false;
    list = grown;
    return true;
  }
};

// A header that would end the line early could smuggle headers or a second request.
bool is_clean_header(const std::string& name, const std::string& value) {
  // A NUL would cut the text where libcurl reads it; CR and LF would start a header of its own.
  static constexpr std::string_view kLineBreaking("\r\n\0", 3);
  auto clean = [](const std::string& text) { return text.find_first_of(kLineBreaking) == std::string::npos; };
  return !name.empty() && name.find(':') == std::string::npos && clean(name) && clean(value);
}

// libcurl reads 0 as "no limit"; our 0 means the limit is already spent.
long curl_time_limit(std::uint64_t timeout_ms) {
  if (timeout_ms == 0) return 1;
  return timeout_ms > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(timeout_ms);
}

ClientError client_error(CURLcode code, CURL* easy, const char* details) {
  ClientError error;
  error.text = curl_easy_strerror(code);
  if (details[0] != '\0') error.text += std::string(": ") + details;
  // The recorded errno is that of the last failed socket call, which may be an earlier
  // address's refused connect; it explains only a failure at the socket itself.
  bool socket_failure = code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
  long os_errno = 0;
  if (socket_failure && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    // Boost's category has the texts of Windows socket errors as well, which libstdc++ 12 lacks.
    error.cause = boost::system::error_code(static_cast<int>(os_errno), boost::system::system_category());
  }
  error.is_connect = code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST ||
                     code == CURLE_COULDNT_CONNECT || code == CURLE_SSL_CONNECT_ERROR ||
                     code == CURLE_PEER_FAILED_VERIFICATION;
  error.is_timeout = code == CURLE_OPERATION_TIMEDOUT;
  return error;
}

// One exchange from submission to completion. Lives on the transfer thread only.
struct Transfer {
  HttpRequest request;
  Completion done;
  // Keeps the caller's executor from running out of work while the exchange is under way.
  asio::any_completion_executor work;
  CURL* easy = nullptr;
  CurlHeaders headers;
  std::string body;
  HeadWatch head;
  char details[CURL_ERROR_SIZE] = {};

  Transfer(HttpRequest r, Completion d)
      : request(std::move(r)),
        done(std::move(d)),
        work(asio::prefer(asio::get_associated_executor(done), asio::execution::outstanding_work.tracked)) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Hands the result to the awaiting coroutine on its own executor. Called on the transfer
  // thread, which never runs that executor, so the handler is queued there, not run here.
  void complete(HttpResult result) {
    // Once the handler has run, the caller's context may end at once, so nothing here may
    // release the work guard after the hand-over: the guard travels inside the handler and is
    // let go on the caller's own thread, and the hand-over itself uses an untracked copy,
    // whose end touches no context.
    auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
    asio::dispatch(target, [done = std::move(done), result = std::move(result), guard = std::move(work)]() mutable {
      std::move(done)(std::move(result));
    });
  }

  HttpResult result(CURLcode code) {
    if (code != CURLE_OK) {
      ClientError error = client_error(code, easy, details);
      if (head.final_head_done()) return std::unexpected(HttpError::protocol(std::move(error.text)));
      return std::unexpected(HttpError::from_client(error));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{.status = static_cast<std::uint16_t>(status), .body = std::move(body)};
  }
};

// A body is kept whole, so room for the announced length is made once, before the first
// piece, instead of the string doubling (and copying) its way up to it. The announcement is
// the server's word: beyond the cap the string grows as it arrives.
constexpr curl_off_t kMaxBodyReserve = curl_off_t{1} << 30;

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  try {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.body.empty()) {
      curl_off_t announced = -1;
      if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
          announced > 0 && announced <= kMaxBodyReserve) {
        transfer.body.reserve(static_cast<std::size_t>(announced));
      }
    }
    transfer.body.append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // libcurl ends the transfer with a write error
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->head.see(std::string_view(data, size * count));
  return size * count;
}

class CurlClient final : public HttpTransport, public std::enable_shared_from_this<CurlClient> {
 public:
  CurlClient(CURLM* multi, std::string roots_pem) : multi_(multi), roots_pem_(std::move(roots_pem)) {
    thread_ = std::thread([this] { run(); });
  }

  ~CurlClient() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [easy, transfer] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    curl_multi_cleanup(multi_);
  }

  asio::awaitable<HttpResult> send(HttpRequest request) override {
    // The frame holds the client until the exchange is over. The operation is built as a
    // named local: g++ 12 destroys some temporaries of a co_await expression twice.
    auto self = shared_from_this();
    auto initiation = [this](Completion done, HttpRequest request) { submit(std::move(request), std::move(done)); };
    auto exchange = asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
        initiation, asio::use_awaitable, std::move(request));
    co_return co_await std::move(exchange);
  }

 private:
  void submit(HttpRequest request, Completion done) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::make_unique<Transfer>(std::move(request), std::move(done)));
    }
    curl_multi_wakeup(multi_);
  }

  void run() {
    while (true) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        incoming.swap(incoming_);
      }
      for (auto& transfer : incoming) begin(std::move(transfer));
      int running = 0;
      curl_multi_perform(multi_, &running);
      finish_done_transfers();
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void begin(std::unique_ptr<Transfer> transfer) {
    if (auto refused = configure(*transfer)) {
      transfer->complete(std::unexpected(std::move(*refused)));
      return;
    }
    if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
      transfer->complete(std::unexpected(HttpError::protocol("curl_multi_add_handle failed")));
      return;
    }
    CURL* easy = transfer->easy;
    active_.emplace(easy, std::move(transfer));
  }

  void finish_done_transfers() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto found = active_.find(easy);
      if (found == active_.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      active_.erase(found);
      transfer->complete(transfer->result(code));
    }
  }

  // Sets up the easy handle; an error when the request cannot be sent at all.
  std::optional<HttpError> configure(Transfer& transfer) {
    const HttpRequest& request = transfer.request;
    transfer.easy = curl_easy_init();
    if (!transfer.easy) return HttpError::protocol("curl_easy_init failed");
    CURL* easy = transfer.easy;

    for (const auto& [name, value] : request.headers) {
      if (!is_clean_header(name, value)) return HttpError::protocol("invalid header: " + name);
      // "Name;" is libcurl's way to send a header with an empty value.
      if (!transfer.headers.add(value.empty() ? name + ";" : name + ": " + value)) {
        return HttpError::protocol("out of memory");
      }
    }
    // libcurl would add a form content type to every body, and an Expect to large ones.
    if (request.body && !has_header(request.headers, "content-type")) transfer.headers.add("Content-Type:");
    transfer.headers.add("Expect:");

    ProxySettings proxy = proxy_for_url(request.url, [](const char* name) { return env_text(name); });
    // NOCOPY: libcurl reads the client's own copy, which outlives every transfer.
    curl_blob roots{.data = const_cast<char*>(roots_pem_.data()), .len = roots_pem_.size(), .flags = CURL_BLOB_NOCOPY};
    long limit = curl_time_limit(request.timeout_ms);

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, USER_AGENT.data());  // a literal, so terminated
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limit);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limit);  // no shorter connect limit of its own
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // Trust the given roots and nothing else: Debian's libcurl also reads the system's CA
    // file and folder unless both are cleared.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    // Set even when empty, so libcurl never reads the variables its own way.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's head is not the reply's
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.details);
    set_method_and_body(easy, request);
    return std::nullopt;
  }

  static bool has_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& header : headers) {
      if (equals_ignoring_ascii_case(header.first, name)) return true;
    }
    return false;
  }

  static void set_method_and_body(CURL* easy, const HttpRequest& request) {
    if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
      if (request.method != HttpMethod::POST) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(http_method_text(request.method)).c_str());
        // After a 301, 302 or 303 libcurl drops the body but keeps the method named here: an
        // upload would reach the new address as an empty PUT. It goes there whole instead.
        curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
      }
      return;
    }
    switch (request.method) {
      case HttpMethod::GET:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::POST:
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        break;
      case HttpMethod::PUT:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
    }
  }

  CURLM* multi_;
  const std::string roots_pem_;
  std::mutex mutex_;  // guards incoming_ and stopping_
  std::vector<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // the transfer thread's alone
  std::thread thread_;
};

}  // namespace

std::expected<SharedHttpTransport, HttpClientError> http_client_trusting(std::string roots_pem) {
  // Safe to call more than once; libcurl counts the calls.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(HttpClientError{curl_easy_strerror(global)});
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected(HttpClientError{"curl_multi_init failed"});
  return std::make_shared<CurlClient>(multi, std::move(roots_pem));
}

std::expected<SharedHttpTransport, HttpClientError> http_client_new() {
  return http_client_trusting(std::string(builtin_trust_roots_pem()));
}

}  // namespace ostrel
