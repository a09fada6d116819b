#include "desktop/shell/page_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "desktop/program/assets.hpp"

namespace ostrel::desktop {
std::span<const EmbeddedFile> test_pages();

namespace {

std::string file_text(const std::filesystem::path& path) {
  auto text = read_file(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

// Every page is served exactly as the build generated it, from far fewer stored bytes.
TEST(PageTable, ServesTheGeneratedPagesByteForByte) {
  struct Case {
    std::span<const EmbeddedFile> table;
    std::filesystem::path folder;
    std::vector<std::string_view> keys;
  };
  const Case cases[] = {
      {program_pages(), OSTREL_UI_DIR, {"/index.html", "/setup.html"}},
      {test_pages(), OSTREL_TEST_PAGES_DIR, {"/api.html", "/events.html", "/nav.html", "/idle.html"}},
  };
  for (const Case& c : cases) {
    PageTable table(c.table);
    ASSERT_EQ(table.files().size(), c.keys.size());
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const EmbeddedFile& file = table.files()[i];
      EXPECT_EQ(file.key, c.keys[i]);
      EXPECT_EQ(file.encoding, Encoding::Brotli) << file.key;
      std::string expected = file_text(c.folder / std::string(c.keys[i]).substr(1));
      auto served = table.serve(c.keys[i]);
      ASSERT_TRUE(served.has_value()) << c.keys[i] << ": " << served.error().message();
      EXPECT_EQ(*served, expected) << c.keys[i];
      EXPECT_EQ(file.size, expected.size()) << c.keys[i];
      EXPECT_LT(file.bytes.size(), expected.size()) << c.keys[i] << " is not stored compressed";
    }
  }
}

TEST(PageTable, TheGeneratedPagesCarryThisBuildsHub) {
  std::string index = file_text(std::filesystem::path(OSTREL_UI_DIR) / "index.html");
  EXPECT_EQ(index.find("@OSTREL_HUB"), std::string::npos);
}

TEST(PageTable, TheIconIsStoredAsItIs) {
  PageTable icons(program_icon());
  auto icon = icons.serve("/icon.png");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(*icon, file_text(OSTREL_ICON_PNG));
  EXPECT_EQ(icons.files()[0].encoding, Encoding::Stored);
}

TEST(PageTable, AnyOtherKeyIsNotFound) {
  PageTable table(program_pages());
  for (std::string_view key : {"/missing.html", "index.html", "/index.html/", "", "/", "/INDEX.html", "/index.htm",
                               "//index.html", "/./index.html"}) {
    auto served = table.serve(key);
    ASSERT_FALSE(served.has_value()) << key;
    EXPECT_EQ(served.error(), (PageError{PageError::Kind::NotFound, std::string(key)})) << key;
  }
  EXPECT_EQ(table.serve("/nope.html").error().message(), "找不到 /nope.html");
}

TEST(PageTable, BytesThatDoNotDecodeToTheirSizeAreDamaged) {
  static constexpr std::array<unsigned char, 4> kGarbage{0xde, 0xad, 0xbe, 0xef};
  PageTable index(program_pages());
  std::span<const unsigned char> real = index.files()[0].bytes;
  const EmbeddedFile files[] = {
      {"/garbage.html", Encoding::Brotli, kGarbage, 100},
      {"/short.html", Encoding::Brotli, real, index.files()[0].size + 1},  // decodes to one byte less
      {"/cut.html", Encoding::Brotli, real.first(real.size() / 2), index.files()[0].size},
      {"/stored.png", Encoding::Stored, kGarbage, 5},
  };
  PageTable table(files);
  for (const EmbeddedFile& file : files) {
    auto served = table.serve(file.key);
    ASSERT_FALSE(served.has_value()) << file.key;
    EXPECT_EQ(served.error().kind, PageError::Kind::Damaged) << file.key;
    EXPECT_EQ(served.error().message(), "内嵌文件已损坏：" + std::string(file.key));
  }
}

TEST(PageTable, ContentTypesFollowTheExtension) {
  struct Case {
    std::string_view key;
    std::string_view type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/icon.png", "image/png"},
      {"/data.json", "application/json"},
      {"/blob", "application/octet-stream"},
      {"/index.html.bak", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

}  // namespace
}  // namespace ostrel::desktop
