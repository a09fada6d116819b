#pragma once
// The Beast side of WsConnection, shared by the ws and the wss translation units (each builds
// one stream type; splitting them lets the two slow compiles run in parallel). Included only
// by this library's own .cpp files.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws/connection.hpp"

namespace ostrel::ws_detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
inline constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// Every Beast call completes with its error code as a value; nothing here throws.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Where a ws or wss URL points, taken apart once.
struct Address {
  std::string host;         // name or address, without IPv6 brackets
  std::string port;         // given, or 80 / 443 after the scheme
  std::string host_header;  // host and port as the URL writes them
  std::string target;       // path and query exactly as given, "/" when empty
};

inline WsError error_of(const boost::system::error_code& ec) { return WsError{ec.message()}; }

template <class Stream>
class BeastConnection final : public WsConnection,
                              public std::enable_shared_from_this<BeastConnection<Stream>> {
 public:
  // tls is the connection's own TLS configuration (null for ws); the stream keeps a pointer to
  // it, so it lives exactly as long as the stream.
  BeastConnection(asio::any_io_executor strand, std::unique_ptr<ssl::context> tls)
      : strand_(std::move(strand)), tls_(std::move(tls)), stream_(make_stream(strand_, tls_.get())) {}

  Stream& stream() { return stream_; }
  const asio::any_io_executor& strand() const { return strand_; }

  // On the strand already: ends a connection attempt that ran out of time.
  void abort_on_strand() { beast::get_lowest_layer(stream_).close(); }

  void abort() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->abort_on_strand(); });
  }

  // Every operation hops onto the strand first: Beast allows one read and one write at a time
  // on a stream, and only from one strand.
  asio::awaitable<ReadResult> read() override {
    return asio::co_spawn(strand_, read_on_strand(this->shared_from_this()), asio::use_awaitable);
  }

  asio::awaitable<SendResult> write_text(std::string text) override {
    return asio::co_spawn(strand_, write_on_strand(this->shared_from_this(), std::move(text)),
                          asio::use_awaitable);
  }

  asio::awaitable<SendResult> close() override {
    return asio::co_spawn(strand_, close_on_strand(this->shared_from_this()), asio::use_awaitable);
  }

 private:
  static Stream make_stream(const asio::any_io_executor& strand, ssl::context* tls) {
    if constexpr (kIsTls<Stream>) {
      return Stream(strand, *tls);
    } else {
      return Stream(strand);
    }
  }

  static asio::awaitable<ReadResult> read_on_strand(std::shared_ptr<BeastConnection> self) {
    if (self->ended_) co_return std::nullopt;
    beast::flat_buffer buffer;
    auto [ec, size] = co_await self->stream_.async_read(buffer, use_tuple);
    // Beast has answered the peer's close frame and shut the link down; the stream ends after it.
    if (ec == websocket::error::closed) {
      self->ended_ = true;
      const auto& reason = self->stream_.reason().reason;
      co_return WsFrame{WsFrame::Kind::Close, std::string(reason.data(), reason.size())};
    }
    if (ec) co_return std::unexpected(error_of(ec));
    auto kind = self->stream_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
    co_return WsFrame{kind, beast::buffers_to_string(buffer.data())};
  }

  static asio::awaitable<SendResult> write_on_strand(std::shared_ptr<BeastConnection> self, std::string text) {
    self->stream_.text(true);
    auto [ec, size] = co_await self->stream_.async_write(asio::buffer(text), use_tuple);
    if (ec) co_return std::unexpected(error_of(ec));
    co_return SendResult{};
  }

  static asio::awaitable<SendResult> close_on_strand(std::shared_ptr<BeastConnection> self) {
    auto [ec] = co_await self->stream_.async_close(websocket::close_code::none, use_tuple);
    if (ec) co_return std::unexpected(error_of(ec));
    co_return SendResult{};
  }

  asio::any_io_executor strand_;
  std::unique_ptr<ssl::context> tls_;
  Stream stream_;
  bool ended_ = false;
};

// The TLS configuration of one wss connection: the given roots and nothing else, the peer
// verified, TLS 1.2 at least.
std::expected<std::unique_ptr<ssl::context>, WsError> tls_client_config(const std::string& trust_roots_pem);

// The TLS client handshake: SNI with the host name, the certificate checked against it.
asio::awaitable<boost::system::error_code> tls_handshake(TlsStream& stream, const std::string& host);

// Everything but the TLS step, in order: resolve, connect, (TLS), opening handshake. The attempt
// shares its state with a watchdog timer that ends it when connect_timeout is over; both run on
// the connection's strand, so the watchdog never cuts into a step half-way.
template <class Stream>
asio::awaitable<WsConnectResult> open_on_strand(Address address, WsConnectOptions options,
                                                std::unique_ptr<ssl::context> tls) {
  struct Attempt {
    tcp::resolver resolver;
    std::shared_ptr<BeastConnection<Stream>> connection;
    bool finished = false;
    bool timed_out = false;
  };
  auto strand = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(
      Attempt{tcp::resolver(strand), std::make_shared<BeastConnection<Stream>>(strand, std::move(tls))});

  asio::steady_timer watchdog(strand, options.connect_timeout);
  watchdog.async_wait([weak = std::weak_ptr<Attempt>(attempt)](boost::system::error_code ec) {
    auto live = weak.lock();
    if (ec || !live || live->finished) return;
    live->timed_out = true;
    live->resolver.cancel();
    live->connection->abort_on_strand();
  });
  auto fail = [&](const boost::system::error_code& ec) -> WsConnectResult {
    attempt->finished = true;
    if (attempt->timed_out) return std::unexpected(error_of(beast::error::timeout));
    return std::unexpected(error_of(ec));
  };

  auto& stream = attempt->connection->stream();
  auto [resolve_ec, endpoints] = co_await attempt->resolver.async_resolve(address.host, address.port, use_tuple);
  if (resolve_ec) co_return fail(resolve_ec);
  // Tries the addresses in turn; the last failure is the one reported.
  auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, use_tuple);
  if (connect_ec) co_return fail(connect_ec);
  // A shard's progress messages and result leave in quick succession as small frames; with
  // Nagle's algorithm each one after the first would wait for the peer's delayed acknowledgement.
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().set_option(asio::ip::tcp::no_delay(true), ignored);

  if constexpr (kIsTls<Stream>) {
    if (auto ec = co_await tls_handshake(stream, address.host)) co_return fail(ec);
  }

  // Beast would add a User-Agent of its own; the node says who it is only in its hello.
  stream.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  auto [handshake_ec] = co_await stream.async_handshake(address.host_header, address.target, use_tuple);
  if (handshake_ec || attempt->timed_out) co_return fail(handshake_ec);
  attempt->finished = true;

  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = options.connect_timeout;  // also bounds the closing handshake
  timeouts.idle_timeout = options.idle_timeout;
  timeouts.keep_alive_pings = true;
  stream.set_option(timeouts);
  co_return std::shared_ptr<WsConnection>(attempt->connection);
}

asio::awaitable<WsConnectResult> open_plain(Address address, WsConnectOptions options);
asio::awaitable<WsConnectResult> open_tls(Address address, WsConnectOptions options);

}  // namespace ostrel::ws_detail
