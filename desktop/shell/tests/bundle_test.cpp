// The Linux bundle as cmake --install lays it out.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "tests/fixtures/run_process.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel::testing {
namespace {

// Installs the finished build tree into a fresh temporary prefix and checks what landed there, so
// the machine's own folders stay untouched.
TEST(Bundle, InstallsBothProgramsSideBySideWithTheDesktopEntryAndIcon) {
  TempDir prefix;
  auto installed =
      run_process(OSTREL_CMAKE_COMMAND, {"--install", OSTREL_BUILD_DIR, "--prefix", prefix.path().string()});
  // Nothing below can hold after a failed install, so the test stops here and prints the output of
  // cmake.
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  namespace fs = std::filesystem;
  for (const char* program : {"bin/ostrel-desktop", "bin/ostrel-agent"}) {
    // A missing program gives a status of type not_found instead of an exception, so the loop goes
    // on to check the other one.
    auto status = fs::status(prefix / program);
    EXPECT_TRUE(fs::is_regular_file(status)) << program;
    EXPECT_NE(status.permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  }
  auto entry = read_file(prefix / "share/applications/com.ostrel.desktop.desktop");
  ASSERT_TRUE(entry.has_value());
  // The newlines on both sides make each key match as a whole line: "Exec=ostrel-desktop --x"
  // would not pass.
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=ostrel 节点\n",
                           "\nExec=ostrel-desktop\n", "\nIcon=com.ostrel.desktop\n"}) {
    EXPECT_NE(entry->find(line), std::string::npos) << line;
  }
  // The two fallbacks differ so that two unreadable files cannot compare as equal.
  EXPECT_EQ(read_file(prefix / "share/icons/hicolor/256x256/apps/com.ostrel.desktop.png").value_or(""),
            read_file(OSTREL_ICON_PNG).value_or("-"));
}

}  // namespace
}  // namespace ostrel::testing
