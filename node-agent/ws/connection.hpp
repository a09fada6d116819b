#pragma once
// A WebSocket client connection for ws and wss URLs. The interface is small on purpose: Beast,
// which is slow to compile, stays inside this library's own two translation units, and tests
// can stand a scripted connection in for a real one.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace ostrel {

namespace asio = boost::asio;

// One received message. Text and binary messages carry their payload; a close frame carries
// its reason. Ping and pong are answered inside the connection and never come out of read(),
// but they are kinds of frame all the same, and readers of frames treat them as such.
struct WsFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };

  Kind kind = Kind::Text;
  std::string data;

  bool operator==(const WsFrame&) const = default;
};

// What went wrong, in the WebSocket or TLS client's own words.
struct WsError {
  std::string text;

  const std::string& message() const { return text; }
  bool operator==(const WsError&) const = default;
};

struct WsConnectOptions {
  // g++ 12 mishandles temporaries that live across a co_await: it corrupts aggregate ones, as
  // in co_await ws_connect(url, {}), and destroys some twice. So the agent's coroutines build
  // what a co_await takes (a request, a URL, a text) in a named local first, and the option
  // records they take by value are no aggregates, as this constructor makes this one.
  WsConnectOptions() = default;

  // The PEM certificates a wss server must chain to. Nothing else is trusted: the operating
  // system's store is never read, and no variable or file can add a root.
  std::string trust_roots_pem;
  // One limit over name resolution, the TCP connect, the TLS handshake and the opening
  // handshake together.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  // A link that dies silently must still end the connection: after half of this without a
  // byte from the peer a ping goes out, and after all of it the pending read fails.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
};

class WsConnection {
 public:
  using ReadResult = std::expected<std::optional<WsFrame>, WsError>;
  using SendResult = std::expected<void, WsError>;

  virtual ~WsConnection() = default;

  // The next text or binary message, or the peer's close frame; nothing once the stream has
  // ended. One read at a time, and never abandon one half-way (say, in a race with a timer):
  // Beast closes the connection under a cancelled read. Keep one reader that always reads.
  virtual asio::awaitable<ReadResult> read() = 0;

  // One text frame. One write or close at a time; either may run beside a read.
  virtual asio::awaitable<SendResult> write_text(std::string text) = 0;

  // A close frame without status code or reason, then the closing handshake.
  virtual asio::awaitable<SendResult> close() = 0;

  // Drops the link at once, without a closing handshake: what is pending fails. Any thread.
  virtual void abort() = 0;
};

using WsConnectResult = std::expected<std::shared_ptr<WsConnection>, WsError>;

// Opens a connection to a ws or wss URL. The opening request is the URL as given and nothing
// more: no query, header, cookie or subprotocol of our own. Any thread may then call the
// connection: its I/O runs on a strand of its own.
asio::awaitable<WsConnectResult> ws_connect(std::string url, WsConnectOptions options);

}  // namespace ostrel
