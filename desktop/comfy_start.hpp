#pragma once
// Starting ComfyUI from its install folder for the set-up page: one more background server per
// call, which nobody in the desktop keeps, waits for or stops.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace ostrel::desktop {

// Runs "python main.py --listen 127.0.0.1 --port {port}" in install_dir, taken exactly as given
// (white space included; only the test for an empty folder ignores it), its output discarded and
// its input and environment ours. python (on Linux, python3 when there is no python) is looked up
// in the absolute folders of PATH only: a relative entry would resolve inside the install folder,
// and run a python planted there.
// "started pid={pid}", or an error text.
std::expected<Json, std::string> comfy_start(std::string_view install_dir, std::uint16_t port);

}  // namespace ostrel::desktop
