// The HTTP client behind a real proxy (Debian's tinyproxy, started here on a free port):
// the standard variables are honoured in both cases, and NO_PROXY is respected.

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "http/http.hpp"
#include "tests/fixtures/http_server.hpp"
#include "tests/fixtures/run_process.hpp"
#include "tests/fixtures/run_to_end.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

namespace asio = boost::asio;
using testing::HttpServer;
using testing::ScopedEnv;
using testing::ScriptedReply;

const std::filesystem::path kTinyproxy = "/usr/bin/tinyproxy";

std::uint16_t free_port() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

bool accepts_connections(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, error);
  return !error;
}

// tinyproxy in the foreground on 127.0.0.1, stopped with the object.
class Tinyproxy {
 public:
  Tinyproxy() {
    // tinyproxy cannot report a port of the system's choice, so a free one is picked first;
    // another program taking it in between is retried.
    for (int attempt = 0; attempt < 5 && !running(); ++attempt) start(free_port());
  }
  ~Tinyproxy() { stop(); }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool running() const { return proxy_.has_value(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void start(std::uint16_t port) {
    auto config = folder_ / "tinyproxy.conf";
    std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
                          << "Allow 127.0.0.1\nLogLevel Critical\nLogFile \"" << (folder_ / "log").string()
                          << "\"\n";
    proxy_.emplace(kTinyproxy, std::vector<std::string>{"-d", "-c", config.string()});
    port_ = port;
    // Ready once it accepts; gone if it could not bind.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (proxy_->wait_exit(std::chrono::milliseconds(0))) break;
      if (accepts_connections(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
  }

  void stop() { proxy_.reset(); }

  testing::TempDir folder_;
  std::optional<testing::ChildProcess> proxy_;
  std::uint16_t port_ = 0;
};

class HttpThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(proxy_.running()) << "tinyproxy did not start: scripts/deps installs it";
    server_.reply("GET", "/via", ScriptedReply::text(200, "ok"));
  }

  // Whether the request that reached the server went through the proxy, which adds a Via.
  bool went_through_proxy() {
    auto result = testing::run_to_end(client_->send(
        {.method = HttpMethod::GET, .url = server_.url("/via"), .headers = {}, .body = {}, .timeout_ms = 10000}));
    EXPECT_TRUE(result) << result.error().debug();
    auto seen = server_.requests();
    EXPECT_FALSE(seen.empty());
    return !seen.empty() && seen.back().header("via").value_or("").find("tinyproxy") != std::string::npos;
  }

  Tinyproxy proxy_;
  HttpServer server_;
  ScopedEnv http_proxy_{"http_proxy", nullptr};
  ScopedEnv upper_http_proxy_{"HTTP_PROXY", nullptr};
  ScopedEnv all_proxy_{"all_proxy", nullptr};
  ScopedEnv upper_all_proxy_{"ALL_PROXY", nullptr};
  ScopedEnv no_proxy_{"no_proxy", nullptr};
  ScopedEnv upper_no_proxy_{"NO_PROXY", nullptr};
  SharedHttpTransport client_ = http_client_new().value();
};

TEST_F(HttpThroughProxy, UpperCaseHttpProxyIsHonoured) {
  ScopedEnv proxy("HTTP_PROXY", proxy_.url().c_str());
  EXPECT_TRUE(went_through_proxy());
}

TEST_F(HttpThroughProxy, AllProxyServesWhenTheSchemeHasNone) {
  ScopedEnv proxy("all_proxy", proxy_.url().c_str());
  EXPECT_TRUE(went_through_proxy());
}

TEST_F(HttpThroughProxy, NoProxyIsRespected) {
  ScopedEnv proxy("HTTP_PROXY", proxy_.url().c_str());
  ScopedEnv bypass("NO_PROXY", "localhost,127.0.0.1");
  EXPECT_FALSE(went_through_proxy());
}

TEST_F(HttpThroughProxy, WithoutVariablesTheRequestGoesDirect) { EXPECT_FALSE(went_through_proxy()); }

}  // namespace
}  // namespace ostrel
