/*
 * Starts ComfyUI through comfy_start with a fake python and checks what the child was given, or
 * the error text when nothing could be started. The fixture links the fake agent into a temporary
 * folder as python and points PATH there; the fake writes its arguments, working folder, streams
 * and environment to record.json, which the tests read back. That one file is the channel between
 * child and test, so loops that start several children remove it before each start. Tests needing
 * another search path set PATH again in their own scope.
 */
#include "desktop/comfy_start.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "desktop/tests/fake_agent.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel::desktop {
namespace {

using fakes::kFakeAgent;
using fakes::ScopedWorkingFolder;
using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;

// A python on PATH that records how it was started and exits.
class ComfyStart : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so PATH names the bin folder before it
  // exists; that is fine because python is looked up only once a test calls comfy_start.
  ComfyStart() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_symlink(kFakeAgent, dir_ / "bin" / "python");
  }

  // A ComfyUI folder under the temporary one, with main.py as a file or a folder.
  std::filesystem::path comfy_folder(const std::string& name, bool main_py_is_folder = false) {
    std::filesystem::path folder = dir_ / name;
    std::filesystem::create_directories(folder);
    if (main_py_is_folder) {
      std::filesystem::create_directories(folder / "main.py");
    } else {
      // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which a function
      // returning a path cannot do.
      EXPECT_TRUE(write_file(folder / "main.py", "print('ComfyUI')\n"));
    }
    return folder;
  }

  // Stays the first member: the initialisers below build paths from it, and it is destroyed after
  // them.
  TempDir dir_;
  ScopedEnv path_{"PATH", (dir_ / "bin").c_str()};
  ScopedEnv record_{"FAKE_AGENT_RECORD", (dir_ / "record.json").c_str()};
  ScopedEnv exit_{"FAKE_AGENT_EXIT", "0"};
  ScopedEnv stdout_{"FAKE_AGENT_STDOUT", nullptr};
  ScopedEnv stderr_{"FAKE_AGENT_STDERR", nullptr};
  ScopedEnv wait_for_{"FAKE_AGENT_WAIT_FOR", nullptr};
  // A marker the child must also see, which shows that the environment is handed on and not built
  // from nothing.
  ScopedEnv inherited_{"OSTREL_TEST_INHERITED", "kept"};
};

TEST_F(ComfyStart, RunsPythonMainPyInTheFolderAsGiven) {
  // Comes before the first start, so that the checks at the end of the loop mean something: the
  // child must lack kProgramsOwnVariable and must have kOwnersVariable with the owner's value.
  fakes::set_variables_for_this_program();
  struct Case {
    const char* folder;
    bool main_py_is_folder;
    std::uint16_t port;
  };
  // The second case shows that a main.py of any file type is enough to start, and that port 0 is
  // passed on as "0" and not refused.
  const Case cases[] = {
      {"Comfy UI ", false, 8188},  // the trailing blank is part of the name
      {"ComfyUI", true, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::path folder = comfy_folder(c.folder, c.main_py_is_folder);
    // Without this the second round could read the first round's record and compare the wrong pid
    // and folder.
    std::filesystem::remove(dir_ / "record.json");
    auto reply = comfy_start(folder.string(), c.port);
    auto record = fakes::wait_for_record(dir_ / "record.json");
    ASSERT_TRUE(record) << c.folder;
    // The pid in the reply must be the one the child recorded for itself, so it names the python
    // process and not some process in between.
    EXPECT_EQ(reply, Json(fmt::format("started pid={}", record->at("pid").get<long long>()))) << c.folder;
    EXPECT_EQ(record->at("argv"),
              Json({"python", "main.py", "--listen", "127.0.0.1", "--port", std::to_string(c.port)}))
        << c.folder;
    // canonical resolves links in the temporary path, since a process asking for its working
    // folder gets the resolved one.
    EXPECT_EQ(record->at("cwd"), std::filesystem::canonical(folder).string()) << c.folder;
    EXPECT_EQ(record->at("stdout"), "null") << c.folder;
    EXPECT_EQ(record->at("stderr"), "null") << c.folder;
    EXPECT_EQ(record->at("env").value("OSTREL_TEST_INHERITED", ""), "kept") << c.folder;
    EXPECT_FALSE(record->at("env").contains(fakes::kProgramsOwnVariable)) << c.folder;
    EXPECT_EQ(record->at("env").value(fakes::kOwnersVariable, ""), fakes::kOwnersValue) << c.folder;
  }
}

#if defined(__linux__)
// Debian has python3 and no python unless a package or a virtual environment adds one.
TEST_F(ComfyStart, OnLinuxPython3StandsInForAMissingPython) {
  std::filesystem::path folder = comfy_folder("ComfyUI");
  std::filesystem::create_directories(dir_ / "py3");
  std::filesystem::create_symlink(kFakeAgent, dir_ / "py3" / "python3");
  std::filesystem::create_directories(dir_ / "not executable");
  ASSERT_TRUE(write_file(dir_ / "not executable" / "python", "#!/bin/sh\n"));
  // Replaces all permission bits with read for the owner, so the file is found by name but cannot
  // be executed.
  std::filesystem::permissions(dir_ / "not executable" / "python", std::filesystem::perms::owner_read);
  struct Case {
    std::string path;
    std::string argv0;
  };
  const std::string bin = (dir_ / "bin").string(), py3 = (dir_ / "py3").string();
  // Both links lead to the same fake, so argv[0] is what tells which name was chosen. In the
  // second case the python that cannot be executed is passed over and the search goes on to
  // python3.
  const Case cases[] = {
      {py3, "python3"},
      {(dir_ / "not executable").string() + ":" + py3, "python3"},
      {py3 + ":" + bin, "python"},  // python wherever it is, before python3
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "record.json");
    ScopedEnv path("PATH", c.path.c_str());
    ASSERT_TRUE(comfy_start(folder.string(), 8188)) << c.path;
    auto record = fakes::wait_for_record(dir_ / "record.json");
    ASSERT_TRUE(record) << c.path;
    EXPECT_EQ(record->at("argv"), Json({c.argv0, "main.py", "--listen", "127.0.0.1", "--port", "8188"})) << c.path;
  }
}
#endif

// The child works in the ComfyUI folder: a relative PATH entry would find a python there, the
// way the child's own search would see it and, here, the way ours would too.
TEST_F(ComfyStart, APythonInARelativePathEntryIsNotRun) {
  std::filesystem::path folder = comfy_folder("ComfyUI");
  // A planted script leaves a marker file instead of a record, so the two outcomes can be told
  // apart.
  const std::string planted = "#!/bin/sh\ntouch '" + (dir_ / "planted python ran").string() + "'\n";
  for (const auto& place : {folder / "python", folder / "bin" / "python"}) {
    std::filesystem::create_directories(place.parent_path());
    ASSERT_TRUE(write_file(place, planted));
    std::filesystem::permissions(place, std::filesystem::perms::owner_all);
  }
  // The empty entry before the first colon means the current folder, as "." does, and "bin" is
  // relative too. All three come before the absolute entry, so a search that honoured them would
  // reach a planted python first.
  ScopedEnv path("PATH", (":.:bin:" + (dir_ / "bin").string()).c_str());
  ScopedWorkingFolder in_comfy(folder);

  ASSERT_TRUE(comfy_start(folder.string(), 8188));
  // Waits for either outcome, so a planted python that ran ends the wait at once and the checks
  // below say which one it was.
  ASSERT_TRUE(fakes::eventually([&] {
    return std::filesystem::exists(dir_ / "record.json") || std::filesystem::exists(dir_ / "planted python ran");
  }));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "planted python ran"));
  EXPECT_TRUE(fakes::read_record(dir_ / "record.json")) << "the python of the absolute PATH entry ran";
}

TEST_F(ComfyStart, AnswersItsErrorTexts) {
  comfy_folder("ComfyUI");
  std::filesystem::create_directories(dir_ / "no main");
  std::filesystem::create_directories(dir_ / "no python");
  std::filesystem::create_directories(dir_ / "not executable");
  ASSERT_TRUE(write_file(dir_ / "not executable" / "python", "#!/bin/sh\n"));
  std::filesystem::permissions(dir_ / "not executable" / "python",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Taken from the library, so the expected text follows the platform's wording.
  const std::string enoent = std::make_error_code(std::errc::no_such_file_or_directory).message();
  struct Case {
    std::string install_dir;
    std::string path;  // PATH; our fake python when empty
    std::string want;
  };
  const std::string d = dir_.path().string();
  // Blank input counts as no folder, the ideographic space U+3000 included, yet a trailing blank
  // in a real name is kept: "ComfyUI " fails although "ComfyUI" exists. A python that cannot be
  // executed gives the same error as none at all.
  const Case cases[] = {
      {"   ", "", "先填 ComfyUI 安装目录（含 main.py 的那一层）"},
      {"\u3000\t\n", "", "先填 ComfyUI 安装目录（含 main.py 的那一层）"},
      {"", "", "先填 ComfyUI 安装目录（含 main.py 的那一层）"},
      {d + "/no main", "", d + "/no main 下没有 main.py，确认选的是 ComfyUI 根目录"},
      {d + "/nowhere", "", d + "/nowhere 下没有 main.py，确认选的是 ComfyUI 根目录"},
      {d + "/ComfyUI ", "", d + "/ComfyUI  下没有 main.py，确认选的是 ComfyUI 根目录"},  // the blank is the name's
      {d + "/ComfyUI", d + "/no python", "启动 python main.py 失败：" + enoent},
      {d + "/ComfyUI", d + "/not executable", "启动 python main.py 失败：" + enoent},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path.empty() ? (dir_ / "bin").c_str() : c.path.c_str());
    EXPECT_EQ(comfy_start(c.install_dir, 8188), std::unexpected(c.want)) << c.install_dir << " with PATH " << c.path;
  }
  EXPECT_FALSE(fakes::read_record(dir_ / "record.json")) << "no python started";
}

}  // namespace
}  // namespace ostrel::desktop
