// The program's standard output on Linux's /dev/full, which takes no byte: the failed write
// fails the print mode.

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/fixtures/run_process.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

using testing::run_process;
using testing::TempDir;

class AgentBinaryOnLinux : public ::testing::Test {
 protected:
  const std::filesystem::path binary{OSTREL_AGENT_BIN};
};

TEST_F(AgentBinaryOnLinux, AFailedWriteToStandardOutputFailsThePrintMode) {
  TempDir dir;
  auto command = binary.string() + " --print-hello --state-dir " + (dir / "state").string() + " > /dev/full";
  auto run = run_process("/bin/sh", {"-c", command});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("[ostrel-agent] 失败：写入标准输出"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace ostrel
