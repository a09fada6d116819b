#include "desktop/hub.hpp"

#include <gtest/gtest.h>

namespace ostrel::desktop {
namespace {

TEST(HubEndpoint, TheHttpBaseFollowsTheSocketAddress) {
  struct Case {
    std::string_view ws;
    std::string_view base;
  };
  const Case cases[] = {
      {"wss://hub.example/ws/node", "https://hub.example"},
      {"ws://127.0.0.1:4000/ws/node", "http://127.0.0.1:4000"},
      {"wss://hub.example:8443", "https://hub.example:8443"},  // no path at all
      {"wss:///ws/node", "https://built-in"},                  // an empty host part
      {"ws:///ws/node", "https://built-in"},
      {"http://hub.example/ws/node", "https://built-in"},  // another scheme
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub_endpoint_for(c.ws, "https://built-in"), (HubAddr{std::string(c.base), std::string(c.ws)})) << c.ws;
  }
}

TEST(HubEndpoint, RepliesBaseThenWs) {
  EXPECT_EQ((HubAddr{"https://h", "wss://h/ws/node"}).to_json(), R"({"base":"https://h","ws":"wss://h/ws/node"})");
}

}  // namespace
}  // namespace ostrel::desktop
