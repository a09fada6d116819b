/*
 * Runs both ends of a loopback WebSocket with blocking calls. The hub side works on the caller's
 * thread, and its stream exists only after accept(), so send, receive and close must come later.
 * The echo side loops on its own thread until a read or write fails, which the hub's close()
 * brings about.
 */
#include "bench/agent/bench_hub.hpp"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/fixtures/fake_hub.hpp"

namespace ostrel::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct BenchHub::Impl {
  asio::io_context io;
  // Port 0 lets the system pick a free port; url() reads it back from the acceptor.
  tcp::acceptor acceptor{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buffer;
};

BenchHub::BenchHub() : impl_(std::make_unique<Impl>()) {}
BenchHub::~BenchHub() = default;

std::string BenchHub::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/ws/node";
}

void BenchHub::accept() {
  impl_->ws = std::make_unique<websocket::stream<tcp::socket>>(impl_->acceptor.accept());
  impl_->ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  impl_->ws->accept();
  impl_->ws->text(true);
}

Json BenchHub::accept_node(std::uint64_t heartbeat_interval_s) {
  accept();
  Json hello = receive();
  send(testing::hub_envelope("hub.ack",
                             testing::hub_ack_payload(true, {{"heartbeat_interval_s", heartbeat_interval_s}})));
  return hello;
}

void BenchHub::send(const std::string& text) { impl_->ws->write(asio::buffer(text)); }

Json BenchHub::receive() {
  // A read appends to the buffer, so the previous frame must go first.
  impl_->buffer.clear();
  impl_->ws->read(impl_->buffer);
  auto value = parse_json(beast::buffers_to_string(impl_->buffer.data()));
  return value ? *value : Json();
}

struct EchoClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::thread thread;

  void run(const std::string& port, const std::string& path) {
    beast::error_code ec;
    tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port, ec), ec);
    if (!ec) ws.handshake("127.0.0.1:" + port, path, ec);
    beast::flat_buffer buffer;
    while (!ec) {
      buffer.clear();
      ws.read(buffer, ec);
      if (ec) return;
      ws.text(true);
      ws.write(buffer.data(), ec);
    }
  }
};

EchoClient::EchoClient(const std::string& url) : impl_(std::make_unique<Impl>()) {
  auto port_start = url.find(':', url.find("//")) + 1;
  auto path_start = url.find('/', port_start);
  // The raw pointer stays valid because the destructor joins before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get(), port = url.substr(port_start, path_start - port_start),
                               path = url.substr(path_start)] { impl->run(port, path); });
}

// Blocks while the connection is open, so a caller driving both ends closes the hub first.
EchoClient::~EchoClient() { impl_->thread.join(); }

void BenchHub::close() {
  beast::error_code ignored;
  impl_->ws->close(websocket::close_code::normal, ignored);
}

}  // namespace ostrel::bench
