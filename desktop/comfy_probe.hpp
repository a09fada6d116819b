#pragma once
// The set-up page's check of a local ComfyUI: one plain HTTP/1.1 GET of /system_stats over a
// TCP stream the probe speaks itself (no HTTP client, no TLS, no proxy, no redirects), and the
// reply condensed into the ComfyProbe text the page parses.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace ostrel::desktop {

// The probe blocks the UI thread, so every wait it makes is bounded.
struct ComfyProbeTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds receive{5000};  // each receive, not the whole reply
};

// The most of a reply the probe reads; /system_stats is a few hundred bytes.
inline constexpr std::size_t kComfyProbeReplyLimit = 65536;

// The host and port part of the page's url: every trailing "/" removed, then every leading
// "http://", then every leading "https://", all exact and case-sensitive. Nothing else is
// taken off; what remains goes unchanged to the resolver, the Host line and the error texts.
std::string comfy_probe_address(std::string_view url);

// The request's exact bytes.
std::string comfy_probe_request(std::string_view address);

// The ComfyProbe text for the raw bytes of a reply, as far as they were read:
//   {"device":…,"ok":true,"version":…,"vram_gb":…}  when the status line holds " 200",
//   {"ok":false,"detail":<the status line>}          otherwise, an empty reply included.
// The headers are not interpreted; a body that is not ComfyUI's JSON gives "?", "?" and 0.0.
std::string comfy_probe_reply(std::string_view reply);

// Asks the server behind `url` for its /system_stats. Answers a ComfyProbe text whenever some
// reply (even none, from a server that closed at once) was read, and an error text when the
// address does not resolve, nothing accepts the connection, or sending or reading fails.
std::expected<std::string, std::string> comfy_probe(std::string_view url, ComfyProbeTimeouts timeouts = {});

}  // namespace ostrel::desktop
