#pragma once
// A hub for measuring: one WebSocket connection on 127.0.0.1, driven step by step from the
// calling thread with blocking calls, so the time between a send and the reply it waits for
// is all the agent's. Also the floor to compare with: an echo client on the same loopback.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json.hpp"

namespace ostrel::bench {

class BenchHub {
 public:
  BenchHub();  // listening when it returns
  ~BenchHub();
  BenchHub(const BenchHub&) = delete;
  BenchHub& operator=(const BenchHub&) = delete;

  std::string url() const;  // ws://127.0.0.1:<port>/ws/node

  // Accepts the next connection and completes its opening handshake.
  void accept();
  // Reads the node's hello and acknowledges it with this heartbeat interval.
  Json accept_node(std::uint64_t heartbeat_interval_s);

  void send(const std::string& text);
  // The next text frame, parsed; null when the frame is not JSON.
  Json receive();

  // The closing handshake; the peer's reads end.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A client that connects to the url and sends every text frame it reads back unchanged, on a
// thread of its own, until the server closes the connection (BenchHub::close); the destructor
// waits for that.
class EchoClient {
 public:
  explicit EchoClient(const std::string& url);
  ~EchoClient();
  EchoClient(const EchoClient&) = delete;
  EchoClient& operator=(const EchoClient&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::bench
