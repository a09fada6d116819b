// The battery reading's time limit against a file that never answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/blocking.hpp"
#include "idle/power_supply.hpp"
#include "tests/fixtures/run_to_end.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<std::optional<bool>> timed_battery_read(TimedReader& reader, std::filesystem::path root) {
  auto job = [root] { return read_on_battery(root); };
  co_return co_await reader.read(std::move(job));
}

// A status file that never answers, as a FIFO that nobody writes: the read is given up at the
// limit instead of holding up the sampling round, as the host signals read the battery.
TEST(PowerSupply, ReadPastTheLimitCountsAsFailed) {
  testing::TempDir root;
  std::filesystem::create_directories(root / "BAT0");
  std::ofstream(root / "BAT0" / "type") << "Battery\n";
  const auto status = root / "BAT0" / "status";
  ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0);
  BlockingPool pool(1);
  TimedReader battery(pool, 50ms);
  EXPECT_EQ(testing::run_to_end(timed_battery_read(battery, root.path())), std::nullopt);
  // Release the stuck read: opening the write end (it waits for the reader) completes the
  // read's open, and closing it gives the read its end of file.
  int writer = ::open(status.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ::close(writer);
}

}  // namespace
}  // namespace ostrel
