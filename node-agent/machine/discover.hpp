#pragma once
// Local service discovery: each kind of local inference server has a known port and status
// path; a probe asks that path on 127.0.0.1 and decides from the reply's JSON shape whether
// that kind of server answers there or some other program holds the port.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "http/http.hpp"
#include "protocol/outbound.hpp"

namespace ostrel {

enum class ServiceKind { comfyui, llama_cpp, ollama, lumfer };

// "comfyui", "llama_cpp", "ollama", "lumfer": the kind of a Facility.
std::string_view service_kind_text(ServiceKind kind);
std::uint16_t service_default_port(ServiceKind kind);
std::string_view service_probe_path(ServiceKind kind);

struct ProbeSpec {
  std::uint16_t port = 0;
  ServiceKind kind = ServiceKind::comfyui;

  bool operator==(const ProbeSpec&) const = default;
};

// How many characters of a transport error a probe note quotes.
inline constexpr std::size_t PROBE_NOTE_MAX_CHARS = 160;

// (8188, comfyui), (8080, llama_cpp), (11434, ollama), (7000, lumfer), in this order.
std::vector<ProbeSpec> default_probes();

// "http://127.0.0.1:<port>".
std::string local_base_url(std::uint16_t port);

// One GET of the kind's status path within the limit. Never fails: a failure is an
// unreachable record whose note says why.
boost::asio::awaitable<Facility> probe_facility(SharedHttpTransport transport, ProbeSpec probe,
                                                std::uint64_t limit_ms);

// All probes at once; one record per probe, in the order of the list, whatever order the
// replies come in. A silent port costs the limit once, not once per probe.
boost::asio::awaitable<std::vector<Facility>> probe_facilities(SharedHttpTransport transport,
                                                               std::vector<ProbeSpec> probes,
                                                               std::uint64_t limit_ms);

// The record for a probe's reply, of any status: reachable when the body has the kind's shape.
Facility identify_service(const ProbeSpec& probe, const HttpResponse& reply);

// Whether a JSON value looks like the kind's status reply. Only objects match.
bool matches_service_shape(ServiceKind kind, const Json& value);

Facility unreachable_facility(const ProbeSpec& probe, std::string note);

// The first PROBE_NOTE_MAX_CHARS characters (not bytes) of the text.
std::string truncate_160(std::string_view text);

}  // namespace ostrel
