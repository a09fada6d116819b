#pragma once
// What the program is, fixed at build time: its names, version and its one window, which the
// program hands to the shell.

#include <memory>
#include <string_view>

#include "desktop/commands.hpp"
#include "desktop/shell/context.hpp"
#include "desktop/shell/page_table.hpp"
#include "desktop/shell/shell.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kProductName = "ostrel";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kPackageName = "ostrel-desktop";
inline constexpr std::string_view kDescription = "ostrel 房东端桌面 App（Windows / macOS / Linux）";

// The one window, created at start, visible and focused; the system places it.
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "ostrel 节点";
inline constexpr int kWindowWidth = 520;
inline constexpr int kWindowHeight = 560;
inline constexpr std::string_view kWindowPage = "index.html";

// The program as the shell is told it.
ProgramInfo program_info();

// The program's context over the pages and icon table given (its embedded ones, or a test's).
AppContext program_context(PageTable pages, PageTable icons);

// What the program puts into the shell: the pages' commands over app, with the agent's output
// relayed to every page through the shell's events, and the agent's stop for the tray's quit.
// app must outlive every relay thread, so past main().
ShellHooks program_hooks(App& app, std::shared_ptr<EventSink> events);

}  // namespace ostrel::desktop
