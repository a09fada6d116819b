#include "base/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace ostrel {
namespace {

// Appends text with every control character (U+0000 to U+001F and U+007F) written as an
// escape, so that outside text inside a message (a hub's task id, a server's error) can never
// end the line early and forge one of the agent's own lines, and no NUL reaches the reader.
// The backslash itself is not escaped: paths and the quoted debug forms keep reading as they
// do, at the price that a "\n" from outside reads like an escaped line feed. The log is read
// by people, never decoded back. Bytes from 0x80 up, UTF-8 included, pass unchanged.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
}

}  // namespace

void log_line(std::string_view text) {
  static std::mutex mutex;
  std::string line;
  line.reserve(kLogPrefix.size() + text.size() + 1);
  line += kLogPrefix;
  append_escaped(line, text);
  line.push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ostrel
