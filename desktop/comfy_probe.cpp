#include "desktop/comfy_probe.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace ostrel::desktop {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct ProbeError {
  enum class Kind { Unresolvable, NoAddress, Unreachable, SendFailed, ReadFailed };

  Kind kind;
  std::string error;  // the platform's description; empty for NoAddress

  // The text the page shows; `address` is the address text, never the resolved address.
  std::string message(std::string_view address) const {
    switch (kind) {
      case Kind::Unresolvable: return "地址无法解析：" + error;
      case Kind::NoAddress: return "地址为空";
      case Kind::Unreachable:
        return "连不上 " + std::string(address) + "：" + error + "（ComfyUI 没启动，或端口不对）";
      case Kind::SendFailed: return "发送请求失败：" + error;
      case Kind::ReadFailed: return "读取响应失败：" + error;
    }
    return error;
  }
};

// ---- address ------------------------------------------------------------------------------

// A decimal port, the whole text: a sign, a path behind the digits or an overflow fails.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "1.2.3.4:port" or "[v6]:port", taken as it stands without asking the resolver.
std::optional<tcp::endpoint> socket_address_literal(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(address.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(v6, *port);
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(v4, *port);
}

// The first socket address of the address text; the others are never tried.
std::expected<tcp::endpoint, ProbeError> resolve(asio::io_context& io, std::string_view address) {
  if (auto literal = socket_address_literal(address)) return *literal;
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(ProbeError{ProbeError::Kind::Unresolvable, "the address has no port"});
  }
  auto port = parse_port(address.substr(colon + 1));
  if (!port) {
    return std::unexpected(
        ProbeError{ProbeError::Kind::Unresolvable, "the port is not a number from 0 to 65535"});
  }
  tcp::resolver resolver(io);
  error_code ec;
  // No address_configured flag: a machine without an outside IPv6 address still gets ::1 for
  // a name that has it, as the system's own lookup gives it.
  auto results = resolver.resolve(std::string(address.substr(0, colon)), std::to_string(*port),
                                  tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(ProbeError{ProbeError::Kind::Unresolvable, ec.message()});
  if (results.empty()) return std::unexpected(ProbeError{ProbeError::Kind::NoAddress, {}});
  return results.begin()->endpoint();
}

// ---- exchange -----------------------------------------------------------------------------

// Runs the one operation just started on the socket for at most `limit`. When the limit
// passes first, the operation is cancelled and its handler still runs here, so the handler
// always records the real outcome: operation_aborted then means the limit passed, while an
// operation that finished in the same instant keeps its own result.
void run_within(asio::io_context& io, tcp::socket& socket, std::chrono::milliseconds limit) {
  io.restart();
  io.run_for(limit);
  if (io.stopped()) return;  // out of work: the handler has run
  error_code ignored;
  socket.cancel(ignored);
  io.restart();
  io.run();
}

error_code timed_out_if_aborted(error_code ec) {
  if (ec == asio::error::operation_aborted) return asio::error::timed_out;
  return ec;
}

std::expected<void, ProbeError> connect(asio::io_context& io, tcp::socket& socket, const tcp::endpoint& endpoint,
                                        std::chrono::milliseconds limit) {
  error_code result = asio::error::would_block;
  socket.async_connect(endpoint, [&](const error_code& ec) { result = ec; });
  run_within(io, socket, limit);
  if (auto ec = timed_out_if_aborted(result)) {
    return std::unexpected(ProbeError{ProbeError::Kind::Unreachable, ec.message()});
  }
  return {};
}

// Everything the server sends until it closes, cut at the limit: each receive asks for no
// more than the room left, so bytes beyond the limit stay in the socket, unread.
std::expected<std::string, ProbeError> read_reply(asio::io_context& io, tcp::socket& socket,
                                                  std::chrono::milliseconds receive_limit) {
  std::string reply(kComfyProbeReplyLimit, '\0');
  std::size_t filled = 0;
  while (filled < reply.size()) {
    error_code result = asio::error::would_block;
    std::size_t received = 0;
    socket.async_read_some(asio::buffer(reply.data() + filled, reply.size() - filled),
                           [&](const error_code& ec, std::size_t n) {
                             result = ec;
                             received = n;
                           });
    run_within(io, socket, receive_limit);
    filled += received;
    if (result == asio::error::eof) break;
    if (auto ec = timed_out_if_aborted(result)) {
      return std::unexpected(ProbeError{ProbeError::Kind::ReadFailed, ec.message()});
    }
  }
  reply.resize(filled);
  return reply;
}

// The raw reply to one GET /system_stats. The connection, owned by this frame, is closed on
// return, whatever the outcome.
std::expected<std::string, ProbeError> fetch_system_stats(std::string_view address, ComfyProbeTimeouts timeouts) {
  asio::io_context io;
  auto endpoint = resolve(io, address);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  tcp::socket socket(io);
  if (auto connected = connect(io, socket, *endpoint, timeouts.connect); !connected) {
    return std::unexpected(std::move(connected.error()));
  }

  const std::string request = comfy_probe_request(address);
  error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return std::unexpected(ProbeError{ProbeError::Kind::SendFailed, ec.message()});

  return read_reply(io, socket, timeouts.receive);
}

// ---- reply --------------------------------------------------------------------------------

// Up to the first LF, one CR before it dropped; the whole reply when it has no LF.
std::string_view status_line(std::string_view reply) {
  auto lf = reply.find('\n');
  if (lf == std::string_view::npos) return reply;
  std::string_view line = reply.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The text between the first blank line and the next one (or the end). The headers are not
// read: a length or a chunked coding is not applied, so a chunked body keeps its size lines.
std::string_view body_text(std::string_view reply) {
  constexpr std::string_view kBlankLine = "\r\n\r\n";
  auto start = reply.find(kBlankLine);
  if (start == std::string_view::npos) return {};
  start += kBlankLine.size();
  auto end = reply.find(kBlankLine, start);
  return end == std::string_view::npos ? reply.substr(start) : reply.substr(start, end - start);
}

// Exactly one JSON value between white space, or null.
Json parse_body(std::string_view body) {
  body = trim_white_space(body);
  // The reader would skip a leading byte-order mark, which is no part of a JSON text.
  if (body.starts_with("\xEF\xBB\xBF")) return nullptr;
  auto value = parse_json(body);
  return value ? *std::move(value) : Json(nullptr);
}

std::string text_or_unknown(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string("?");
}

// Total video memory in GiB to one decimal, halves away from zero.
double vram_gb(std::optional<std::uint64_t> bytes) {
  if (!bytes) return 0.0;
  return std::round(static_cast<double>(*bytes) * std::ldexp(1.0, -30) * 10.0) / 10.0;
}

}  // namespace

std::string comfy_probe_address(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  while (url.starts_with("http://")) url.remove_prefix(std::string_view("http://").size());
  while (url.starts_with("https://")) url.remove_prefix(std::string_view("https://").size());
  return std::string(url);
}

std::string comfy_probe_request(std::string_view address) {
  return "GET /system_stats HTTP/1.1\r\nHost: " + std::string(address) + "\r\nConnection: close\r\n\r\n";
}

std::string comfy_probe_reply(std::string_view reply_bytes) {
  const std::string reply = repair_utf8(reply_bytes);
  std::string_view status = status_line(reply);
  if (status.find(" 200") == std::string_view::npos) {
    return "{\"ok\":false,\"detail\":" + to_compact(Json(std::string(status))) + "}";
  }

  const Json body = parse_body(body_text(reply));
  const Json* system = member(body, "system");
  std::string version = text_or_unknown(system != nullptr ? member(*system, "comfyui_version") : nullptr);

  std::string device = "?";
  std::optional<std::uint64_t> vram_total;
  const Json* devices = member(body, "devices");
  if (devices != nullptr && devices->is_array() && !devices->empty()) {
    const Json& first = devices->front();
    device = text_or_unknown(member(first, "name"));
    // The reader keeps a number unsigned only when it is written as a plain integer that fits
    // 64 bits; a sign, a fraction, an exponent or an overflow gives another kind.
    const Json* total = member(first, "vram_total");
    if (total != nullptr && total->is_number_unsigned()) vram_total = total->get<std::uint64_t>();
  }

  // An object's members come out in key order: device, ok, version, vram_gb.
  return to_compact(Json{
      {"device", std::move(device)},
      {"ok", true},
      {"version", std::move(version)},
      {"vram_gb", vram_gb(vram_total)},
  });
}

std::expected<std::string, std::string> comfy_probe(std::string_view url, ComfyProbeTimeouts timeouts) {
  const std::string address = comfy_probe_address(url);
  auto reply = fetch_system_stats(address, timeouts);
  if (!reply) return std::unexpected(reply.error().message(address));
  return comfy_probe_reply(*reply);
}

}  // namespace ostrel::desktop
