#include "base/log.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::string_literals;

// What one log call writes to standard error.
template <class... Args>
std::string logged(fmt::format_string<Args...> format, Args&&... args) {
  ::testing::internal::CaptureStderr();
  log_fmt(format, std::forward<Args>(args)...);
  return ::testing::internal::GetCapturedStderr();
}

TEST(Log, OutsideTextNeverBreaksTheLine) {
  struct Case {
    const char* name;
    std::string outside;
    std::string line;
  };
  const Case cases[] = {
      {"plain", "t-1", "[ostrel-agent] 收到 task.cancel：t-1 None\n"},
      {"a forged agent line", "t-1\n[ostrel-agent] 已上线：node_status=online",
       "[ostrel-agent] 收到 task.cancel：t-1\\n[ostrel-agent] 已上线：node_status=online None\n"},
      {"a carriage return that would overwrite the line", "t-1\r[ostrel-agent] 已上线",
       "[ostrel-agent] 收到 task.cancel：t-1\\r[ostrel-agent] 已上线 None\n"},
      {"NUL bytes", "t\0-1\0"s, "[ostrel-agent] 收到 task.cancel：t\\u0000-1\\u0000 None\n"},
      {"tab, escape and delete", "a\tb\x1b[2Jc\x7f", "[ostrel-agent] 收到 task.cancel：a\\tb\\u001b[2Jc\\u007f None\n"},
      {"the last control character and the first that is none", "\x1f ",
       "[ostrel-agent] 收到 task.cancel：\\u001f  None\n"},
      {"a backslash stays as it is", R"(C:\work\n)", "[ostrel-agent] 收到 task.cancel：C:\\work\\n None\n"},
      {"UTF-8 passes unchanged", "任务\xC2\x85", "[ostrel-agent] 收到 task.cancel：任务\xC2\x85 None\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logged("收到 task.cancel：{} {}", c.outside, "None"), c.line) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
