/*
 * Answers HTTP requests from two sources: login state held in memory and the hub's record of node
 * connections, fetched anew by each handler that needs it. answer() adds the CORS headers around
 * route(), which picks a handler by path and method. A login takes two calls in order: start
 * stores a code under the normalized e-mail, verify trades it for a bearer token, and account_of()
 * then resolves that token for the account handlers. Node states and the balance are computed from
 * the recorded frames on each request.
 */
#include "tools/dev-hub/hub_api.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"

namespace ostrel::devhub {

using testing::HubConnection;
using testing::HubHttpReply;
using testing::RecordedRequest;

namespace {

// Gives nothing for a frame that is not text, does not parse or is not an object, so callers skip
// such frames instead of failing.
std::optional<Json> message_of(const testing::HubFrame& frame) {
  if (frame.kind != testing::HubFrame::Kind::Text) return std::nullopt;
  auto value = parse_json(frame.data);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

// A missing key, a value that is not a string and a non-object all read as the empty string, so
// callers need only one check.
std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Needs an object, as message_of() yields. The fallback is static because a reference is returned;
// the other result points into the message, which must outlive it.
const Json& payload_of(const Json& message) {
  static const Json none = Json::object();
  auto found = message.find("payload");
  return found == message.end() ? none : *found;
}

HubHttpReply json_reply(unsigned status, const Json& body) {
  return {status, {{"Content-Type", "application/json; charset=utf-8"}}, to_compact(body)};
}

HubHttpReply refusal(unsigned status, std::string detail) {
  return json_reply(status, {{"detail", std::move(detail)}});
}

// The request's body as a JSON object, or nothing.
std::optional<Json> body_object(const RecordedRequest& request) {
  auto body = parse_json(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  return *body;
}

// Start and verify both key codes_ with this form, so " A@B " and "a@b" are the same account.
std::string email_in(const Json& body) { return ascii_lower(trim(text_at(body, "email"))); }

}  // namespace

// Walks the connections from newest to oldest, so a node that reconnected is described by its
// latest connection and its older ones are skipped. A connection counts only if its first frame is
// a hello with a node_id.
std::vector<NodeSeen> nodes_of(const std::vector<HubConnection>& record) {
  std::vector<NodeSeen> nodes;
  std::set<std::string> listed;
  for (auto connection = record.rbegin(); connection != record.rend(); ++connection) {
    // front() below needs at least one frame.
    if (connection->frames.empty()) continue;
    auto hello = message_of(connection->frames.front());
    if (!hello || text_at(*hello, "type") != "node.hello") continue;
    std::string node_id = text_at(payload_of(*hello), "node_id");
    if (node_id.empty() || !listed.insert(node_id).second) continue;
    // A connected node stays "online" until a heartbeat names a state.
    std::string state = connection->ended ? "offline" : "online";
    if (!connection->ended) {
      for (auto frame = connection->frames.rbegin(); frame != connection->frames.rend(); ++frame) {
        auto message = message_of(*frame);
        if (!message || text_at(*message, "type") != "node.heartbeat") continue;
        if (auto beat_state = text_at(payload_of(*message), "state"); !beat_state.empty()) state = beat_state;
        // Only the latest heartbeat counts, even when it carries no state.
        break;
      }
    }
    nodes.push_back({std::move(node_id), std::move(state)});
  }
  return nodes;
}

// Sums gpu_seconds over the succeeded results of all connections, ended ones included. Results of
// 1800 and 900 seconds give 2700 / 3600 * 0.5 = 0.375 USD.
double earnings_of(const std::vector<HubConnection>& record) {
  double gpu_seconds = 0;
  for (const auto& connection : record) {
    for (const auto& frame : connection.frames) {
      auto message = message_of(frame);
      if (!message || text_at(*message, "type") != "task.result") continue;
      const Json& result = payload_of(*message);
      if (text_at(result, "status") != "succeeded") continue;
      auto seconds = result.find("gpu_seconds");
      if (seconds != result.end() && seconds->is_number()) gpu_seconds += seconds->get<double>();
    }
  }
  return gpu_seconds / 3600.0 * kPriceUsdPerGpuHour;
}

HubApi::HubApi(std::vector<std::string> allowed_origins, std::function<std::vector<HubConnection>()> record,
               std::function<void(const std::string&)> print, Clock clock)
    : allowed_origins_(std::move(allowed_origins)),
      record_(std::move(record)),
      print_(std::move(print)),
      clock_(std::move(clock)) {}

HubHttpReply HubApi::answer(const RecordedRequest& request) {
  bool preflight = request.method == "OPTIONS";
  // A preflight is answered for whatever path it names, without reaching a handler.
  HubHttpReply reply = preflight ? HubHttpReply{204, {}, {}} : route(request);
  auto origin = request.header("origin");
  // The match is exact, on the whole origin string. Refusals pass through here too, so an allowed
  // page can read their status and detail.
  if (origin && std::ranges::find(allowed_origins_, *origin) != allowed_origins_.end()) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    // The reply differs by origin, so a cache must not reuse one origin's reply for another.
    reply.headers.emplace_back("Vary", "Origin");
    if (preflight) {
      reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      reply.headers.emplace_back("Access-Control-Allow-Headers", "authorization, content-type");
      reply.headers.emplace_back("Access-Control-Max-Age", "600");
    }
  }
  return reply;
}

HubHttpReply HubApi::route(const RecordedRequest& request) {
  struct Route {
    const char* path;
    const char* method;
    HubHttpReply (HubApi::*handle)(const RecordedRequest&);
  };
  static constexpr Route kRoutes[] = {
      {"/api/v1/auth/email/start", "POST", &HubApi::start_login},
      {"/api/v1/auth/email/verify", "POST", &HubApi::verify_login},
      {"/api/v1/auth/logout", "POST", &HubApi::logout},
      {"/api/v1/host/me", "GET", &HubApi::host_me},
      {"/api/v1/wallet", "GET", &HubApi::wallet},
  };
  std::string path = request.path();
  if (path == "/api/v1/health") {
    if (request.method != "GET") return refusal(405, "只接受 GET");
    return json_reply(200, {{"ok", true}});
  }
  for (const auto& route : kRoutes) {
    // The path is compared before the method, so a known path with the wrong method gets 405 and
    // only an unknown path gets 404.
    if (path != route.path) continue;
    if (request.method != route.method) return refusal(405, std::string("只接受 ") + route.method);
    return (this->*route.handle)(request);
  }
  return refusal(404, "没有这个接口：" + path);
}

HubHttpReply HubApi::start_login(const RecordedRequest& request) {
  auto body = body_object(request);
  if (!body) return refusal(400, "请求体不是 JSON 对象");
  std::string email = email_in(*body);
  if (email.find('@') == std::string::npos) return refusal(400, "邮箱格式不对");
  std::string code = random_digits(6);
  // A new request replaces the account's earlier code, which stops working at once.
  codes_[email] = {code, clock_() + kCodeLifetime};
  print_("login code for " + email + ": " + code + " (no mail is sent; the page fills it in)");
  // "log": the code went to this hub's log, not into a mail.
  return json_reply(200, {{"channel", "log"}, {"dev_code", code}});
}

HubHttpReply HubApi::verify_login(const RecordedRequest& request) {
  auto body = body_object(request);
  if (!body) return refusal(400, "请求体不是 JSON 对象");
  std::string email = email_in(*body);
  std::string code = text_at(*body, "code");
  auto pending = codes_.find(email);
  // The end check must come first, since the other two read the entry. A code is already refused
  // at the very instant it expires.
  if (pending == codes_.end() || pending->second.code != code || clock_() >= pending->second.expires) {
    return refusal(400, "验证码错误或已过期");
  }
  codes_.erase(pending);  // a code logs in once
  std::string token = "dev_" + random_hex(32);
  tokens_[token] = email;
  print_(email + " logged in");
  return json_reply(200, {{"token", token}});
}

// Normalizes the e-mail as email_in() does, so the account reads the same as after a login with a
// code.
void HubApi::accept_token(std::string token, std::string email) {
  tokens_[std::move(token)] = ascii_lower(trim(email));
}

// Replies 200 with or without a known token, so logging out twice is no error.
HubHttpReply HubApi::logout(const RecordedRequest& request) {
  if (const std::string* email = account_of(request)) {
    // Printed before the erase, because email points into the tokens_ entry that the erase
    // destroys. The header is known to be present and to start with the scheme, as account_of()
    // found the token.
    print_(*email + " logged out");
    auto header = request.header("authorization");
    tokens_.erase(header->substr(std::string_view("Bearer ").size()));
  }
  return json_reply(200, {{"ok", true}});
}

HubHttpReply HubApi::host_me(const RecordedRequest& request) {
  const std::string* email = account_of(request);
  if (!email) return refusal(401, "未登录或登录已过期");
  Json nodes = Json::array();
  for (const auto& node : nodes_of(record_())) nodes.push_back({{"node_id", node.node_id}, {"state", node.state}});
  return json_reply(200, {{"email", *email}, {"nodes", std::move(nodes)}});
}

HubHttpReply HubApi::wallet(const RecordedRequest& request) {
  if (!account_of(request)) return refusal(401, "未登录或登录已过期");
  return json_reply(200, {{"balance_usd", earnings_of(record_())}});
}

// The pointer refers to the entry in tokens_ and holds until that entry is erased; adding other
// tokens does not move it. The scheme is matched with its exact case and one space.
const std::string* HubApi::account_of(const RecordedRequest& request) const {
  auto header = request.header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!header || !header->starts_with(kScheme)) return nullptr;
  auto found = tokens_.find(header->substr(kScheme.size()));
  return found == tokens_.end() ? nullptr : &found->second;
}

// Built as text, digit by digit, so leading zeros are kept and the code has exactly count
// characters, as in "004217".
std::string HubApi::random_digits(std::size_t count) {
  std::uniform_int_distribution<int> digit(0, 9);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + digit(random_));
  return out;
}

// Count is in hex characters, not bytes: 32 gives 128 bits.
std::string HubApi::random_hex(std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uniform_int_distribution<int> nibble(0, 15);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += kHex[nibble(random_)];
  return out;
}

}  // namespace ostrel::devhub
