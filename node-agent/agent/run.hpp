#pragma once
// The agent's run after its command line: measure and identify the machine, build the hello
// and a start-up heartbeat, then serve the chosen mode.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/cli.hpp"
#include "base/blocking.hpp"
#include "base/failure.hpp"
#include "machine/hardware.hpp"

namespace ostrel {

// "<cpu> · <n> 核 · <mb>MB 内存 · <gpu> · <os>" for the start-up log line.
std::string machine_summary(const HardwareProfile& profile);

// "<os>|<cpu model>|<serial or no-serial>": the input of the derived node id.
std::string identity_text(const HardwareProfile& profile);

// The print, dry-run and once modes return when done; the normal mode never returns. The pool
// takes every blocking step of the run, and outlives it.
boost::asio::awaitable<Result<void>> run_agent(Cli cli, BlockingPool& pool);

}  // namespace ostrel
