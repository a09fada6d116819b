#include "machine/discover.hpp"

#include <chrono>
#include <memory>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tests/fixtures/http_server.hpp"
#include "tests/fixtures/run_to_end.hpp"
#include "tests/fixtures/system_texts.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

using testing::HttpServer;
using testing::ScriptedReply;

// The seam's test fake: every send gets the same canned result; requests are kept.
class CannedTransport final : public HttpTransport {
 public:
  explicit CannedTransport(HttpResult result) : result_(std::move(result)) {}
  boost::asio::awaitable<HttpResult> send(HttpRequest request) override {
    sent.push_back(std::move(request));
    co_return result_;
  }
  std::vector<HttpRequest> sent;

 private:
  HttpResult result_;
};

TEST(Discovery, DefaultProbesAndBaseUrl) {
  EXPECT_EQ(default_probes(), (std::vector<ProbeSpec>{{8188, ServiceKind::comfyui},
                                                      {8080, ServiceKind::llama_cpp},
                                                      {11434, ServiceKind::ollama},
                                                      {7000, ServiceKind::lumfer}}));
  EXPECT_EQ(local_base_url(8189), "http://127.0.0.1:8189");
}

TEST(Discovery, ShapeOfEachKind) {
  struct Case {
    ServiceKind kind;
    const char* json;
    bool matches;
  };
  const Case cases[] = {
      {ServiceKind::comfyui, R"({"system":{}})", true},
      {ServiceKind::comfyui, R"({"devices":null})", true},
      {ServiceKind::comfyui, R"({"system":"text"})", false},
      {ServiceKind::comfyui, R"({"version":"1"})", false},
      {ServiceKind::llama_cpp, R"({"default_generation_settings":{}})", true},
      {ServiceKind::llama_cpp, R"({"model_path":"/m.gguf"})", true},
      {ServiceKind::llama_cpp, R"({"build_info":1})", true},
      {ServiceKind::llama_cpp, R"({"version":"1"})", false},
      {ServiceKind::ollama, R"({"version":null})", true},
      {ServiceKind::ollama, R"({"build_info":"b1"})", false},
      {ServiceKind::lumfer, R"({"data":[]})", true},
      {ServiceKind::lumfer, R"({"data":{}})", false},
      {ServiceKind::lumfer, R"({"models":7})", true},
      {ServiceKind::ollama, R"(["version"])", false},
      {ServiceKind::comfyui, R"("system")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_service_shape(c.kind, Json::parse(c.json)), c.matches)
        << service_kind_text(c.kind) << " " << c.json;
  }
}

TEST(Discovery, IdentifyServiceFromCannedReplies) {
  struct Case {
    const char* name;
    ProbeSpec probe;
    HttpResponse reply;
    bool reachable;
    std::optional<std::string> version;
    std::optional<std::string> notes;
  };
  const ProbeSpec comfy{8188, ServiceKind::comfyui};
  const ProbeSpec llama{8080, ServiceKind::llama_cpp};
  const ProbeSpec ollama{11434, ServiceKind::ollama};
  const ProbeSpec lumfer{7000, ServiceKind::lumfer};
  const std::string ready = "模型清单未采集（M0）：任务下发时按 requires.models 校验";
  const std::string no_version = "已识别服务，但版本端点未给出版本号";
  const Case cases[] = {
      {"comfyui with version", comfy, {200, R"({"system":{"comfyui_version":"0.3.10"},"devices":[]})"}, true,
       "0.3.10", ready},
      {"comfyui devices only", comfy, {200, R"({"devices":[]})"}, true, std::nullopt,
       "已识别为 ComfyUI，但响应里没有 comfyui_version"},
      {"comfyui empty version kept", comfy, {200, R"({"system":{"comfyui_version":""}})"}, true, "", ready},
      {"comfyui wrong shape", comfy, {200, R"({"status":"ok"})"}, false, std::nullopt,
       "端口有响应（HTTP 200）但响应形状不像 comfyui，判定为被其它程序占用"},
      {"llama.cpp build info", llama, {200, R"({"build_info":"b4500","model_path":"m"})"}, true, "b4500",
       std::nullopt},
      {"html on 8080", llama, {404, "<html>Not Found</html>"}, false, std::nullopt,
       "端口有响应（HTTP 404）但响应不是 JSON，判定为被其它程序占用"},
      {"other json on 8080", llama, {200, R"({"hello":"world"})"}, false, std::nullopt,
       "端口有响应（HTTP 200）但响应形状不像 llama_cpp，判定为被其它程序占用"},
      {"ollama version text", ollama, {200, R"({"version":"0.5.7"})"}, true, "0.5.7", std::nullopt},
      {"ollama version number", ollama, {200, R"({"version":5})"}, true, std::nullopt, no_version},
      {"ollama shape in a 404", ollama, {404, R"({"version":"0.5.7"})"}, true, "0.5.7", std::nullopt},
      {"ollama array", ollama, {200, R"(["version"])"}, false, std::nullopt,
       "端口有响应（HTTP 200）但响应形状不像 ollama，判定为被其它程序占用"},
      {"lumfer data without version", lumfer, {200, R"({"object":"list","data":[]})"}, true, std::nullopt,
       no_version},
      {"lumfer with version", lumfer, {500, R"({"models":[],"version":"1.2"})"}, true, "1.2", std::nullopt},
      {"lumfer plain string", lumfer, {200, R"("data")"}, false, std::nullopt,
       "端口有响应（HTTP 200）但响应形状不像 lumfer，判定为被其它程序占用"},
      {"lumfer not json", lumfer, {500, "oops"}, false, std::nullopt,
       "端口有响应（HTTP 500）但响应不是 JSON，判定为被其它程序占用"},
  };
  for (const auto& c : cases) {
    Facility facility = identify_service(c.probe, c.reply);
    EXPECT_EQ(facility.kind, service_kind_text(c.probe.kind)) << c.name;
    EXPECT_EQ(facility.endpoint, local_base_url(c.probe.port)) << c.name;
    EXPECT_EQ(facility.reachable, c.reachable) << c.name;
    EXPECT_EQ(facility.version, c.version) << c.name;
    EXPECT_EQ(facility.notes, c.notes) << c.name;
    EXPECT_FALSE(facility.models) << c.name;
    EXPECT_FALSE(facility.custom_nodes) << c.name;
  }
}

TEST(Discovery, TruncateCountsCharactersNotBytes) {
  EXPECT_EQ(truncate_160(std::string(500, 'a')), std::string(160, 'a'));
  EXPECT_EQ(truncate_160("short"), "short");
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "错";
  std::string expected;
  for (int i = 0; i < 160; ++i) expected += "错";
  EXPECT_EQ(truncate_160(chinese), expected);
  EXPECT_EQ(truncate_160(expected), expected);
}

TEST(Discovery, EachTransportErrorHasItsNote) {
  struct Case {
    HttpError error;
    std::string note;
  };
  const Case cases[] = {
      {HttpError::connect("Connection refused"), "连接失败：Connection refused"},
      {HttpError::timeout("operation timed out"), "探测超时（300ms）"},
      {HttpError::protocol(std::string(500, 'x')), "协议错误：" + std::string(160, 'x')},
      {HttpError::connect(std::string(300, 'y')), "连接失败：" + std::string(160, 'y')},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<CannedTransport>(std::unexpected(c.error));
    ProbeSpec probe{8189, ServiceKind::comfyui};
    Facility facility = testing::run_to_end(probe_facility(transport, probe, 300));
    EXPECT_EQ(facility, unreachable_facility(probe, c.note)) << c.error.debug();
    EXPECT_EQ(facility.endpoint, "http://127.0.0.1:8189");
    ASSERT_EQ(transport->sent.size(), 1u);
    const HttpRequest& sent = transport->sent[0];
    EXPECT_EQ(sent.method, HttpMethod::GET);
    EXPECT_EQ(sent.url, "http://127.0.0.1:8189/system_stats");
    EXPECT_TRUE(sent.headers.empty());
    EXPECT_FALSE(sent.body);
    EXPECT_EQ(sent.timeout_ms, 300u);
  }
}

// Against real sockets: a list of probes runs at once and comes back in list order.
class DiscoveryOverSockets : public ::testing::Test {
 protected:
  static std::uint16_t refused_port(boost::asio::ip::tcp::socket& bound) {
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    bound.open(endpoint.protocol());
    bound.bind(endpoint);  // bound, never listening: connections are refused
    return bound.local_endpoint().port();
  }

  testing::ScopedEnv no_http_proxy_{"http_proxy", nullptr};
  testing::ScopedEnv no_upper_http_proxy_{"HTTP_PROXY", nullptr};
  testing::ScopedEnv no_all_proxy_{"all_proxy", nullptr};
  testing::ScopedEnv no_upper_all_proxy_{"ALL_PROXY", nullptr};
  SharedHttpTransport client_ = http_client_new().value();
};

TEST_F(DiscoveryOverSockets, ResultsFollowTheListOrder) {
  HttpServer comfy, ollama, lumfer;
  comfy.reply("GET", "/system_stats", ScriptedReply::json(200, R"({"system":{"comfyui_version":"0.3.1"}})"));
  ollama.reply("GET", "/api/version", ScriptedReply::json(200, R"({"version":"0.5.7"})"));
  // lumfer answers last: its reply is held back until the others have been read.
  lumfer.route("GET", "/v1/models", [&](const testing::RecordedRequest&) {
    comfy.wait_for_requests(1, std::chrono::seconds(5));
    ollama.wait_for_requests(1, std::chrono::seconds(5));
    return ScriptedReply::json(200, R"({"data":[]})");
  });
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket bound(context);
  std::uint16_t refused = refused_port(bound);

  std::vector<ProbeSpec> probes = {{lumfer.port(), ServiceKind::lumfer},
                                   {comfy.port(), ServiceKind::comfyui},
                                   {refused, ServiceKind::llama_cpp},
                                   {ollama.port(), ServiceKind::ollama}};
  auto facilities = testing::run_to_end(probe_facilities(client_, probes, 5000));
  ASSERT_EQ(facilities.size(), 4u);
  EXPECT_EQ(facilities[0].kind, "lumfer");
  EXPECT_TRUE(facilities[0].reachable);
  EXPECT_EQ(facilities[1].version, "0.3.1");
  EXPECT_EQ(facilities[2], unreachable_facility(probes[2], "连接失败：" + testing::connection_refused_text()));
  EXPECT_EQ(facilities[3].version, "0.5.7");
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(facilities[i].endpoint, local_base_url(probes[i].port)) << i;
  }
}

TEST_F(DiscoveryOverSockets, SilentPortsEachTimeOutWithTheirNote) {
  constexpr std::uint64_t kLimitMs = 400;
  HttpServer silent[4];
  std::vector<ProbeSpec> probes;
  for (auto& server : silent) {
    server.reply("GET", "/system_stats", ScriptedReply::with_mode(ScriptedReply::Mode::Silent));
    probes.push_back({server.port(), ServiceKind::comfyui});
  }
  auto facilities = testing::run_to_end(probe_facilities(client_, probes, kLimitMs));

  ASSERT_EQ(facilities.size(), 4u);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(facilities[i], unreachable_facility(probes[i], "探测超时（400ms）")) << i;
  }
}

TEST_F(DiscoveryOverSockets, EmptyListGivesNoRecords) {
  EXPECT_TRUE(testing::run_to_end(probe_facilities(client_, {}, 300)).empty());
}

}  // namespace
}  // namespace ostrel
