#include "desktop/comfy_cfg.hpp"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "desktop/tests/user_folders.hpp"

namespace ostrel::desktop {

// Failing rows show the values, not the bytes of the record.
void PrintTo(const ComfyCfg& cfg, std::ostream* out) { *out << cfg.to_json(); }

namespace {

namespace fs = std::filesystem;

using testing::mode_of;
using testing::system_text;

class ComfyCfgTest : public testing::UserFoldersTest {
 protected:
  void put_comfy(std::string_view bytes) {
    fs::create_directories(data_folder());
    std::ofstream(comfy_file(), std::ios::binary | std::ios::trunc) << bytes;
  }
};

TEST_F(ComfyCfgTest, IsSavedAsFiveLinesAndAnsweredOnOne) {
  auto saved = comfy_save("http://127.0.0.1:8190", R"(D:\AI\ComfyUI 目录)", 8190);
  const ComfyCfg want{.url = "http://127.0.0.1:8190", .install_dir = R"(D:\AI\ComfyUI 目录)", .port = 8190};
  EXPECT_EQ(saved, want);
  EXPECT_EQ(read_file_text(comfy_file()),
            "{\n"
            "  \"url\": \"http://127.0.0.1:8190\",\n"
            "  \"install_dir\": \"D:\\\\AI\\\\ComfyUI 目录\",\n"
            "  \"port\": 8190\n"
            "}");
  EXPECT_EQ(mode_of(comfy_file()), 0600);
  EXPECT_EQ(want.to_json(), R"({"url":"http://127.0.0.1:8190","install_dir":"D:\\AI\\ComfyUI 目录","port":8190})");
  EXPECT_EQ(comfy_load(), want);
}

TEST_F(ComfyCfgTest, TextsKeepEveryCharacterButTheJsonEscapes) {
  const ComfyCfg cfg{.url = "u\"q\"", .install_dir = "tab\tnl\ncr\r\x01\x7f✓🙂", .port = 0};
  EXPECT_EQ(cfg.to_file_text(),
            "{\n"
            "  \"url\": \"u\\\"q\\\"\",\n"
            "  \"install_dir\": \"tab\\tnl\\ncr\\r\\u0001\x7f✓🙂\",\n"
            "  \"port\": 0\n"
            "}");
  EXPECT_EQ(ComfyCfg::from_json(cfg.to_file_text()), cfg);
  EXPECT_EQ(ComfyCfg::from_json(cfg.to_json()), cfg);
}

TEST_F(ComfyCfgTest, TheStrictReaderAndTheDefaultsItFallsBackTo) {
  const ComfyCfg saved{.url = "http://127.0.0.1:8190", .install_dir = "/opt/ComfyUI", .port = 8190};
  const std::string keys = R"("url":"http://127.0.0.1:8190","install_dir":"/opt/ComfyUI")";
  struct Case {
    const char* name;
    std::string bytes;
    bool reads;  // as saved, else refused (and comfy_load gives the defaults)
  };
  const Case cases[] = {
      {"the written form", saved.to_file_text(), true},
      {"the reply form", saved.to_json(), true},
      {"another order", R"({"port":8190,"install_dir":"/opt/ComfyUI","url":"http://127.0.0.1:8190"})", true},
      {"other keys skipped", R"({"a":[1,{"b":2}],)" + keys + R"(,"port":8190,"z":null})", true},
      {"other keys may repeat", R"({"x":1,"x":{"y":1,"y":2},)" + keys + R"(,"port":8190})", true},
      {"an array of three", R"(["http://127.0.0.1:8190","/opt/ComfyUI",8190])", true},
      {"white space around", " \t\r\n{" + keys + ",\"port\":8190}\r\n\t ", true},
      {"port 70000", "{" + keys + ",\"port\":70000}", false},
      {"port 65536", "{" + keys + ",\"port\":65536}", false},
      {"port -1", "{" + keys + ",\"port\":-1}", false},
      {"port as text", "{" + keys + ",\"port\":\"8190\"}", false},
      {"port 1.5", "{" + keys + ",\"port\":1.5}", false},
      {"port 8190.0", "{" + keys + ",\"port\":8190.0}", false},
      {"port 1e3", "{" + keys + ",\"port\":1e3}", false},
      {"port null", "{" + keys + ",\"port\":null}", false},
      {"url not a text", R"({"url":1,"install_dir":"/opt/ComfyUI","port":8190})", false},
      {"install_dir null", R"({"url":"u","install_dir":null,"port":8190})", false},
      {"install_dir missing", R"({"url":"http://127.0.0.1:8190","port":8190})", false},
      {"url repeated", R"({"url":"a","url":"http://127.0.0.1:8190","install_dir":"/opt/ComfyUI","port":8190})", false},
      {"port repeated, same value", "{" + keys + ",\"port\":8190,\"port\":8190}", false},
      {"garbage after", "{" + keys + ",\"port\":8190}x", false},
      {"a second value", "{" + keys + ",\"port\":8190} {}", false},
      {"a form feed after", "{" + keys + ",\"port\":8190}\f", false},
      {"a byte-order mark", "\xEF\xBB\xBF{" + keys + ",\"port\":8190}", false},
      {"cut short", "{" + keys + ",\"port\":81", false},
      {"an array of two", R"(["http://127.0.0.1:8190","/opt/ComfyUI"])", false},
      {"an array of four", R"(["http://127.0.0.1:8190","/opt/ComfyUI",8190,1])", false},
      {"a bare text", R"("http://127.0.0.1:8190")", false},
      {"null", "null", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto read = ComfyCfg::from_json(c.bytes);
    if (c.reads) {
      EXPECT_EQ(read, saved) << c.name;
    } else {
      EXPECT_FALSE(read) << c.name;
    }
    put_comfy(c.bytes);
    EXPECT_EQ(comfy_load(), c.reads ? saved : ComfyCfg{}) << c.name;
    EXPECT_EQ(read_comfy_cfg(comfy_file()), c.reads ? std::optional(saved) : std::nullopt) << c.name;
  }
}

TEST_F(ComfyCfgTest, BeforeAnySaveTheDefaultsAndOnlyTheFolder) {
  auto loaded = comfy_load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->to_json(), R"({"url":"http://127.0.0.1:8188","install_dir":"","port":8188})");
  EXPECT_TRUE(fs::is_directory(data_folder()));
  EXPECT_FALSE(fs::exists(comfy_file()));
  EXPECT_EQ(read_comfy_cfg(comfy_file()), std::nullopt);
}

TEST_F(ComfyCfgTest, FailuresGiveTheirTexts) {
  {
    std::ofstream(root_ / "blocked") << "x";
    ostrel::testing::ScopedEnv data_home("XDG_DATA_HOME", (root_ / "blocked/data").c_str());
    EXPECT_EQ(comfy_load(), std::unexpected(system_text(std::errc::not_a_directory)));
    EXPECT_EQ(comfy_save("u", "d", 1), std::unexpected(system_text(std::errc::not_a_directory)));
  }
  fs::create_directories(comfy_file() / "inside");
  EXPECT_EQ(comfy_save("u", "d", 1),
            std::unexpected("无法写入 " + comfy_file().string() + "：" + system_text(std::errc::is_a_directory)));
  EXPECT_EQ(comfy_load(), ComfyCfg{}) << "an unreadable file is the defaults";
}

}  // namespace
}  // namespace ostrel::desktop
