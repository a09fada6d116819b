#include "desktop/program/program.hpp"

#include <utility>

#include "desktop/app.hpp"

namespace ostrel::desktop {

ProgramInfo program_info() {
  return ProgramInfo{kProductName, kVersion, kIdentifier,
                     WindowConfig{kWindowLabel, kWindowTitle, kWindowWidth, kWindowHeight}, kWindowPage};
}

AppContext program_context(PageTable pages, PageTable icons) {
  return build_app_context(program_info(), std::move(pages), std::move(icons));
}

}  // namespace ostrel::desktop
