#pragma once
// The agent's log: one line per event on standard error, each beginning "[ostrel-agent] ".

#include <string_view>

#include <fmt/format.h>

namespace ostrel {

inline constexpr std::string_view kLogPrefix = "[ostrel-agent] ";

// Writes prefix, text and a line feed as one write under one lock, so lines from
// concurrent tasks never interleave. Control characters of the text, line breaks included,
// are written escaped ("\n", "\r", "\t", "\u001b"), so one call is always one line.
void log_line(std::string_view text);

template <class... Args>
void log_fmt(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ostrel
