// ws_connect and the plain ws transport.

#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include "ws/beast_connection.hpp"

namespace ostrel {
namespace ws_detail {
namespace {

std::expected<std::pair<bool, Address>, WsError> parse_address(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(WsError{"invalid URL: " + parsed.error().message()});
  const auto& u = *parsed;

  bool tls = false;
  switch (u.scheme_id()) {
    case boost::urls::scheme::ws: tls = false; break;
    case boost::urls::scheme::wss: tls = true; break;
    default: return std::unexpected(WsError{"unsupported URL scheme: " + std::string(u.scheme())});
  }
  if (u.host_address().empty()) return std::unexpected(WsError{"URL has no host"});

  Address address;
  address.host = u.host_address();
  address.port = u.port().empty() ? (tls ? "443" : "80") : std::string(u.port());
  address.host_header = u.encoded_host_and_port();
  address.target = u.encoded_target().empty() ? "/" : std::string(u.encoded_target());
  return std::pair{tls, std::move(address)};
}

}  // namespace

asio::awaitable<WsConnectResult> open_plain(Address address, WsConnectOptions options) {
  return open_on_strand<PlainStream>(std::move(address), std::move(options), nullptr);
}

}  // namespace ws_detail

asio::awaitable<WsConnectResult> ws_connect(std::string url, WsConnectOptions options) {
  auto target = ws_detail::parse_address(url);
  if (!target) co_return std::unexpected(target.error());
  auto [tls, address] = std::move(*target);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  if (tls) {
    co_return co_await asio::co_spawn(strand, ws_detail::open_tls(std::move(address), std::move(options)),
                                      asio::use_awaitable);
  }
  co_return co_await asio::co_spawn(strand, ws_detail::open_plain(std::move(address), std::move(options)),
                                    asio::use_awaitable);
}

}  // namespace ostrel
