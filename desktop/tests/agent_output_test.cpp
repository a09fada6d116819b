#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "desktop/supervisor.hpp"

namespace ostrel::desktop {
namespace {

// The lines of a stream fed in reads of the given size (0: all at once).
std::vector<std::string> lines_of(std::string_view bytes, std::size_t read_size, std::size_t max_line) {
  std::vector<std::string> out;
  AgentOutputLines lines([&out](std::string line) { out.push_back(std::move(line)); }, max_line);
  if (read_size == 0) read_size = bytes.size() + 1;
  for (std::size_t at = 0; at < bytes.size(); at += read_size) lines.feed(bytes.substr(at, read_size));
  lines.finish();
  return out;
}

TEST(AgentOutputLines, SplitsRepairsAndCutsTheSameWhateverTheReads) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::vector<std::string> lines;
  };
  // Lines of at most 8 bytes here, so the cuts show; the relay's own limit is 64 KiB.
  const Case cases[] = {
      {"lines end at LF", "one\ntwo\n", {"one", "two"}},
      {"a CR before the LF is dropped", "one\r\ntwo\r\n", {"one", "two"}},
      {"a CR elsewhere stays", "a\rb\n", {"a\rb"}},
      {"empty lines are lines", "\n\r\nx\n", {"", "", "x"}},
      {"a last line without LF", "one\nlast", {"one", "last"}},
      {"a last CR without LF stays", "last\r", {"last\r"}},
      {"nothing", "", {}},
      {"invalid bytes become U+FFFD, and the lines go on", "a\xFF\nb\xE4\xB8\nc\n", {"a\uFFFD", "b\uFFFD", "c"}},
      {"a character split between reads is kept", "\xE4\xB8\xAD\xE6\x96\x87\n", {"中文"}},
      {"a long line in pieces", "abcdefghijkl\n", {"abcdefgh", "ijkl"}},
      {"twice the limit: no empty piece after", "abcdefghABCDEFGH\n", {"abcdefgh", "ABCDEFGH"}},
      {"a long line's CR LF", "abcdefghijklm\r\nx\n", {"abcdefgh", "ijklm", "x"}},
      {"a long line's last CR LF after a full piece", "abcdefghABCDEFGH\r\n", {"abcdefgh", "ABCDEFGH"}},
      {"cut on a character boundary", "中中中中中\n", {"中中", "中中", "中"}},
      {"cut after repair", "\xFF\xFF\xFF\n", {"\uFFFD\uFFFD", "\uFFFD"}},
      {"a long last line without LF", "abcdefghijklmnopqrst", {"abcdefgh", "ijklmnop", "qrst"}},
      {"a long line of invalid and valid bytes",
       "ab\xE4\xB8中\xF0\x9F\x98\x80\xF0\x9F\x98\n",
       {"ab\uFFFD中", "😀\uFFFD"}},
  };
  for (const auto& c : cases) {
    for (std::size_t read_size : {0, 1, 2, 3, 5}) {
      EXPECT_EQ(lines_of(c.bytes, read_size, 8), c.lines) << c.name << ", reads of " << read_size;
    }
  }
}

// A stream that never ends a line is relayed as it comes, in pieces of at most the limit.
TEST(AgentOutputLines, AnEndlessLineIsRelayedAsItComes) {
  std::vector<std::string> out;
  AgentOutputLines lines([&out](std::string line) { out.push_back(std::move(line)); }, 8);
  auto relayed = [&out] {
    std::size_t bytes = 0;
    for (const auto& piece : out) bytes += piece.size();
    return bytes;
  };
  for (int i = 0; i < 100; ++i) lines.feed("0123456789");
  EXPECT_GE(relayed(), 1000u - 8 - 4) << "no more than a piece and a few bytes wait for the line's end";
  for (const auto& piece : out) EXPECT_EQ(piece.size(), 8u);
  lines.finish();
  EXPECT_EQ(relayed(), 1000u);
}

}  // namespace
}  // namespace ostrel::desktop
