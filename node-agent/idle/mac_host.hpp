#pragma once
// The macOS host but for its CPU counters: input idle time from ioreg, the power source from
// pmset and the front window's full-screen state from osascript, each tool started by absolute
// path and its output read as text. None of that needs macOS itself, so it is built and tested
// on every platform, against stand-in tools; host_macos.cpp adds the kernel's CPU counters.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "idle/cpu_usage.hpp"
#include "idle/host.hpp"

namespace ostrel {

// Where the tools are and how long each run may take: the system's own places unless a test
// points elsewhere. Each run is bounded, so a hanging tool only fails its reading.
struct MacTools {
  std::filesystem::path ioreg = "/usr/sbin/ioreg";
  std::filesystem::path pmset = "/usr/bin/pmset";
  std::filesystem::path osascript = "/usr/bin/osascript";
  std::chrono::milliseconds tool_timeout{1000};  // ioreg and pmset
  std::chrono::milliseconds probe_timeout{300};  // osascript's full-screen probe
};

class MacHost final : public HostReader {
 public:
  using CpuCounters = std::function<std::optional<CpuTimes>()>;

  explicit MacHost(CpuCounters cpu, MacTools tools = {}) : cpu_(std::move(cpu)), tools_(std::move(tools)) {}

  std::optional<CpuTimes> cpu_times() override { return cpu_(); }
  std::optional<std::uint64_t> input_idle_secs() override;
  std::optional<bool> on_battery() override;
  std::optional<bool> fullscreen_app() override;

  // The tools' own limits end a hanging run; this one, above them, only stands guard.
  std::chrono::milliseconds read_limit() const override { return tools_.tool_timeout + std::chrono::milliseconds(500); }

 private:
  CpuCounters cpu_;
  MacTools tools_;
};

}  // namespace ostrel
