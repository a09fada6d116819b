#include "ws/connection.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tests/fixtures/async_runtime.hpp"
#include "tests/fixtures/fake_hub.hpp"
#include "tests/fixtures/test_tls.hpp"

namespace ostrel {
namespace {

using testing::AsyncRuntime;
using testing::FakeHub;
using testing::HubFrame;
using testing::HubStep;
using namespace std::chrono_literals;

WsConnectOptions trusting(std::string root_pem) {
  WsConnectOptions options;
  options.trust_roots_pem = std::move(root_pem);
  return options;
}

// Connects, then reads until the stream ends, collecting every frame.
struct ReadAll {
  std::vector<WsFrame> frames;
  std::optional<WsError> error;  // how the reading ended, when not by the end of the stream
};

asio::awaitable<std::expected<ReadAll, WsError>> connect_and_read_all(std::string url, WsConnectOptions options) {
  auto connection = co_await ws_connect(std::move(url), std::move(options));
  if (!connection) co_return std::unexpected(connection.error());
  ReadAll out;
  for (;;) {
    auto frame = co_await (*connection)->read();
    if (!frame) {
      out.error = frame.error();
      break;
    }
    if (!*frame) break;
    out.frames.push_back(**frame);
  }
  co_return out;
}

TEST(WsConnection, ReceivesTextBinaryAndCloseThenTheStreamEnds) {
  FakeHub hub({{HubStep::send_text("hello"), HubStep::send_binary(std::string("\x00\xff", 2)), HubStep::ping(),
                HubStep::close()}});
  AsyncRuntime runtime;
  auto result = runtime.run(connect_and_read_all(hub.url(), {}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(result->error.has_value()) << result->error->message();
  const std::vector<WsFrame> expected{{WsFrame::Kind::Text, "hello"},
                                      {WsFrame::Kind::Binary, std::string("\x00\xff", 2)},
                                      {WsFrame::Kind::Close, ""}};
  EXPECT_EQ(result->frames, expected);
}

TEST(WsConnection, OpeningRequestIsTheUrlAndNothingMore) {
  FakeHub hub;
  AsyncRuntime runtime;
  auto connected = runtime.run([&]() -> asio::awaitable<WsConnectResult> {
    auto connection = co_await ws_connect(hub.url("/ws/node?region=eu"), {});
    if (connection) co_await (*connection)->close();
    co_return connection;
  }());
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  ASSERT_TRUE(hub.wait_ended(0));

  auto seen = hub.connections().at(0);
  EXPECT_EQ(seen.target, "/ws/node?region=eu");
  std::vector<std::string> names = seen.header_names;
  std::sort(names.begin(), names.end());
  const std::vector<std::string> handshake_only{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                                "Upgrade"};
  EXPECT_EQ(names, handshake_only);
}

TEST(WsConnection, SendsTextAndAClosingFrameWithoutStatus) {
  FakeHub hub;
  AsyncRuntime runtime;
  auto sent = runtime.run([&]() -> asio::awaitable<std::expected<void, WsError>> {
    auto connection = co_await ws_connect(hub.url(), {});
    if (!connection) co_return std::unexpected(connection.error());
    if (auto written = co_await (*connection)->write_text("{\"a\":1}"); !written) co_return written;
    co_return co_await (*connection)->close();
  }());
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  ASSERT_TRUE(hub.wait_ended(0));
  auto frames = hub.connections().at(0).frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, HubFrame::Kind::Text);
  EXPECT_EQ(frames[0].data, "{\"a\":1}");
  EXPECT_EQ(frames[1].kind, HubFrame::Kind::Close);
  EXPECT_FALSE(frames[1].close_code.has_value());
}

TEST(WsConnection, TlsTrustsTheGivenRootsOnly) {
  auto pki = testing::make_test_pki();
  auto other_root = testing::make_test_pki();
  auto localhost_only = testing::make_test_pki({"localhost"});
  struct Case {
    const char* name;
    testing::TlsIdentity server;
    std::string trusted;
    const char* error;  // a part of the error text; null when the connection must open
  };
  const Case cases[] = {
      {"signed by the trusted root", pki.server, pki.root_pem, nullptr},
      {"signed by a root we do not trust", pki.server, other_root.root_pem, "certificate verify failed"},
      {"certificate for another name", localhost_only.server, localhost_only.root_pem, "certificate verify failed"},
      {"no trusted roots at all", pki.server, "", "cannot load the trusted roots"},
  };
  for (const auto& c : cases) {
    FakeHub hub({{HubStep::send_text("over tls"), HubStep::close()}}, c.server);
    AsyncRuntime runtime;
    auto result = runtime.run(connect_and_read_all(hub.url(), trusting(c.trusted)));
    if (c.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      ASSERT_FALSE(result->frames.empty()) << c.name;
      EXPECT_EQ(result->frames[0].data, "over tls") << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_NE(result.error().message().find(c.error), std::string::npos)
          << c.name << ": " << result.error().message();
    }
  }
}

TEST(WsConnection, RefusesWhatItCannotOpen) {
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t closed_port = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
  }();
  struct Case {
    const char* name;
    std::string url;
    const char* error;
  };
  const Case cases[] = {
      {"http scheme", "http://127.0.0.1/ws/node", "unsupported URL scheme: http"},
      {"not a URL", "not a url", "invalid URL"},
      {"no host", "ws:///ws/node", "URL has no host"},
      {"nothing listening", "ws://127.0.0.1:" + std::to_string(closed_port) + "/", "refused"},
  };
  AsyncRuntime runtime;
  for (const auto& c : cases) {
    auto result = runtime.run(ws_connect(c.url, {}));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().message().find(c.error), std::string::npos) << c.name << ": " << result.error().message();
  }
}

TEST(WsConnection, ConnectAttemptEndsAtItsTimeLimit) {
  // A server that takes the TCP connection into its backlog and never answers the handshake.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  WsConnectOptions options;
  options.connect_timeout = 200ms;
  AsyncRuntime runtime;
  auto url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  auto result = runtime.run(ws_connect(url, options));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "The socket was closed due to a timeout");
}

TEST(WsConnection, SilentLinkFailsTheReadAfterTheIdleTime) {
  FakeHub hub({{HubStep::stall()}});
  WsConnectOptions options;
  options.idle_timeout = 300ms;
  AsyncRuntime runtime;
  auto result = runtime.run(connect_and_read_all(hub.url(), options));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->error.has_value());
  EXPECT_EQ(result->error->message(), "The socket was closed due to a timeout");
}

TEST(WsConnection, AbortDropsTheLink) {
  FakeHub hub;  // only reads: nothing will come
  AsyncRuntime runtime;
  auto read = runtime.run([](std::string url) -> asio::awaitable<WsConnection::ReadResult> {
    auto connection = co_await ws_connect(std::move(url), {});
    if (!connection) co_return std::unexpected(connection.error());
    (*connection)->abort();
    co_return co_await (*connection)->read();
  }(hub.url()));
  EXPECT_FALSE(read.has_value());
}

}  // namespace
}  // namespace ostrel
