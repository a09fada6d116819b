#include "desktop/open_url.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace ostrel::desktop {
namespace {

TEST(OpenUrl, OnlyAbsoluteWebAddressesReachTheOpener) {
  struct Case {
    std::string_view url;
    bool opened;
  };
  const Case cases[] = {
      {"https://hub.example/pay?a=1&b=2|x;y`z$(w)", true},  // what a shell would act on goes over as it is
      {"http://127.0.0.1:4000/", true},
      {"HTTPS://hub.example", true},
      {"file:///etc/passwd", false},
      {"/home/owner/file.html", false},
      {"javascript:alert(1)", false},
      {"mailto:owner@example.com", false},
      {"ostrel://app/index.html", false},
      {"http:no-host", false},
      {"https://", false},
      {"https://:443/", false},
      {"https://hub.example/a b", false},
      {"https://hub.example/\nsecond line", false},
      {"https:hub.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> handed;
    auto opener = [&](const std::string& url) -> std::expected<void, std::string> {
      handed.push_back(url);
      return {};
    };
    auto result = open_url(c.url, opener);
    EXPECT_EQ(result.has_value(), c.opened) << c.url;
    if (c.opened) {
      EXPECT_EQ(handed, std::vector<std::string>{std::string(c.url)}) << "exactly the address, once";
    } else {
      EXPECT_TRUE(handed.empty()) << c.url;
      EXPECT_TRUE(result.error().starts_with("无法打开浏览器：")) << result.error();
    }
  }
}

TEST(OpenUrl, TheOpenersFailureIsReplied) {
  auto failing = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected("No application is registered as handling this file");
  };
  EXPECT_EQ(open_url("https://hub.example", failing),
            std::unexpected("无法打开浏览器：No application is registered as handling this file"));
}

}  // namespace
}  // namespace ostrel::desktop
