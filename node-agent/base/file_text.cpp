#include "base/file_text.hpp"

#include <fstream>

namespace ostrel {

// istream::read turns a failing read (a folder opens fine on POSIX and fails on the first
// read) into badbit; the streambuf iterators would let the library's exception through.
std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (true) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    if (!in) return text;  // end of file
  }
}

}  // namespace ostrel
