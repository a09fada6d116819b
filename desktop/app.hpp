#pragma once
// What the program is, fixed at build time: its names, version, identifier and its one window.

#include <string_view>

namespace ostrel::desktop {

inline constexpr std::string_view kProductName = "ostrel";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kPackageName = "ostrel-desktop";
inline constexpr std::string_view kDescription = "ostrel 房东端桌面 App（Windows / macOS / Linux）";

// Names the owner's data folder (the token, the ComfyUI settings) and the application on the
// desktop bus, so a second start finds the first.
inline constexpr std::string_view kIdentifier = "com.ostrel.desktop";

// The one window, created at start, visible and focused; the system places it.
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "ostrel 节点";
inline constexpr int kWindowWidth = 520;
inline constexpr int kWindowHeight = 560;
inline constexpr std::string_view kWindowPage = "index.html";

}  // namespace ostrel::desktop
