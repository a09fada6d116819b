// The wss transport: the TLS configuration and handshake.

#include <openssl/ssl.h>

#include "ws/beast_connection.hpp"

namespace ostrel::ws_detail {
namespace {

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::expected<std::unique_ptr<ssl::context>, WsError> tls_client_config(const std::string& trust_roots_pem) {
  auto config = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  config->add_certificate_authority(asio::buffer(trust_roots_pem), ec);
  if (ec) return std::unexpected(WsError{"cannot load the trusted roots: " + ec.message()});
  config->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(error_of(ec));
  if (SSL_CTX_set_min_proto_version(config->native_handle(), TLS1_2_VERSION) != 1) {
    return std::unexpected(WsError{"cannot require TLS 1.2"});
  }
  return config;
}

asio::awaitable<boost::system::error_code> tls_handshake(TlsStream& stream, const std::string& host) {
  auto& tls = stream.next_layer();
  // Server names are for DNS names only; an address is checked against the certificate's
  // IP entries instead.
  if (!is_ip_address(host) && SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()) != 1) {
    co_return boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  tls.set_verify_callback(ssl::host_name_verification(host));
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
  co_return ec;
}

asio::awaitable<WsConnectResult> open_tls(Address address, WsConnectOptions options) {
  auto config = tls_client_config(options.trust_roots_pem);
  if (!config) co_return std::unexpected(config.error());
  co_return co_await open_on_strand<TlsStream>(std::move(address), std::move(options), std::move(*config));
}

}  // namespace ostrel::ws_detail
