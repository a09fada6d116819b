#include "desktop/hub.hpp"

#include <array>
#include <utility>

#include "desktop/hub_address.hpp"

namespace ostrel::desktop {

std::string HubAddr::to_json() const {
  return "{\"base\":" + to_compact(Json(base)) + ",\"ws\":" + to_compact(Json(ws)) + "}";
}

HubAddr hub_endpoint_for(std::string_view ws, std::string_view https_base) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kSchemes{{
      {"wss://", "https://"},
      {"ws://", "http://"},
  }};
  for (auto [socket_scheme, http_scheme] : kSchemes) {
    if (!ws.starts_with(socket_scheme)) continue;
    std::string_view rest = ws.substr(socket_scheme.size());
    std::string_view host = rest.substr(0, rest.find('/'));
    if (!host.empty()) return {std::string(http_scheme) + std::string(host), std::string(ws)};
  }
  return {std::string(https_base), std::string(ws)};
}

HubAddr hub_endpoint() { return hub_endpoint_for(kHubWs, kHubHttpsBase); }

}  // namespace ostrel::desktop
