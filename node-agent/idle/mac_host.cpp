#include "idle/mac_host.hpp"

#include "base/process.hpp"
#include "idle/tool_output.hpp"

namespace ostrel {
namespace {

constexpr const char* kFullscreenScript =
    "tell application \"System Events\" to get value of attribute \"AXFullScreen\" of window 1 "
    "of (first process whose frontmost is true)";

}  // namespace

std::optional<std::uint64_t> MacHost::input_idle_secs() {
  auto text = run_with_timeout(tools_.ioreg, {"-c", "IOHIDSystem"}, tools_.tool_timeout);
  if (!text) return std::nullopt;
  auto seconds = parse_hid_idle_time(*text);
  if (!seconds) return std::nullopt;
  return whole_seconds(*seconds);
}

std::optional<bool> MacHost::on_battery() {
  auto text = run_with_timeout(tools_.pmset, {"-g", "ps"}, tools_.tool_timeout);
  if (!text) return std::nullopt;
  return reports_battery_power(*text);
}

std::optional<bool> MacHost::fullscreen_app() {
  auto text = run_with_timeout(tools_.osascript, {"-e", kFullscreenScript}, tools_.probe_timeout);
  if (!text) return std::nullopt;
  return parse_truthy(*text);
}

}  // namespace ostrel
