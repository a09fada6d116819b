// A body file whose writes fail after it was created: /dev/full takes the open and refuses
// every byte, as a disk that fills up during a download would.

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "tests/fixtures/http_server.hpp"
#include "tests/fixtures/loopback_client.hpp"

namespace ostrel {
namespace {

class HttpFilesPosixTest : public ::testing::Test, protected testing::LoopbackTest {};

TEST_F(HttpFilesPosixTest, AWriteThatFailsMidwayEndsTheExchangeWithAFileFault) {
  testing::HttpServer server;
  server.reply("GET", "/input", testing::ScriptedReply::text(200, std::string(1 << 20, 'x')));
  HttpRequest request{.method = HttpMethod::GET, .url = server.url("/input"), .headers = {}, .body = {}};
  request.save_to = "/dev/full";

  auto result = run(http_->send(request));
  ASSERT_FALSE(result);
  HttpFileFault fault{.kind = HttpFileFault::Kind::Unwritable,
                      .cause = std::make_error_code(std::errc::no_space_on_device)};
  EXPECT_EQ(result.error(), HttpError::file_fault("/dev/full", fault)) << result.error().debug();
}

}  // namespace
}  // namespace ostrel
