/*
 * Builds the full line first, then writes and flushes it to standard error under one lock, so
 * concurrent calls don't mix their lines.
 */
#include "desktop/shell/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace ostrel::desktop {

void shell_log(std::string_view text) {
  static std::mutex mutex;
  std::string line;
  line.reserve(kShellLogPrefix.size() + text.size() + 1);
  line += kShellLogPrefix;
  line += text;
  line.push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ostrel::desktop
