/*
 * Checks the hub's HTTP API by sending requests and comparing status, headers and JSON. All but
 * the last test call HubApi::answer() directly through Fixture, which supplies what the API reads
 * and writes: a record of node connections, a print sink and a clock. The frame builders fill that
 * record, and the API works out nodes and balance from it on request. Account pages need a token,
 * so a test first goes through start and then verify, or hands the API a token. The last test puts
 * the same API behind a real port, with HTTP and a WebSocket on separate connections.
 */
#include "tools/dev-hub/hub_api.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.hpp"

namespace ostrel::devhub {
namespace {

using namespace std::chrono_literals;
using testing::HubConnection;
using testing::HubFrame;
using testing::HubHttpReply;
using testing::RecordedRequest;

// Matches the name exactly, case included, and gives the first hit. A missing header is nullopt,
// so a test can tell it from one with an empty value.
std::optional<std::string> header_of(const HubHttpReply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Only for replies that carry JSON; the preflight's empty body is compared as a string instead.
Json body_of(const HubHttpReply& reply) { return parse_json(reply.body).value(); }

HubFrame text_frame(const Json& message) { return {HubFrame::Kind::Text, to_compact(message), std::nullopt}; }

HubFrame hello(const std::string& node_id) {
  return text_frame({{"type", "node.hello"}, {"payload", {{"node_id", node_id}}}});
}

// Carries no node id: a heartbeat belongs to whichever node said hello earlier on the same
// connection.
HubFrame beat(const std::string& state) {
  return text_frame({{"type", "node.heartbeat"}, {"payload", {{"state", state}}}});
}

// The time is in seconds while the price is per hour, so 1800 stands for half a paid hour.
HubFrame result(const std::string& status, double gpu_seconds) {
  return text_frame({{"type", "task.result"}, {"payload", {{"status", status}, {"gpu_seconds", gpu_seconds}}}});
}

// Frames go in the order they arrived. `ended` false means the node is still connected; once it is
// true the node shows as offline.
HubConnection connection(std::vector<HubFrame> frames, bool ended) {
  return {"/ws/node", {}, std::move(frames), ended};
}

// A hub API with a record and a clock the test sets.
struct Fixture {
  // The API's callback reads this again whenever it is called, so a test may change it between two
  // calls and the next reply follows.
  std::vector<HubConnection> record;
  // Stands still unless a test moves it, so expiry needs no waiting.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> printed;
  // The callbacks hold `this`, so a Fixture has to stay where it was built; a copy's API would
  // still read the first one's record and clock.
  HubApi api{{"ostrel://app"},
             [this] { return record; },
             [this](const std::string& line) { printed.push_back(line); },
             [this] { return now; }};

  // An empty token or origin leaves its header out altogether, rather than sending it empty.
  HubHttpReply call(std::string method, std::string target, std::string body = "", std::string token = "",
                    std::string origin = "") {
    RecordedRequest request{std::move(method), std::move(target), {}, std::move(body)};
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    if (!origin.empty()) request.headers.emplace_back("Origin", origin);
    return api.answer(request);
  }

  // Logs in through the code road and gives the token.
  std::string log_in(const std::string& email = "owner@example.com") {
    // The start reply must be a success: at() throws when `dev_code` is missing, which fails the
    // test here rather than at a later 401.
    auto sent = call("POST", "/api/v1/auth/email/start", Json{{"email", email}}.dump());
    auto code = body_of(sent).at("dev_code").get<std::string>();
    auto verified = call("POST", "/api/v1/auth/email/verify", Json{{"email", email}, {"code", code}}.dump());
    return body_of(verified).at("token").get<std::string>();
  }
};

TEST(HubApi, AnswersTheDesktopOriginOnlyWithCors) {
  Fixture hub;
  auto preflight = hub.call("OPTIONS", "/api/v1/host/me", "", "", "ostrel://app");
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(header_of(preflight, "Access-Control-Allow-Origin"), "ostrel://app");
  EXPECT_EQ(header_of(preflight, "Access-Control-Allow-Headers"), "authorization, content-type");
  EXPECT_EQ(header_of(preflight, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");

  auto health = hub.call("GET", "/api/v1/health", "", "", "ostrel://app");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"ok":true})");
  EXPECT_EQ(header_of(health, "Access-Control-Allow-Origin"), "ostrel://app");
  EXPECT_EQ(header_of(health, "Vary"), "Origin");
  EXPECT_EQ(header_of(health, "Access-Control-Allow-Methods"), std::nullopt) << "only the preflight names them";

  // "null" is what browsers send for an opaque origin, and it must not match either. The empty
  // string sends no Origin header at all.
  for (const char* stranger : {"https://evil.example", "null", ""}) {
    auto reply = hub.call("OPTIONS", "/api/v1/wallet", "", "", stranger);
    EXPECT_EQ(header_of(reply, "Access-Control-Allow-Origin"), std::nullopt) << stranger;
  }
}

TEST(HubApi, RefusesWhatItDoesNotServe) {
  Fixture hub;
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
  };
  // A known path with the wrong method is 405, an unknown path 404. The 400 bodies fail at
  // successive stages: no JSON, JSON that is no object, an address without @, and a code for an
  // address that never asked for one.
  const Case cases[] = {
      {"GET", "/api/v1/nothing", "", 404},
      {"POST", "/api/v1/health", "", 405},
      {"GET", "/api/v1/auth/email/start", "", 405},
      {"POST", "/api/v1/auth/email/start", "not json", 400},
      {"POST", "/api/v1/auth/email/start", R"(["owner@example.com"])", 400},
      {"POST", "/api/v1/auth/email/start", R"({"email":"owner.example.com"})", 400},
      {"POST", "/api/v1/auth/email/verify", R"({"email":"owner@example.com","code":"123456"})", 400},
      {"GET", "/api/v1/host/me", "", 401},
      {"GET", "/api/v1/wallet", "", 401},
  };
  for (const auto& c : cases) {
    auto reply = hub.call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_TRUE(body_of(reply).at("detail").is_string()) << c.target << ": the page shows `detail`";
  }
}

TEST(HubApi, LogsInWithTheCodeItHandsBackOnce) {
  Fixture hub;
  // Spaces and capitals are there on purpose: the printed line and the later verify use the
  // trimmed, lower-case address, so both spellings must mean one account.
  auto sent = hub.call("POST", "/api/v1/auth/email/start", R"({"email":" Owner@Example.COM "})");
  ASSERT_EQ(sent.status, 200u);
  Json reply = body_of(sent);
  EXPECT_EQ(reply.at("channel"), "log");
  std::string code = reply.at("dev_code").get<std::string>();
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  ASSERT_EQ(hub.printed.size(), 1u);
  EXPECT_NE(hub.printed[0].find("owner@example.com: " + code), std::string::npos) << hub.printed[0];

  // The code may be any six digits, so the wrong one is picked to differ from it: 111111 if the
  // code is 000000, otherwise 000000. The right code must still work after this refusal.
  std::string wrong = code == "000000" ? "111111" : "000000";
  auto refused =
      hub.call("POST", "/api/v1/auth/email/verify", Json{{"email", "owner@example.com"}, {"code", wrong}}.dump());
  EXPECT_EQ(refused.status, 400u);
  auto verify = Json{{"email", "owner@example.com"}, {"code", code}}.dump();
  auto accepted = hub.call("POST", "/api/v1/auth/email/verify", verify);
  ASSERT_EQ(accepted.status, 200u);
  std::string token = body_of(accepted).at("token").get<std::string>();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(hub.call("POST", "/api/v1/auth/email/verify", verify).status, 400u) << "a code logs in once";

  EXPECT_EQ(hub.call("GET", "/api/v1/host/me", "", token).status, 200u);
  // A longer string that begins with a valid token is refused, so the whole token has to match.
  EXPECT_EQ(hub.call("GET", "/api/v1/host/me", "", token + "x").status, 401u);
  EXPECT_EQ(hub.call("POST", "/api/v1/auth/logout", "", token).status, 200u);
  EXPECT_EQ(hub.call("GET", "/api/v1/host/me", "", token).status, 401u) << "logged out";
  EXPECT_EQ(hub.call("GET", "/api/v1/wallet", "", token).status, 401u);
}

TEST(HubApi, AcceptsAGivenTokenAsThatAccountsUntilLogout) {
  Fixture hub;
  // No login comes before this; the address is given in mixed case and must come back in lower
  // case.
  hub.api.accept_token("dev_stored", "Stored@Example.com");
  auto me = hub.call("GET", "/api/v1/host/me", "", "dev_stored");
  ASSERT_EQ(me.status, 200u);
  EXPECT_EQ(body_of(me).at("email"), "stored@example.com");
  EXPECT_EQ(hub.call("GET", "/api/v1/host/me", "", "dev_storedx").status, 401u);
  EXPECT_EQ(hub.call("POST", "/api/v1/auth/logout", "", "dev_stored").status, 200u);
  EXPECT_EQ(hub.call("GET", "/api/v1/host/me", "", "dev_stored").status, 401u) << "logged out";
}

TEST(HubApi, CodesExpireAfterTenMinutes) {
  Fixture hub;
  auto sent = hub.call("POST", "/api/v1/auth/email/start", R"({"email":"owner@example.com"})");
  auto verify = Json{{"email", "owner@example.com"}, {"code", body_of(sent).at("dev_code")}}.dump();
  // Lands exactly on the limit, so a code is already dead at its full lifetime, not just after it.
  hub.now += HubApi::kCodeLifetime;
  EXPECT_EQ(hub.call("POST", "/api/v1/auth/email/verify", verify).status, 400u);
}

TEST(HubApi, ShowsTheNodesThatSaidHelloAndWhatTheyEarned) {
  Fixture hub;
  std::string token = hub.log_in();
  // Oldest connection first. The node list reads it backwards: dev_00000001 takes "working" from
  // its last heartbeat in the third entry, and dev_00000002, with no heartbeat, is "online". The
  // first entry adds no second node, yet its work still counts: 1800 + 1800 succeeded seconds make
  // one hour, and the failed 900 earn nothing.
  hub.record = {
      connection({hello("dev_00000001"), beat("idle"), result("succeeded", 1800), result("failed", 900)}, true),
      connection({hello("dev_00000002")}, false),
      connection({hello("dev_00000001"), beat("idle"), beat("working"), result("succeeded", 1800)}, false),
      connection({text_frame({{"type", "node.heartbeat"}})}, false),  // no hello: no node
  };
  auto me = hub.call("GET", "/api/v1/host/me", "", token);
  ASSERT_EQ(me.status, 200u);
  EXPECT_EQ(
      body_of(me).at("nodes"),
      Json::parse(R"([{"node_id":"dev_00000001","state":"working"},{"node_id":"dev_00000002","state":"online"}])"))
      << "the most recent connection first, each node once";

  // The end of the connection outweighs its last heartbeat, "working", and the node keeps its
  // place at the front.
  hub.record[2].ended = true;
  EXPECT_EQ(nodes_of(hub.record)[0], (NodeSeen{"dev_00000001", "offline"}));

  auto wallet = hub.call("GET", "/api/v1/wallet", "", token);
  ASSERT_EQ(wallet.status, 200u);
  EXPECT_DOUBLE_EQ(body_of(wallet).at("balance_usd").get<double>(), kPriceUsdPerGpuHour) << "one succeeded GPU hour";

  // The token outlives the record, since logins are kept in the API. Without connections the nodes
  // are an empty array, not a missing key.
  hub.record.clear();
  EXPECT_EQ(body_of(hub.call("GET", "/api/v1/host/me", "", token)).at("nodes"), Json::array());
  EXPECT_EQ(body_of(hub.call("GET", "/api/v1/wallet", "", token)).at("balance_usd"), 0.0);
}

// The hub's one port: the page's HTTP calls on a kept connection, a node's WebSocket beside
// them, and only the node counts as a connection of the record.
TEST(DevHubPort, AnswersHttpAndTakesNodesOnOnePort) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  // The API needs the hub's connections and the hub needs the API's answers, so this pointer
  // closes the circle once both exist. It must be set before the first request, as the callback
  // dereferences it unchecked. It is atomic because the hub answers on another thread while the
  // test blocks in read.
  std::atomic<const testing::FakeHub*> hub_for_api{nullptr};
  // Declared before the hub so that it is destroyed after it: the hub's handler refers to it.
  HubApi api(
      {"ostrel://app"}, [&] { return hub_for_api.load()->connections(); }, [](const std::string&) {});
  testing::FakeHub hub({{testing::HubStep::receive()}}, std::nullopt,
                       {0, [&](const RecordedRequest& request) { return api.answer(request); }});
  hub_for_api = &hub;

  asio::io_context io;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), hub.port());
  beast::tcp_stream page(io);
  page.connect(endpoint);
  // Sends one request and waits for its whole reply before returning, so the calls can share the
  // `page` connection in turn. prepare_payload() sets the length from the body and so has to
  // follow it.
  auto ask = [&](http::verb method, const char* target, std::string body, const std::string& token = "") {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::origin, "ostrel://app");
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
    request.body() = std::move(body);
    request.prepare_payload();
    http::write(page, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(page, buffer, response);
    return response;
  };
  auto health = ask(http::verb::get, "/api/v1/health", "");
  EXPECT_EQ(health.result_int(), 200u);
  EXPECT_EQ(health.body(), R"({"ok":true})");
  EXPECT_EQ(health[http::field::access_control_allow_origin], "ostrel://app");
  auto preflight = ask(http::verb::options, "/api/v1/wallet", "");
  EXPECT_EQ(preflight.result_int(), 204u);
  EXPECT_EQ(preflight.count(http::field::content_length), 0u) << "a 204 has no length";

  beast::websocket::stream<beast::tcp_stream> node(io);
  node.next_layer().connect(endpoint);
  node.handshake("127.0.0.1", "/ws/node");
  node.write(asio::buffer(to_compact(Json{{"type", "node.hello"}, {"payload", {{"node_id", "dev_0123abcd"}}}})));
  // write() returns before the hub has necessarily read the frame; without this wait the node list
  // below could still be empty.
  ASSERT_TRUE(hub.wait_frames(0, 1));

  auto sent = ask(http::verb::post, "/api/v1/auth/email/start", R"({"email":"owner@example.com"})");
  // Wraps the Beast reply in the API's own reply type so body_of() can read it; the headers are
  // not needed and stay empty.
  auto code = body_of({sent.result_int(), {}, sent.body()}).at("dev_code").get<std::string>();
  auto verified =
      ask(http::verb::post, "/api/v1/auth/email/verify", Json{{"email", "owner@example.com"}, {"code", code}}.dump());
  auto token = body_of({verified.result_int(), {}, verified.body()}).at("token").get<std::string>();
  auto nodes = ask(http::verb::get, "/api/v1/host/me", "", token);
  EXPECT_EQ(nodes.body(), R"({"email":"owner@example.com","nodes":[{"node_id":"dev_0123abcd","state":"online"}]})");
  EXPECT_EQ(hub.connections().size(), 1u) << "the page's connection is no node";
}

}  // namespace
}  // namespace ostrel::devhub
