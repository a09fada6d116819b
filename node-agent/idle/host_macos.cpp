// The macOS host: the kernel's CPU counters under the tool reads of MacHost (mac_host.hpp).

#include <mach/mach.h>
#include <mach/mach_host.h>

#include <memory>

#include "idle/host.hpp"
#include "idle/mac_host.hpp"

namespace ostrel {
namespace {

struct KernelCpuCounters {
  // Taken once: every mach_host_self() call adds a port right that would have to be released.
  mach_port_t host = mach_host_self();

  std::optional<CpuTimes> operator()() const {
    host_cpu_load_info_data_t load;
    mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
    if (host_statistics(host, HOST_CPU_LOAD_INFO, reinterpret_cast<host_info_t>(&load), &count) != KERN_SUCCESS) {
      return std::nullopt;
    }
    std::uint64_t idle = load.cpu_ticks[CPU_STATE_IDLE];
    std::uint64_t total =
        idle + load.cpu_ticks[CPU_STATE_USER] + load.cpu_ticks[CPU_STATE_SYSTEM] + load.cpu_ticks[CPU_STATE_NICE];
    return CpuTimes{.busy = total - idle, .total = total};
  }
};

}  // namespace

std::unique_ptr<HostReader> make_host_reader() { return std::make_unique<MacHost>(KernelCpuCounters{}); }

}  // namespace ostrel
