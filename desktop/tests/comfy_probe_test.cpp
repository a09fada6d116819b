#include "desktop/comfy_probe.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tests/fixtures/raw_tcp_server.hpp"

namespace ostrel::desktop {
namespace {

using ostrel::testing::RawTcpAnswer;
using ostrel::testing::RawTcpServer;

// What ComfyUI's /system_stats says on a machine with one large card.
constexpr std::string_view kStats =
    R"({"system":{"os":"posix","comfyui_version":"0.3.10","python_version":"3.11.9"},)"
    R"("devices":[{"name":"cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync","type":"cuda","index":0,)"
    R"("vram_total":25757220864,"vram_free":24000000000}]})";
constexpr std::string_view kStatsAnswer =
    R"({"device":"cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync","ok":true,"version":"0.3.10","vram_gb":24.0})";
constexpr std::string_view kDefaults = R"({"device":"?","ok":true,"version":"?","vram_gb":0.0})";

std::string ok_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A one-device body whose vram_total is this JSON token.
std::string vram_reply(std::string_view vram_total) {
  return ok_reply(R"({"system":{"comfyui_version":"v1"},"devices":[{"name":"GPU","vram_total":)" +
                  std::string(vram_total) + "}]}");
}

std::string vram_answer(std::string_view vram_gb) {
  return R"({"device":"GPU","ok":true,"version":"v1","vram_gb":)" + std::string(vram_gb) + "}";
}

std::string url_of(const RawTcpServer& server, std::string_view tail = "") {
  return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(tail);
}

std::string error_text(boost::asio::error::basic_errors error) {
  return boost::system::error_code(error).message();
}

TEST(ComfyProbeAddress, TakesOffTrailingSlashesThenEachSchemeExactly) {
  struct Case {
    std::string_view url;
    std::string_view address;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8188", "127.0.0.1:8188"},
      {"http://127.0.0.1:8188/", "127.0.0.1:8188"},
      {"http://127.0.0.1:8188///", "127.0.0.1:8188"},
      {"https://127.0.0.1:8188/", "127.0.0.1:8188"},
      {"http://http://127.0.0.1:8188", "127.0.0.1:8188"},
      {"https://https://h:1", "h:1"},
      {"http://https://h:1", "h:1"},         // http first, then https
      {"https://http://h:1", "http://h:1"},  // so an http behind an https stays
      {"HTTP://h:1", "HTTP://h:1"},          // case-sensitive
      {"127.0.0.1:8188", "127.0.0.1:8188"},
      {"http://h:1/system_stats/", "h:1/system_stats"},  // only the slashes at the end go
      {" http://h:1", " http://h:1"},                    // no trimming
      {"http:///", "http:"},                             // slashes first, so no prefix is left
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(comfy_probe_address(c.url), c.address) << c.url;
}

TEST(ComfyProbeReply, CondensesTheReplyIntoTheProbeText) {
  struct Case {
    std::string_view name;
    std::string reply;
    std::string probe;
  };
  const std::string stats(kStats);
  const std::string answer(kStatsAnswer);
  const std::string defaults(kDefaults);
  const Case cases[] = {
      {"full stats", ok_reply(stats), answer},
      // Status line and status test.
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       R"({"ok":false,"detail":"HTTP/1.1 404 Not Found"})"},
      {"empty reply", "", R"({"ok":false,"detail":""})"},
      {"no line end at all", "HTTP/1.1 503 Busy", R"({"ok":false,"detail":"HTTP/1.1 503 Busy"})"},
      {"one CR of two dropped", "HTTP/1.1 500 X\r\r\n\r\n", R"({"ok":false,"detail":"HTTP/1.1 500 X\r"})"},
      {"bare LF ends the line", "HTTP/1.1 502 Y\nZ: 200\n", R"({"ok":false,"detail":"HTTP/1.1 502 Y"})"},
      {"quote and backslash", "HTTP/1.1 500 \"bad\" C:\\dir\r\n\r\n",
       R"({"ok":false,"detail":"HTTP/1.1 500 \"bad\" C:\\dir"})"},
      {"control character", "HTTP/1.1 500 \x01\r\n", R"({"ok":false,"detail":"HTTP/1.1 500 \u0001"})"},
      {"invalid UTF-8 in the line", "HTTP/1.1 404 \xff\r\n\r\n", "{\"ok\":false,\"detail\":\"HTTP/1.1 404 \uFFFD\"}"},
      {"200 in a later line only", "HTTP/1.1 302 Found\r\nX-Code: 200\r\n\r\n" + stats,
       R"({"ok":false,"detail":"HTTP/1.1 302 Found"})"},
      {"200 without the space", "HTTP/1.1\t200 OK\r\n\r\n" + stats, R"({"ok":false,"detail":"HTTP/1.1\t200 OK"})"},
      {"200 anywhere in the line", "ICY 2001 whatever\r\n\r\n" + stats, answer},
      // Body.
      {"{} body", ok_reply("{}"), defaults},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + stats, defaults},
      {"blank line of bare LFs", "HTTP/1.1 200 OK\n\n" + stats, defaults},
      {"nothing after the blank line", "HTTP/1.1 200 OK\r\n\r\n", defaults},
      {"second blank line ends the body", ok_reply(stats + "\r\n\r\nnot json"), answer},
      {"chunked body keeps its size lines",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nd2\r\n" + stats + "\r\n0\r\n\r\n", defaults},
      {"Unicode white space around the body", ok_reply("\u3000\u00A0\t" + stats + "\u2029\u0085\u202F \r\n"), answer},
      {"byte-order mark is no white space", ok_reply("\xEF\xBB\xBF" + stats), defaults},
      {"zero-width space is no white space", ok_reply("\u200B" + stats), defaults},
      {"two values", ok_reply(stats + " {}"), defaults},
      {"an array", ok_reply("[" + stats + "]"), defaults},
      {"not JSON", ok_reply("<html>ComfyUI</html>"), defaults},
      // Fields.
      {"empty devices", ok_reply(R"({"system":{"comfyui_version":"0.3.10"},"devices":[]})"),
       R"({"device":"?","ok":true,"version":"0.3.10","vram_gb":0.0})"},
      {"wrong kinds, each field on its own",
       ok_reply(R"({"system":{"comfyui_version":3},"devices":[{"name":7,"vram_total":25769803776}]})"),
       R"({"device":"?","ok":true,"version":"?","vram_gb":24.0})"},
      {"system and devices of the wrong kind", ok_reply(R"({"system":"0.3","devices":{"name":"GPU"}})"), defaults},
      {"only the first device counts", ok_reply(R"({"devices":[1,{"name":"GPU","vram_total":25769803776}]})"),
       defaults},
      {"texts escaped on the way out", ok_reply(R"({"devices":[{"name":"A \"B\" \\ C\n"}]})"),
       R"({"device":"A \"B\" \\ C\n","ok":true,"version":"?","vram_gb":0.0})"},
      {"escapes come out as UTF-8", ok_reply(R"({"devices":[{"name":"\u663e\u5361"}]})"),
       R"({"device":"显卡","ok":true,"version":"?","vram_gb":0.0})"},
      {"invalid UTF-8 in a name", ok_reply("{\"devices\":[{\"name\":\"GPU\xff\"}]}"),
       "{\"device\":\"GPU\uFFFD\",\"ok\":true,\"version\":\"?\",\"vram_gb\":0.0}"},
      // Video memory.
      {"24 GiB", vram_reply("25769803776"), vram_answer("24.0")},
      {"7.9956 GiB rounds to 8.0", vram_reply("8585210127"), vram_answer("8.0")},
      {"a half goes away from zero", vram_reply("268435456"), vram_answer("0.3")},  // 0.25 GiB
      {"zero", vram_reply("0"), vram_answer("0.0")},
      {"largest integer", vram_reply("18446744073709551615"), vram_answer("17179869184.0")},
      {"beyond 64 bits", vram_reply("18446744073709551616"), vram_answer("0.0")},
      {"exponent", vram_reply("8.5e9"), vram_answer("0.0")},
      {"fraction", vram_reply("8000000000.0"), vram_answer("0.0")},
      {"text", vram_reply("\"25769803776\""), vram_answer("0.0")},
      {"negative", vram_reply("-25769803776"), vram_answer("0.0")},
      {"null", vram_reply("null"), vram_answer("0.0")},
  };
  for (const auto& c : cases) EXPECT_EQ(comfy_probe_reply(c.reply), c.probe) << c.name;
}

TEST(ComfyProbe, SendsOneExactRequestAndReadsTheWholeReply) {
  // Small pieces, so the reply has to be put together from several receives.
  RawTcpServer server({.bytes = ok_reply(kStats), .piece_size = 7});

  auto probe = comfy_probe(url_of(server, "//"));

  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_EQ(*probe, kStatsAnswer);
  ASSERT_TRUE(server.wait_for_closed(1));  // the probe closed its end
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0], "GET /system_stats HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                      "\r\nConnection: close\r\n\r\n");
}

TEST(ComfyProbe, AServerThatClosesWithoutAnsweringIsNotAnError) {
  RawTcpServer server({.mode = RawTcpAnswer::Mode::Close});

  auto probe = comfy_probe(url_of(server));

  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_EQ(*probe, R"({"ok":false,"detail":""})");
}

TEST(ComfyProbe, ReadsNoMoreThanTheLimit) {
  // A body with a padding member in the middle, so any cut inside it breaks the JSON.
  auto reply_of_size = [](std::size_t size) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string open = R"({"devices":[{"name":"GPU","vram_total":25769803776}],"pad":")";
    const std::string close = R"(","system":{"comfyui_version":"v1"}})";
    return head + open + std::string(size - head.size() - open.size() - close.size(), 'x') + close;
  };
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string probe;
  };
  const Case cases[] = {
      // Whole at exactly the limit and followed by more: parses only if the probe stops right
      // at the limit, neither before nor after.
      {"the limit, then more", reply_of_size(kComfyProbeReplyLimit) + std::string(100000, 'x'), vram_answer("24.0")},
      {"cut inside the body", reply_of_size(kComfyProbeReplyLimit + 1), std::string(kDefaults)},
  };
  for (const auto& c : cases) {
    RawTcpServer server({.bytes = c.bytes});
    auto probe = comfy_probe(url_of(server));
    ASSERT_TRUE(probe.has_value()) << c.name << ": " << probe.error();
    EXPECT_EQ(*probe, c.probe) << c.name;
  }
}

TEST(ComfyProbe, NothingListeningNamesTheAddressText) {
  // Bound but not listening: the port stays ours, and a connection to it is refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io);
  closed.open(boost::asio::ip::tcp::v4());
  closed.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string port = std::to_string(closed.local_endpoint().port());

  auto probe = comfy_probe("http://127.0.0.1:" + port + "/");

  ASSERT_FALSE(probe.has_value()) << *probe;
  EXPECT_EQ(probe.error(), "连不上 127.0.0.1:" + port + "：" + error_text(boost::asio::error::connection_refused) +
                               "（ComfyUI 没启动，或端口不对）");
}

TEST(ComfyProbe, AServerThatNeverAnswersTimesOutTheReceive) {
  RawTcpServer server({.mode = RawTcpAnswer::Mode::Silent});

  auto probe = comfy_probe(url_of(server), {.receive = std::chrono::milliseconds(50)});

  ASSERT_FALSE(probe.has_value()) << *probe;
  EXPECT_EQ(probe.error(), "读取响应失败：" + error_text(boost::asio::error::timed_out));
  EXPECT_TRUE(server.wait_for_closed(1));  // the failed probe closed the connection too
}

TEST(ComfyProbe, AddressesThatDoNotResolve) {
  RawTcpServer server({.bytes = ok_reply(kStats)});
  const std::string port = std::to_string(server.port());
  const std::string cases[] = {
      "HTTP://127.0.0.1:" + port,               // the scheme stays and becomes part of the host
      "http://127.0.0.1",                       // no port
      "http://127.0.0.1:" + port + "/system_stats",  // a path behind the port
      "http://127.0.0.1:65536",
      "http://127.0.0.1:-1",
      "http://127.0.0.1:",
      "http://[::1]" + port,  // no colon between the bracket and the port
      "",
  };
  for (const auto& url : cases) {
    auto probe = comfy_probe(url);
    ASSERT_FALSE(probe.has_value()) << url << " gave " << *probe;
    EXPECT_TRUE(probe.error().starts_with("地址无法解析：")) << url << ": " << probe.error();
    EXPECT_GT(probe.error().size(), std::string_view("地址无法解析：").size()) << url;
  }
}

TEST(ComfyProbe, AddressesThatReachTheServer) {
  RawTcpServer server({.bytes = ok_reply(kStats)});
  const std::string port = std::to_string(server.port());
  const std::string cases[] = {
      "http://127.0.0.1:" + port + "///",
      "https://127.0.0.1:" + port,  // still plain HTTP on that port
      "http://http://127.0.0.1:" + port + "/",
      "127.0.0.1:" + port,
  };
  std::size_t connections = 0;
  for (const auto& url : cases) {
    auto probe = comfy_probe(url);
    ASSERT_TRUE(probe.has_value()) << url << ": " << probe.error();
    EXPECT_EQ(*probe, kStatsAnswer) << url;
    ASSERT_TRUE(server.wait_for_closed(++connections)) << url;
    EXPECT_TRUE(server.received().back().starts_with("GET /system_stats HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n"))
        << url;
  }
}

TEST(ComfyProbe, BracketedIpv6AddressWithPort) {
  std::optional<RawTcpServer> server;
  try {
    server.emplace(RawTcpAnswer{.bytes = ok_reply(kStats)}, "::1");
  } catch (const boost::system::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  const std::string address = "[::1]:" + std::to_string(server->port());

  auto probe = comfy_probe("http://" + address + "/");

  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_EQ(*probe, kStatsAnswer);
  ASSERT_TRUE(server->wait_for_closed(1));
  EXPECT_TRUE(server->received()[0].starts_with("GET /system_stats HTTP/1.1\r\nHost: " + address + "\r\n"));
}

}  // namespace
}  // namespace ostrel::desktop
