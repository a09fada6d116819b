/*
 * Checks the HTTP layer in two ways: plain value tests cover request building, response decoding,
 * error sorting, URL joining and proxy choice without a network, and fixture tests send real
 * requests to a scripted server on the loopback interface. A fixture test usually scripts the
 * replies first, then sends, and finally compares both the result and what the server recorded. A
 * result holds either a reply, whatever its status, or an error with a kind, and that split is
 * what most network tests pin down. Tests of concurrency spawn coroutines on an io_context of
 * their own, and nothing runs there until its run() is called.
 */
#include "http/http.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/fixtures/http_server.hpp"
#include "tests/fixtures/loopback_client.hpp"
#include "tests/fixtures/run_to_end.hpp"
#include "tests/fixtures/system_texts.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/test_tls.hpp"

namespace ostrel {
namespace {

using testing::HttpServer;
using testing::ScriptedReply;
using testing::ScopedEnv;

// Both spellings are listed because environment names are case-sensitive on POSIX, and the proxy
// choice looks at either one. A variable missing here could still steer the loopback requests of
// the fixture tests.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The machine's own proxy settings must not reach the tests.
class WithoutProxyVariables {
 public:
  WithoutProxyVariables() {
    for (const char* name : kProxyVariables) cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }

 private:
  // Held by pointer so that a growing vector moves only the pointers; each ScopedEnv stays where
  // it was built and lasts as long as this object.
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

TEST(HttpRequest, PostJsonSendsCompactUtf8WithOneHeader) {
  auto request = HttpRequest::post_json("http://h/x", Json{{"prompt", "画一只猫"}, {"n", 1}});
  EXPECT_EQ(request.method, HttpMethod::POST);
  EXPECT_EQ(request.url, "http://h/x");
  EXPECT_EQ(request.headers, (HttpHeaders{{"content-type", "application/json"}}));
  EXPECT_EQ(request.body, std::optional<std::string>(R"({"n":1,"prompt":"画一只猫"})"));
  EXPECT_EQ(request.timeout_ms, 5000u);
}

TEST(HttpRequest, PutBytesKeepsTheBytesAndTheContentType) {
  // The length is given because the data contains a zero byte. Without the 6, the string would end
  // after the four bytes before it, and the test could not show that the rest survives.
  std::string bytes("\x89PNG\0\xff", 6);
  auto request = HttpRequest::put_bytes("http://h/up", "image/png", bytes);
  EXPECT_EQ(request.method, HttpMethod::PUT);
  EXPECT_EQ(request.headers, (HttpHeaders{{"content-type", "image/png"}}));
  EXPECT_EQ(request.body, std::optional<std::string>(bytes));
  // Uploads get 60000 ms where post_json gets 5000 ms; the two defaults are pinned separately.
  EXPECT_EQ(request.timeout_ms, 60000u);
}

TEST(HttpResponse, SuccessIsTheTwoHundreds) {
  // The pairs 199/200 and 299/300 pin both edges of the range.
  const std::map<std::uint16_t, bool> cases = {{199, false}, {200, true},  {204, true},
                                               {299, true},  {300, false}, {404, false}, {500, false}};
  for (auto [status, success] : cases) {
    HttpResponse response{.status = status, .body = ""};
    EXPECT_EQ(response.is_success(), success) << status;
  }
}

TEST(HttpResponse, JsonIsOneValueOrNothing) {
  struct Case {
    const char* body;
    std::optional<Json> expected;
  };
  // Whitespace around the value is accepted, but anything after a complete value is not: {"a": 1}
  // {"b": 2} gives nothing rather than the first object. An empty body also gives nothing, which
  // differs from a JSON null.
  const Case cases[] = {
      {" {\"a\": 1}\n", Json{{"a", 1}}},
      {"[1,2]", Json::array({1, 2})},
      {"\"text\"", Json("text")},
      {"<html></html>", std::nullopt},
      {"{\"a\": 1} {\"b\": 2}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    HttpResponse response{.status = 200, .body = c.body};
    EXPECT_EQ(response.json(), c.expected) << c.body;
  }
}

TEST(HttpResponse, TextReplacesInvalidUtf8) {
  HttpResponse response{.status = 200, .body = "ok \xff\xfe end"};
  // Each invalid byte gets a replacement character of its own (EF BF BD), so the two bad bytes
  // become six; they are not merged into one mark.
  EXPECT_EQ(response.text(), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(HttpError, DisplayAndDebugTexts) {
  EXPECT_EQ(HttpError::connect("Connection refused").message(), "连接失败: Connection refused");
  EXPECT_EQ(HttpError::timeout("t").message(), "请求超时: t");
  EXPECT_EQ(HttpError::protocol("p").message(), "协议错误: p");
  // The debug form quotes the text and escapes quotes inside it, while message() puts the text
  // unescaped after its label.
  EXPECT_EQ(HttpError::connect("a \"b\"").debug(), R"(Connect("a \"b\""))");
  EXPECT_EQ(HttpError::timeout("t").debug(), R"(Timeout("t"))");
  EXPECT_EQ(HttpError::protocol("p").debug(), R"(Protocol("p"))");
}

// A recognised system code decides the kind and supplies the text, ahead of both flags. Otherwise
// the flags decide and the client's own text is kept: the first flag gives Connect, the second
// Timeout, neither gives Protocol.
TEST(HttpError, FromClientPrefersTheOperatingSystemsCause) {
  auto os = [](std::errc kind) { return std::make_error_code(kind); };
  struct Case {
    const char* name;
    ClientError error;
    HttpError expected;
  };
  // Two rows show the order well. A reset with both flags false is still Connect, with the
  // system's words instead of "long text". An address in use with the same flags is not a
  // recognised code, so it ends as Protocol with "long text". Expected texts come from the same
  // code's message(), which keeps the table independent of the platform's wording.
  const Case cases[] = {
      {"refused", {"long text", os(std::errc::connection_refused), true, false},
       HttpError::connect(os(std::errc::connection_refused).message())},
      {"reset while reading", {"long text", os(std::errc::connection_reset), false, false},
       HttpError::connect(os(std::errc::connection_reset).message())},
      {"host unreachable", {"long text", os(std::errc::host_unreachable), true, false},
       HttpError::connect(os(std::errc::host_unreachable).message())},
      {"not connected", {"long text", os(std::errc::not_connected), false, false},
       HttpError::connect(os(std::errc::not_connected).message())},
      {"address not available", {"long text", os(std::errc::address_not_available), true, false},
       HttpError::connect(os(std::errc::address_not_available).message())},
      {"os time-out", {"long text", os(std::errc::timed_out), true, false},
       HttpError::timeout(os(std::errc::timed_out).message())},
      {"network unreachable is passed over", {"long text", os(std::errc::network_unreachable), true, false},
       HttpError::connect("long text")},
      {"address in use is passed over", {"long text", os(std::errc::address_in_use), false, false},
       HttpError::protocol("long text")},
      {"library connect failure", {"could not resolve", {}, true, false}, HttpError::connect("could not resolve")},
      {"library time-out", {"timed out after 300 ms", {}, false, true}, HttpError::timeout("timed out after 300 ms")},
      {"anything else", {"bad URL", {}, false, false}, HttpError::protocol("bad URL")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpError::from_client(c.error), c.expected) << c.name;
  }
}

TEST(ServiceClient, DropsEveryTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8188/", "http://127.0.0.1:8188"},
      {"http://127.0.0.1:8188//", "http://127.0.0.1:8188"},
      {"http://127.0.0.1:8188", "http://127.0.0.1:8188"},
      {"http://h/base/", "http://h/base"},
  };
  // A null transport is enough because nothing is sent; create() and url() have to work without
  // touching it.
  auto transport = std::shared_ptr<HttpTransport>();
  for (auto [base, expected] : cases) {
    auto client = ServiceClient::create(base, transport);
    EXPECT_EQ(client.base, expected) << base;
    EXPECT_EQ(client.url("/prompt"), std::string(expected) + "/prompt") << base;
  }
}

// The search goes from the scheme's own variable to the one for all schemes, lower case before
// upper. The second expected field is the bypass list, which is handed on as it stands and is
// filled even when no proxy was found.
TEST(ProxyForUrl, SchemeFirstThenAllBothCases) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    const char* url;
    Env env;
    ProxySettings expected;
  };
  // In the row "empty value is unset", http_proxy holds a single blank, so the search moves on to
  // HTTP_PROXY. In the last row, "h:80" has no scheme, so HTTP_PROXY is passed over and ALL_PROXY
  // is used.
  const Case cases[] = {
      {"nothing set", "http://h/", {}, {"", ""}},
      {"upper-case HTTP_PROXY", "http://h/", {{"HTTP_PROXY", "http://p:1"}}, {"http://p:1", ""}},
      {"lower case before upper", "http://h/", {{"http_proxy", "http://lower"}, {"HTTP_PROXY", "http://upper"}},
       {"http://lower", ""}},
      {"https uses its own", "https://h/", {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:2"}},
       {"http://s:2", ""}},
      {"http ignores the https one", "http://h/", {{"HTTPS_PROXY", "http://s:2"}}, {"", ""}},
      {"scheme case ignored", "HTTPS://h/", {{"https_proxy", "http://s:2"}}, {"http://s:2", ""}},
      {"all as fallback", "https://h/", {{"ALL_PROXY", "socks5://a:3"}}, {"socks5://a:3", ""}},
      {"lower-case all", "http://h/", {{"all_proxy", "socks5://a:3"}}, {"socks5://a:3", ""}},
      {"scheme beats all", "http://h/", {{"ALL_PROXY", "http://a"}, {"http_proxy", "http://p"}}, {"http://p", ""}},
      {"empty value is unset", "http://h/", {{"http_proxy", " "}, {"HTTP_PROXY", "http://p"}}, {"http://p", ""}},
      {"no proxy passed on", "http://h/", {{"HTTP_PROXY", "http://p"}, {"NO_PROXY", "localhost,127.0.0.1"}},
       {"http://p", "localhost,127.0.0.1"}},
      {"lower-case no proxy first", "http://h/", {{"no_proxy", "a"}, {"NO_PROXY", "b"}}, {"", "a"}},
      {"no scheme: only all", "h:80", {{"HTTP_PROXY", "http://p"}, {"ALL_PROXY", "http://a"}}, {"http://a", ""}},
  };
  for (const auto& c : cases) {
    // Reads the row's own map instead of the process environment, so the rows cannot influence
    // each other. An absent name gives nullopt, which stays distinct from a name set to a blank
    // value.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(proxy_for_url(c.url, lookup), c.expected) << c.name;
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Turns one awaited send into a plain result, so test bodies need no coroutines. Sends in one
  // test share client_ and therefore its kept connections.
  HttpResult send(HttpRequest request) { return testing::run_to_end(client_->send(std::move(request))); }

  static HttpRequest get(std::string url, std::uint64_t timeout_ms = JSON_REQUEST_TIMEOUT_MS) {
    return {.method = HttpMethod::GET, .url = std::move(url), .headers = {}, .body = {}, .timeout_ms = timeout_ms};
  }

  // Declared before the client so that the proxy variables are already cleared when the client is
  // built. Members are destroyed in reverse order, so the client also goes before the server and
  // before the variables are restored.
  WithoutProxyVariables no_proxy_;
  HttpServer server_;
  SharedHttpTransport client_ = http_client_new().value();
};

TEST_F(HttpClientTest, GetCarriesTheUserAgentAndTheHeadersInOrder) {
  server_.reply("GET", "/status", ScriptedReply::json(200, R"({"ok":true})"));
  auto request = get(server_.url("/status?x=1"));
  // X-Second precedes X-First so that a client that sorts headers would fail the order check
  // below. X-Empty checks that a header with an empty value is sent rather than dropped.
  request.headers = {{"X-Second", "2"}, {"X-First", "1"}, {"X-Empty", ""}};

  auto result = send(request);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->json(), Json({{"ok", true}}));

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/status?x=1");
  EXPECT_EQ(seen[0].header("user-agent"), "ostrel-agent/0.0.1");
  EXPECT_EQ(seen[0].header("x-empty"), "");
  EXPECT_FALSE(seen[0].header("content-type"));
  std::vector<std::string> ours;
  for (const auto& [name, value] : seen[0].headers) {
    // The client adds headers of its own, such as the user agent, so only the test's X- names are
    // compared.
    if (name.starts_with("X-")) ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"X-Second", "X-First", "X-Empty"}));
}

TEST_F(HttpClientTest, PostJsonSendsItsBytesAndOneContentType) {
  server_.reply("POST", "/prompt", ScriptedReply::json(200, "{}"));
  auto result = send(HttpRequest::post_json(server_.url("/prompt"), Json{{"text", "你好"}}));
  ASSERT_TRUE(result) << result.error().debug();

  auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.body, "{\"text\":\"你好\"}");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // header() yields a single value and would not reveal a duplicate, so the raw list is counted.
  // Names are lowered first because header names are case-insensitive, and the unsigned char
  // parameter keeps tolower within its valid range.
  int content_types = 0;
  for (const auto& header : seen.headers) {
    std::string name = header.first;
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    content_types += name == "content-type" ? 1 : 0;
  }
  EXPECT_EQ(content_types, 1);
  // An Expect header would ask the server for an interim answer before the body is sent.
  EXPECT_FALSE(seen.header("expect"));
}

TEST_F(HttpClientTest, PutSendsBinaryBytes) {
  server_.reply("PUT", "/upload", ScriptedReply::text(201, ""));
  // The data begins with a zero byte; without the length of 4 the string would be empty and the
  // comparison of bodies would prove nothing.
  std::string bytes("\0\x01\xfe\xff", 4);
  auto result = send(HttpRequest::put_bytes(server_.url("/upload"), "application/octet-stream", bytes));
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->status, 201);
  auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, bytes);
  EXPECT_EQ(seen.header("content-type"), "application/octet-stream");
}

TEST_F(HttpClientTest, ErrorStatusIsStillAReply) {
  server_.reply("GET", "/broken", ScriptedReply::text(500, "<html><body>内部错误</body></html>", "text/html"));
  // The literal is split because \xffb would be read as one over-long hex escape.
  server_.reply("GET", "/bytes", ScriptedReply::text(200, "a\xff" "b"));

  auto broken = send(get(server_.url("/broken")));
  ASSERT_TRUE(broken) << broken.error().debug();
  EXPECT_EQ(broken->status, 500);
  EXPECT_FALSE(broken->is_success());
  EXPECT_FALSE(broken->json());
  EXPECT_EQ(broken->text(), "<html><body>内部错误</body></html>");

  // No reply is scripted for this path; the server answers 404, and that too arrives as a reply
  // rather than an error.
  auto missing = send(get(server_.url("/nowhere")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto bytes = send(get(server_.url("/bytes")));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->text(), "a\xEF\xBF\xBD" "b");
}

TEST_F(HttpClientTest, RefusedPortIsConnectWithTheSystemsText) {
  testing::RefusedPort port;
  auto result = send(get(port.url() + "/"));
  ASSERT_FALSE(result);
  // The whole error is compared, text included, so the system's own wording has to come through
  // from the real connection attempt and not a longer text from the client.
  EXPECT_EQ(result.error(), HttpError::connect(testing::connection_refused_text()));
}

TEST_F(HttpClientTest, SilenceBeforeTheHeadIsTimeout) {
  server_.reply("GET", "/silent", ScriptedReply::with_mode(ScriptedReply::Mode::Silent));
  auto result = send(get(server_.url("/silent"), 300));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::Timeout) << result.error().debug();
}

// The limit is the same 300 ms as in the silent case, but here the head has already arrived, and
// that turns the kind from Timeout into Protocol.
TEST_F(HttpClientTest, StallAfterTheHeadIsProtocol) {
  auto stall = ScriptedReply::text(200, std::string(64, 'x'));
  stall.mode = ScriptedReply::Mode::StallAfterHead;
  server_.reply("GET", "/stall", stall);
  auto result = send(get(server_.url("/stall"), 300));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::Protocol) << result.error().debug();
}

TEST_F(HttpClientTest, ClosedWithoutAnswerIsAnError) {
  server_.reply("GET", "/close", ScriptedReply::with_mode(ScriptedReply::Mode::Close));
  auto result = send(get(server_.url("/close")));
  ASSERT_FALSE(result);
  // Only Timeout is ruled out. A reset would be sorted as Connect and a plain early end may be
  // sorted differently, so the exact kind is left open.
  EXPECT_NE(result.error().kind, HttpError::Kind::Timeout) << result.error().debug();
}

TEST_F(HttpClientTest, UnusableUrlsAreProtocol) {
  // The ftp and file URLs are well formed, yet they must be refused for their scheme; following
  // the file one would read from the local disk instead of the network.
  for (const char* url : {"not a url", "http://", "ftp://127.0.0.1/file", "file:///etc/hostname", ""}) {
    auto result = send(get(url));
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().kind, HttpError::Kind::Protocol) << url << ": " << result.error().debug();
  }
}

TEST_F(HttpClientTest, HeaderThatWouldSplitOrCutTheRequestIsRefused) {
  // Covers a line break in a value, a line break in a name, a zero byte in a value and a colon in
  // a name. The length of 11 keeps the zero byte and the "tail" after it, since "secret" alone is
  // 6 bytes.
  const HttpHeaders cases[] = {
      {{"X-Token", "a\r\nX-Injected: 1"}},
      {{"X-Token\nX-Injected", "1"}},
      {{"X-Token", std::string("secret\0tail", 11)}},
      {{"Bad:Name", "1"}},
  };
  for (const auto& headers : cases) {
    auto request = get(server_.url("/x"));
    request.headers = headers;
    auto result = send(request);
    ASSERT_FALSE(result) << headers.front().first;
    EXPECT_EQ(result.error().kind, HttpError::Kind::Protocol) << headers.front().first;
  }
  // The refusal has to come before anything is sent: an error returned after the request had
  // reached the server would fail here.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTen) {
  server_.reply("GET", "/old", ScriptedReply::redirect(302, "/new"));
  server_.reply("GET", "/new", ScriptedReply::text(200, "moved here"));
  auto moved = send(get(server_.url("/old")));
  ASSERT_TRUE(moved) << moved.error().debug();
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "moved here");

  // /hop/0 → /hop/1 → … : ten redirects arrive at /hop/10; eleven are one too many.
  for (int hop = 0; hop < 11; ++hop) {
    server_.reply("GET", "/hop/" + std::to_string(hop),
                  ScriptedReply::redirect(307, "/hop/" + std::to_string(hop + 1)));
  }
  // Replaces the redirect that the loop has just scripted for /hop/10, since a later reply for the
  // same method and path takes over. The chain therefore ends here after ten redirects.
  server_.reply("GET", "/hop/10", ScriptedReply::text(200, "ten"));
  auto ten = send(get(server_.url("/hop/0")));
  ASSERT_TRUE(ten) << ten.error().debug();
  EXPECT_EQ(ten->body, "ten");

  // Turns /hop/10 back into a redirect, which makes the chain one step longer with no other
  // change.
  server_.reply("GET", "/hop/10", ScriptedReply::redirect(307, "/hop/11"));
  server_.reply("GET", "/hop/11", ScriptedReply::text(200, "eleven"));
  auto eleven = send(get(server_.url("/hop/0")));
  ASSERT_FALSE(eleven);
  // Going past the limit is an error; the last 307 is not handed back as a reply.
  EXPECT_EQ(eleven.error().kind, HttpError::Kind::Protocol) << eleven.error().debug();
}

// Method, body and content type must survive each of these statuses. HTTP clients commonly turn
// some of them, 303 above all, into a GET without a body, which would lose the upload while still
// reporting 200.
TEST_F(HttpClientTest, ARedirectedUploadArrivesWhole) {
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    auto from = "/put/" + std::to_string(status);
    auto to = from + "/moved";
    server_.reply("PUT", from, ScriptedReply::redirect(status, to));
    server_.reply("PUT", to, ScriptedReply::text(200, "stored"));
    // The server's record grows across the loop, so each round is measured against its own start:
    // one request to the old path and one to the new, hence before + 2.
    auto before = server_.requests().size();
    auto stored = send(HttpRequest::put_bytes(server_.url(from), "image/png", "PNGDATA"));
    ASSERT_TRUE(stored) << status << ": " << stored.error().debug();
    EXPECT_EQ(stored->status, 200) << status;
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2) << status;
    const auto& arrived = requests.back();
    EXPECT_EQ(arrived.method, "PUT") << status;
    EXPECT_EQ(arrived.target, to) << status;
    EXPECT_EQ(arrived.body, "PNGDATA") << status;
    EXPECT_EQ(arrived.header("content-type"), "image/png") << status;
  }
}

TEST_F(HttpClientTest, ManySendsAtOnceAllCompleteOnTheCallersThread) {
  // Echoing the target gives each send a different body, so replies handed to the wrong caller
  // would show up.
  server_.route("GET", "/echo", [](const testing::RecordedRequest& request) {
    return ScriptedReply::text(200, request.target);
  });
  constexpr int kSends = 40;
  boost::asio::io_context context;
  std::vector<std::optional<HttpResult>> results(kSends);
  int on_other_threads = 0;
  const auto caller = std::this_thread::get_id();
  // Spawning only queues the coroutines. Since i changes before they run, it is captured by value;
  // the rest is captured by reference and outlives them because run() returns only when their work
  // is done.
  for (int i = 0; i < kSends; ++i) {
    boost::asio::co_spawn(
        context,
        [&, i]() -> boost::asio::awaitable<void> {
          results[i] = co_await client_->send(get(server_.url("/echo?n=" + std::to_string(i))));
          // Checked after the co_await, because that is where a coroutine could have been resumed
          // on a thread of the client.
          if (std::this_thread::get_id() != caller) ++on_other_threads;
        },
        boost::asio::detached);
  }
  context.run();

  EXPECT_EQ(on_other_threads, 0);
  for (int i = 0; i < kSends; ++i) {
    // The first test asks whether the coroutine stored anything, the second whether what it stored
    // is a reply.
    ASSERT_TRUE(results[i] && *results[i]) << "send " << i;
    EXPECT_EQ((*results[i])->body, "/echo?n=" + std::to_string(i));
  }
  EXPECT_EQ(server_.requests().size(), static_cast<std::size_t>(kSends));
}

TEST_F(HttpClientTest, SequentialSendsReuseOneConnection) {
  server_.reply("GET", "/ping", ScriptedReply::text(200, "pong"));
  for (int i = 0; i < 3; ++i) {
    auto result = send(get(server_.url("/ping")));
    ASSERT_TRUE(result) << result.error().debug();
  }
  // connections() is a running total and open_connections() the present number. A total of 1 after
  // three sends means that the second and third reused the first connection.
  EXPECT_EQ(server_.connections(), 1u);
  EXPECT_EQ(server_.open_connections(), 1u) << "kept for the next exchange";
}

// Runs the sends all at once on one io_context of the calling thread.
std::vector<HttpResult> send_all(HttpTransport& client, const std::vector<HttpRequest>& requests) {
  // Each coroutine writes to the slot of its own request, so the results keep the order of the
  // requests whatever order they finish in.
  boost::asio::io_context context;
  std::vector<std::optional<HttpResult>> results(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    boost::asio::co_spawn(
        context,
        [&, i]() -> boost::asio::awaitable<void> {
          auto request = requests[i];
          results[i] = co_await client.send(std::move(request));
        },
        boost::asio::detached);
  }
  context.run();
  std::vector<HttpResult> done;
  // A slot left empty becomes an ordinary error, so callers can report it with their usual checks
  // instead of meeting an empty optional.
  for (auto& result : results) done.push_back(result.value_or(std::unexpected(HttpError::protocol("never ended"))));
  return done;
}

TEST_F(HttpClientTest, ABurstRunsAllAtOnceAndLeavesAtMostTheCapIdle) {
  // The replies wait until every request is in: the burst completes only if it ran all at once.
  constexpr std::size_t kBurst = 200;
  server_.reply("GET", "/complete", ScriptedReply::json(200, "{}"));
  server_.hold_replies_until(kBurst);
  // An idle limit far away, so that only the cap can close connections while the test looks.
  auto client = http_client_new({.idle_connection_limit = std::chrono::hours(1)}).value();
  // The limit is a generous 30000 ms because the earliest requests must wait until the last of the
  // 200 has reached the server.
  std::vector<HttpRequest> requests(kBurst, get(server_.url("/complete"), 30000));

  auto results = send_all(*client, requests);
  for (std::size_t i = 0; i < kBurst; ++i) ASSERT_TRUE(results[i]) << i << ": " << results[i].error().debug();
  // With no reply before the last request is in, no connection can become free for reuse, so 200
  // requests need exactly 200 connections.
  EXPECT_EQ(server_.connections(), kBurst);
  // Closing happens after the sends have ended and the server notices it later, so the count is
  // waited for rather than read once.
  ASSERT_TRUE(server_.wait_for_open_connections(MAX_IDLE_CONNECTIONS, std::chrono::seconds(20)))
      << server_.open_connections() << " still open";
  EXPECT_EQ(server_.open_connections(), static_cast<std::size_t>(MAX_IDLE_CONNECTIONS));
}

TEST_F(HttpClientTest, IdleConnectionsCloseAfterTheIdleLimit) {
  server_.reply("GET", "/ping", ScriptedReply::text(200, "pong"));
  // Holding the replies forces three connections to exist together; otherwise a quick reply could
  // free one for the next request and the count of 3 would not be certain.
  server_.hold_replies_until(3);
  auto client = http_client_new({.idle_connection_limit = std::chrono::milliseconds(100)}).value();
  std::vector<HttpRequest> requests(3, get(server_.url("/ping")));
  for (const auto& result : send_all(*client, requests)) ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(server_.connections(), 3u);

  // The limit only keeps a broken test from hanging.
  ASSERT_TRUE(server_.wait_for_open_connections(0, std::chrono::seconds(20)))
      << server_.open_connections() << " still open";

  // The client goes on working with fresh connections.
  auto again = testing::run_to_end(client->send(get(server_.url("/ping"))));
  ASSERT_TRUE(again) << again.error().debug();
  // Three from the burst plus one new: a closed connection was not picked up again.
  EXPECT_EQ(server_.connections(), 4u);
  // The idle limit has to work for the later connection as well, not just for the first group.
  ASSERT_TRUE(server_.wait_for_open_connections(0, std::chrono::seconds(20)));
}

TEST_F(HttpClientTest, OnlyTheTrustedRootsAreTrusted) {
  testing::TestPki pki = testing::make_test_pki();
  HttpServer secure(pki.server);
  secure.reply("GET", "/secret", ScriptedReply::text(200, "hello over tls"));

  // The built-in roots know nothing of a root made at test time.
  auto refused = send(get(secure.url("/secret")));
  ASSERT_FALSE(refused);
  // A certificate that cannot be verified counts as a failure to connect, because the TLS
  // handshake belongs to setting up the connection.
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Connect) << refused.error().debug();
  // The handshake fails before the request is written, so the server must not have recorded one.
  EXPECT_TRUE(secure.requests().empty());

  // Same server and same URL as before; only the added root differs, so the success below is due
  // to that root.
  auto trusting = http_client_trusting(pki.root_pem).value();
  auto accepted = testing::run_to_end(trusting->send(get(secure.url("/secret"))));
  ASSERT_TRUE(accepted) << accepted.error().debug();
  EXPECT_EQ(accepted->body, "hello over tls");

  // The same root does not vouch for another name.
  auto wrong_name = testing::run_to_end(
      trusting->send(get("https://127.0.0.2:" + std::to_string(secure.port()) + "/secret")));
  EXPECT_FALSE(wrong_name);
}

}  // namespace
}  // namespace ostrel
