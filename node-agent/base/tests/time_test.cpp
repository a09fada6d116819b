#include "base/time.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Rfc3339, TruncatesToMilliseconds) {
  using namespace std::chrono;
  struct Case {
    SystemTime time;
    const char* text;
  };
  const SystemTime epoch{};
  const Case cases[] = {
      {epoch, "1970-01-01T00:00:00.000Z"},
      {epoch + seconds(1767225600), "2026-01-01T00:00:00.000Z"},
      {epoch + seconds(1767225600) + microseconds(999'999), "2026-01-01T00:00:00.999Z"},
      {epoch + seconds(951782400) + hours(23) + minutes(59) + seconds(59) + milliseconds(7),
       "2000-02-29T23:59:59.007Z"},
      {epoch - milliseconds(1), "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.time), c.text);
}

TEST(Rfc3339, NowHasTheFixedForm) {
  auto text = now_rfc3339();
  ASSERT_EQ(text.size(), 24u) << text;
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text[19], '.');
  EXPECT_EQ(text.back(), 'Z');
}

}  // namespace
}  // namespace ostrel
