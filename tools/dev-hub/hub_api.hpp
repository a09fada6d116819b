#pragma once
// The development hub's HTTP API: what the desktop program's main page calls (health, the
// e-mail code login, the owner's nodes and wallet, logout), answered on the hub's own port. No
// mail is sent: the code comes back in the reply as `dev_code`, and is printed, so a person can
// log in. Every account sees the nodes that said hello to this hub.
//
// Pages of the desktop program come from its own scheme (ostrel://app), another origin than
// the hub's, so the replies carry CORS headers for the origins allowed, and the preflight for
// the `authorization` and `content-type` headers is answered.

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fixtures/fake_hub.hpp"

namespace ostrel::devhub {

// What the development hub's shards offer, and so what the wallet counts.
inline constexpr double kPriceUsdPerGpuHour = 0.5;

// A node as the owner's page shows it.
struct NodeSeen {
  std::string node_id;
  std::string state;  // the last heartbeat's idle state while connected, else "offline"

  bool operator==(const NodeSeen&) const = default;
};

// The nodes of a hub's record, the most recent connection first, each node once.
std::vector<NodeSeen> nodes_of(const std::vector<testing::HubConnection>& record);

// What the shards that succeeded earned, at the price the development hub offers.
double earnings_of(const std::vector<testing::HubConnection>& record);

class HubApi {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `record` gives the hub's record at the moment a request needs it; `print` gets one line
  // for each login event.
  HubApi(std::vector<std::string> allowed_origins, std::function<std::vector<testing::HubConnection>()> record,
         std::function<void(const std::string&)> print, Clock clock = std::chrono::steady_clock::now);

  // Called on the hub's thread only, one request at a time: no lock.
  testing::HubHttpReply answer(const testing::RecordedRequest& request);

  // Takes the token as that account's, as if it had logged in with a code: for a program that
  // starts with a login it stored earlier. Called before the hub takes requests.
  void accept_token(std::string token, std::string email);

  static constexpr auto kCodeLifetime = std::chrono::minutes(10);

 private:
  struct PendingCode {
    std::string code;
    std::chrono::steady_clock::time_point expires;
  };

  testing::HubHttpReply route(const testing::RecordedRequest& request);
  testing::HubHttpReply start_login(const testing::RecordedRequest& request);
  testing::HubHttpReply verify_login(const testing::RecordedRequest& request);
  testing::HubHttpReply logout(const testing::RecordedRequest& request);
  testing::HubHttpReply host_me(const testing::RecordedRequest& request);
  testing::HubHttpReply wallet(const testing::RecordedRequest& request);
  // The account of the request's bearer token, or nothing.
  const std::string* account_of(const testing::RecordedRequest& request) const;
  std::string random_digits(std::size_t count);
  std::string random_hex(std::size_t count);

  std::vector<std::string> allowed_origins_;
  std::function<std::vector<testing::HubConnection>()> record_;
  std::function<void(const std::string&)> print_;
  Clock clock_;
  std::mt19937_64 random_{std::random_device{}()};
  std::map<std::string, PendingCode> codes_;   // e-mail to the code last sent
  std::map<std::string, std::string> tokens_;  // token to e-mail
};

}  // namespace ostrel::devhub
