#include "base/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace ostrel {

void log_line(std::string_view text) {
  static std::mutex mutex;
  std::string line;
  line.reserve(kLogPrefix.size() + text.size() + 1);
  line += kLogPrefix;
  line += text;
  line.push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ostrel
