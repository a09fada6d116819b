#pragma once
// The desktop program's log: one line per event on standard error, each beginning
// "[ostrel-desktop] ". Text from outside (an address a page asked for) goes in through
// debug_quoted, so it can never break or forge a line.

#include <string_view>

namespace ostrel::desktop {

inline constexpr std::string_view kShellLogPrefix = "[ostrel-desktop] ";

void shell_log(std::string_view text);

}  // namespace ostrel::desktop
