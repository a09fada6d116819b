#pragma once
// The program's identifier, fixed at build time: what the core's files are kept under.

#include <string_view>

namespace ostrel::desktop {

// Names the owner's data folder (the token, the ComfyUI settings), the keyring's key, the
// session's runtime folder and the application on the desktop bus, so a second start finds the
// first.
inline constexpr std::string_view kIdentifier = "com.ostrel.desktop";

}  // namespace ostrel::desktop
