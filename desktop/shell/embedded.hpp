#pragma once
// A file compiled into the program: the pages the web view shows and the application icon.
// The tables are written at build time by ostrel-embed; nothing at run time can change them.

#include <cstddef>
#include <span>
#include <string_view>

namespace ostrel::desktop {

enum class Encoding {
  Stored,  // the bytes as they are (the icon: PNG is compressed already)
  Brotli,  // the pages: text that shrinks to about a third
};

struct EmbeddedFile {
  std::string_view key;                 // "/index.html": the path the file is asked for by
  Encoding encoding = Encoding::Stored;
  std::span<const unsigned char> bytes;  // as stored
  std::size_t size = 0;                  // as served, once decoded
};

}  // namespace ostrel::desktop
