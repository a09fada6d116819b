#pragma once
// The built-in hub: the address the agent is sent to and the HTTP base the main page calls.

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace ostrel::desktop {

struct HubAddr {
  std::string base;  // prefix of every hub call of the main page
  std::string ws;    // the agent's --hub

  // {"base":…,"ws":…}, in this order.
  std::string to_json() const;

  bool operator==(const HubAddr&) const = default;
};

// The HTTP base follows the WebSocket address's scheme and host ("wss://h/ws/node" gives
// "https://h", "ws://127.0.0.1:4000/ws/node" gives "http://127.0.0.1:4000"); an address without
// a host part gives https_base.
HubAddr hub_endpoint_for(std::string_view ws, std::string_view https_base);

// The built-in hub of this build.
HubAddr hub_endpoint();

}  // namespace ostrel::desktop
