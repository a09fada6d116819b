// The production HttpTransport: one libcurl multi handle driven by a thread of its own, so no
// libcurl call ever runs on the Asio threads. A send hands its request to that thread and
// suspends; the finished exchange is posted back to the awaiting coroutine's executor. All
// transfers share the multi handle's connection pool and DNS cache.
//
// libcurl closes a cached connection only when it looks for one to reuse, so a burst would keep
// its sockets and buffers for as long as the agent stays quiet. The thread therefore replaces
// the multi handle, closing every connection it holds, once no exchange has run for the idle
// limit; with nothing held it sleeps until the next request wakes it.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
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
#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/trust_roots.hpp"
#include "http/http.hpp"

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
  int status() const { return status_; }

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

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string hex_of(Sha256& hash) {
  Sha256Digest digest = hash.finish();
  return to_hex(digest.data(), digest.size());
}

// A FileBody handed to libcurl piece by piece: the prefix, the file's bytes as they are read,
// the suffix. The read that brings the file's last byte checks the length and the digest before
// it hands that piece over, so a changed file never completes a request; an empty file is
// checked before anything goes out.
class BodyFromFile {
 public:
  static std::expected<BodyFromFile, HttpError> open(const FileBody& body) {
    auto file = FileReader::open(body.path);
    if (!file) return std::unexpected(unreadable(body, file.error()));
    auto size = file->size();
    if (!size) return std::unexpected(unreadable(body, size.error()));
    BodyFromFile source(body, std::move(*file), *size);
    if (auto started = source.start(); !started) return std::unexpected(std::move(started.error()));
    return source;
  }

  std::uint64_t length() const { return body_->prefix.size() + file_size_ + body_->suffix.size(); }

  // Fills up to `room` bytes of the buffer: how many, 0 once the body is all out.
  std::expected<std::size_t, HttpError> read(char* buffer, std::size_t room) {
    const std::uint64_t prefix_end = body_->prefix.size();
    const std::uint64_t file_end = prefix_end + file_size_;
    if (position_ < prefix_end) return copy(body_->prefix, position_, buffer, room);
    if (position_ < file_end) return read_file_part(buffer, std::min<std::uint64_t>(room, file_end - position_));
    if (position_ < length()) return copy(body_->suffix, position_ - file_end, buffer, room);
    return 0;
  }

  // Back to the first byte, for a redirect or a retry; the file is read and checked anew.
  std::expected<void, HttpError> rewind() {
    if (auto back = file_.rewind(); !back) return std::unexpected(unreadable(*body_, back.error()));
    return start();
  }

 private:
  BodyFromFile(const FileBody& body, FileReader file, std::uint64_t size)
      : body_(&body), file_(std::move(file)), file_size_(size) {}

  static HttpError unreadable(const FileBody& body, std::error_code cause) {
    return HttpError::file_fault(body.path, {.kind = HttpFileFault::Kind::Unreadable, .cause = cause});
  }

  HttpError changed(std::string expected, std::string actual) const {
    return HttpError::file_fault(body_->path, {.kind = HttpFileFault::Kind::Changed,
                                               .cause = {},
                                               .expected = std::move(expected),
                                               .actual = std::move(actual)});
  }

  std::expected<void, HttpError> start() {
    position_ = 0;
    file_read_ = 0;
    hash_ = std::make_unique<Sha256>();
    if (file_size_ == 0) return check_file_end();
    return {};
  }

  std::size_t copy(const std::string& part, std::uint64_t offset, char* buffer, std::size_t room) {
    std::size_t count = std::min<std::size_t>(room, part.size() - static_cast<std::size_t>(offset));
    std::copy_n(part.data() + offset, count, buffer);
    position_ += count;
    return count;
  }

  std::expected<std::size_t, HttpError> read_file_part(char* buffer, std::uint64_t room) {
    auto got = file_.read(buffer, static_cast<std::size_t>(room));
    if (!got) return std::unexpected(unreadable(*body_, got.error()));
    if (*got == 0) {
      return std::unexpected(
          changed(fmt::format("{} bytes", file_size_), fmt::format("{} bytes", file_read_)));
    }
    hash_->update(std::string_view(buffer, *got));
    file_read_ += *got;
    if (file_read_ == file_size_) {
      if (auto checked = check_file_end(); !checked) return std::unexpected(std::move(checked.error()));
    }
    position_ += *got;
    return *got;
  }

  // The file ends where it ended at open, and its bytes are the announced ones.
  std::expected<void, HttpError> check_file_end() {
    char beyond = 0;
    auto more = file_.read(&beyond, 1);
    if (!more) return std::unexpected(unreadable(*body_, more.error()));
    if (*more != 0) {
      return std::unexpected(
          changed(fmt::format("{} bytes", file_size_), fmt::format("more than {} bytes", file_size_)));
    }
    std::string actual = hex_of(*hash_);
    std::string expected = ascii_lower(body_->sha256);
    if (actual != expected) return std::unexpected(changed("sha256 " + expected, "sha256 " + actual));
    return {};
  }

  const FileBody* body_;  // the request's, which outlives this
  FileReader file_;
  std::uint64_t file_size_;
  std::uint64_t position_ = 0;   // in the whole body
  std::uint64_t file_read_ = 0;  // of the file's bytes
  std::unique_ptr<Sha256> hash_;  // not movable itself, and this is
};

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
  std::optional<BodyFromFile> source;  // the request's FileBody, once opened
  // The reply's body going to save_to: opened when a 2xx final head is in.
  std::optional<FileWriter> sink;
  std::optional<Sha256> sink_hash;
  std::uint64_t saved = 0;
  // The first failure of a local file: it ends the exchange, and it is the exchange's result.
  std::optional<HttpError> file_error;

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
    // The handler may run, and its caller end its context, before the queueing call has returned
    // here. So the work guard travels inside the handler, and this thread queues through an
    // executor that counts no work: once the handler is queued, nothing here touches the context.
    // (This thread never runs that executor, so the dispatch only queues.)
    asio::any_completion_executor handing_over = asio::prefer(work, asio::execution::outstanding_work.untracked);
    asio::dispatch(handing_over,
                   [done = std::move(done), result = std::move(result), guard = std::move(work)]() mutable {
                     std::move(done)(std::move(result));
                   });
  }

  void fail_file(HttpError error) {
    if (!file_error) file_error = std::move(error);
  }

  HttpError unwritable(std::error_code cause) const {
    return HttpError::file_fault(*request.save_to, {.kind = HttpFileFault::Kind::Unwritable, .cause = cause});
  }

  // Called once the final head is in: a 2xx reply's body goes to save_to from here on.
  bool open_sink() {
    auto file = FileWriter::create(*request.save_to);
    if (!file) {
      fail_file(unwritable(file.error()));
      return false;
    }
    sink.emplace(std::move(*file));
    sink_hash.emplace();
    return true;
  }

  bool takes_body_to_file() const { return request.save_to && head.status() / 100 == 2; }

  HttpResult result(CURLcode code) {
    if (file_error) return std::unexpected(std::move(*file_error));
    if (code != CURLE_OK) {
      ClientError error = client_error(code, easy, details);
      if (head.final_head_done()) return std::unexpected(HttpError::protocol(std::move(error.text)));
      return std::unexpected(HttpError::from_client(error));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse response{.status = static_cast<std::uint16_t>(status), .body = std::move(body)};
    if (request.save_to && response.is_success()) {
      // A reply without a body never reached the body callback, but it still makes its file.
      if (!sink && !open_sink()) return std::unexpected(std::move(*file_error));
      if (auto closed = sink->close(); !closed) return std::unexpected(unwritable(closed.error()));
      response.saved_sha256 = hex_of(*sink_hash);
      response.saved_size = saved;
    }
    return response;
  }
};

// A body kept in memory is kept whole, so room for the announced length is made once, before
// the first piece, instead of the string doubling (and copying) its way up to it. The
// announcement is the server's word: beyond the cap the string grows as it arrives. A request
// that saves to a file reserves nothing: its body in memory is only an error reply's.
constexpr curl_off_t kMaxBodyReserve = curl_off_t{1} << 30;

// libcurl's receive buffer for a body that goes to a file: fewer, larger writes than its 16 KiB.
constexpr long kFileBodyBufferSize = 256 * 1024;

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  try {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view piece(data, size * count);
    if (transfer.sink) {
      if (auto written = transfer.sink->write(piece); !written) {
        transfer.fail_file(transfer.unwritable(written.error()));
        return 0;
      }
      transfer.sink_hash->update(piece);
      transfer.saved += piece.size();
      return piece.size();
    }
    if (transfer.body.empty() && !transfer.request.save_to) {
      curl_off_t announced = -1;
      if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
          announced > 0 && announced <= kMaxBodyReserve) {
        transfer.body.reserve(static_cast<std::size_t>(announced));
      }
    }
    transfer.body.append(piece);
    return piece.size();
  } catch (...) {
    return 0;  // libcurl ends the transfer with a write error
  }
}

std::size_t on_body_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto got = transfer.source->read(buffer, size * count);
  if (!got) {
    transfer.fail_file(std::move(got.error()));
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int on_body_seek(void* user, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<Transfer*>(user);
  // libcurl only ever goes back to the start (a redirect, or a retry on a fresh connection).
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  auto back = transfer.source->rewind();
  if (!back) {
    transfer.fail_file(std::move(back.error()));
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.head.see(std::string_view(data, size * count));
  if (transfer.head.final_head_done() && !transfer.sink && transfer.takes_body_to_file()) {
    if (!transfer.open_sink()) return 0;  // libcurl ends the transfer with a write error
  }
  return size * count;
}

// A multi handle as every one of the client's is set up.
CURLM* new_multi() {
  CURLM* multi = curl_multi_init();
  if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, MAX_IDLE_CONNECTIONS);
  return multi;
}

class CurlClient final : public HttpTransport, public std::enable_shared_from_this<CurlClient> {
 public:
  CurlClient(CURLM* multi, std::string roots_pem, HttpClientOptions options)
      : multi_(multi), roots_pem_(std::move(roots_pem)), options_(options) {
    thread_ = std::thread([this] { run(); });
  }

  ~CurlClient() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      curl_multi_wakeup(multi_);
    }
    thread_.join();
    for (auto& [easy, transfer] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    curl_multi_cleanup(multi_);
  }

  asio::awaitable<HttpResult> send(HttpRequest request) override {
    // The frame holds the client until the exchange is over.
    auto self = shared_from_this();
    auto initiation = [this](Completion done, HttpRequest request) { submit(std::move(request), std::move(done)); };
    auto exchange = asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
        initiation, asio::use_awaitable, std::move(request));
    co_return co_await std::move(exchange);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The longest sleep of curl_multi_poll while exchanges run; libcurl's own timers wake it
  // sooner when they are due.
  static constexpr int kBusyPollMs = 1000;

  void submit(HttpRequest request, Completion done) {
    // The wake-up goes out under the lock: the transfer thread replaces the multi handle only
    // while holding it.
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::make_unique<Transfer>(std::move(request), std::move(done)));
    curl_multi_wakeup(multi_);
  }

  void run() {
    // Whether the multi handle may hold a connection: it may once any exchange has run on it.
    bool may_hold_connections = false;
    Clock::time_point last_busy = Clock::now();
    while (true) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        incoming.swap(incoming_);
      }
      for (auto& transfer : incoming) begin(std::move(transfer));
      bool busy = !active_.empty();
      may_hold_connections = may_hold_connections || busy;
      int running = 0;
      curl_multi_perform(multi_, &running);
      finish_done_transfers();
      if (busy) last_busy = Clock::now();

      int wait_ms = INT_MAX;  // nothing runs and nothing is held: until a request wakes it
      if (!active_.empty()) {
        wait_ms = kBusyPollMs;
      } else if (may_hold_connections) {
        auto left = last_busy + options_.idle_connection_limit - Clock::now();
        if (left <= Clock::duration::zero()) {
          replace_multi();
          may_hold_connections = false;
          continue;
        }
        auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        wait_ms = static_cast<int>(std::min<decltype(left_ms)>(left_ms, INT_MAX));
      }
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  // A fresh multi handle in place of the idle one, whose cleanup closes every connection it
  // kept. Only with no exchange under way. When no new handle can be made, the old one stays
  // with its connections, and the next idle spell tries again.
  void replace_multi() {
    CURLM* fresh = new_multi();
    if (!fresh) return;
    std::lock_guard lock(mutex_);
    curl_multi_cleanup(std::exchange(multi_, fresh));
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
    if (request.file_body) {
      if (request.body) return HttpError::protocol("a request has a body or a file body, not both");
      if (!is_sha256_hex(request.file_body->sha256)) {
        return HttpError::protocol("file body digest is not 64 hexadecimal digits: " + request.file_body->sha256);
      }
      auto source = BodyFromFile::open(*request.file_body);
      if (!source) return std::move(source.error());
      transfer.source.emplace(std::move(*source));
    }
    // libcurl would add a form content type to every body, and an Expect to large ones.
    bool has_body = request.body || request.file_body;
    if (has_body && !has_header(request.headers, "content-type")) transfer.headers.add("Content-Type:");
    transfer.headers.add("Expect:");

    ProxySettings proxy = proxy_for_url(request.url, [](const char* name) { return env_text(name); });
    // NOCOPY: libcurl reads the client's own copy, which outlives every transfer.
    curl_blob roots{.data = const_cast<char*>(roots_pem_.data()), .len = roots_pem_.size(), .flags = CURL_BLOB_NOCOPY};
    long limit = curl_time_limit(request.timeout_ms);
    // A connection idle for longer than the client keeps idle ones is not reused either; libcurl
    // counts this age in whole seconds.
    auto idle_seconds = std::chrono::ceil<std::chrono::seconds>(options_.idle_connection_limit).count();
    long max_age = static_cast<long>(std::clamp<decltype(idle_seconds)>(idle_seconds, 1, LONG_MAX));

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, USER_AGENT.data());  // a literal, so terminated
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limit);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limit);  // no shorter connect limit of its own
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, max_age);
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
    if (request.save_to) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kFileBodyBufferSize);
    if (transfer.source) {
      set_method_and_file_body(transfer);
    } else {
      set_method_and_body(easy, request);
    }
    return std::nullopt;
  }

  static bool has_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& header : headers) {
      if (equals_ignoring_ascii_case(header.first, name)) return true;
    }
    return false;
  }

  // A method other than POST that carries a body is a POST renamed.
  static void name_method_of_body(CURL* easy, HttpMethod method) {
    if (method == HttpMethod::POST) return;
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(http_method_text(method)).c_str());
    // After a 301, 302 or 303 libcurl drops the body but keeps the method named here: an
    // upload would reach the new address as an empty PUT. It goes there whole instead.
    curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }

  // The body comes from the read callback, its length known up front; the seek callback takes
  // it back to its start when libcurl sends it again.
  static void set_method_and_file_body(Transfer& transfer) {
    CURL* easy = transfer.easy;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.source->length()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_body_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &on_body_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
    name_method_of_body(easy, transfer.request.method);
  }

  static void set_method_and_body(CURL* easy, const HttpRequest& request) {
    if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
      name_method_of_body(easy, request.method);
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

  CURLM* multi_;  // replaced by the transfer thread under mutex_, read by others only under it
  const std::string roots_pem_;
  const HttpClientOptions options_;
  std::mutex mutex_;  // guards incoming_, stopping_ and the replacing of multi_
  std::vector<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // the transfer thread's alone
  std::thread thread_;
};

}  // namespace

std::expected<SharedHttpTransport, HttpClientError> http_client_trusting(std::string roots_pem,
                                                                          HttpClientOptions options) {
  // Safe to call more than once; libcurl counts the calls.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(HttpClientError{curl_easy_strerror(global)});
  CURLM* multi = new_multi();
  if (!multi) return std::unexpected(HttpClientError{"curl_multi_init failed"});
  return std::make_shared<CurlClient>(multi, std::move(roots_pem), options);
}

std::expected<SharedHttpTransport, HttpClientError> http_client_new(HttpClientOptions options) {
  return http_client_trusting(std::string(builtin_trust_roots_pem()), options);
}

}  // namespace ostrel
