// The connect time-out, which needs a port that takes a SYN and never completes the handshake.
// Linux gives one without leaving the machine: a listener that never accepts, its queue full,
// drops further SYNs, so the client's connect waits. Other systems refuse instead.

#include <chrono>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "desktop/comfy_probe.hpp"

namespace ostrel::desktop {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(ComfyProbe, AConnectThatHangsTimesOut) {
  asio::io_context io;
  tcp::acceptor full(io);
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  full.open(loopback.protocol());
  full.bind(loopback);
  full.listen(0);  // room for one connection that is never accepted
  tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  const std::string port = std::to_string(full.local_endpoint().port());

  auto probe = comfy_probe("http://127.0.0.1:" + port, {.connect = std::chrono::milliseconds(50)});

  ASSERT_FALSE(probe.has_value()) << *probe;
  EXPECT_EQ(probe.error(), "连不上 127.0.0.1:" + port + "：" +
                               boost::system::error_code(asio::error::timed_out).message() +
                               "（ComfyUI 没启动，或端口不对）");
}

}  // namespace
}  // namespace ostrel::desktop
