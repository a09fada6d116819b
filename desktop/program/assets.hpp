#pragma once
// The program's embedded files, generated at build time (the ostrel_desktop_assets library).

#include <span>

#include "desktop/shell/embedded.hpp"

namespace ostrel::desktop {

// "/index.html" and "/setup.html", Brotli-compressed, with this build's hub written in.
std::span<const EmbeddedFile> program_pages();

// "/icon.png", the 256 × 256 application icon.
std::span<const EmbeddedFile> program_icon();

}  // namespace ostrel::desktop
