// ostrel-agent: the node agent's process entry.

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/cli.hpp"
#include "agent/run.hpp"
#include "base/allocator.hpp"
#include "base/blocking.hpp"
#include "base/console.hpp"
#include "base/log.hpp"

namespace {

namespace asio = boost::asio;

// The blocking pool's threads. Its work lane serves the tool runs (df, each within DF_TIMEOUT) and
// the shards' file work. Its monitor lane serves the host readings and the monitor's allocator
// trim, which so never queue behind shard work: the display reader and the battery reader hold
// at most one thread each however long their reads hang (a later read of a reader whose job still
// runs fails at once), so one always serves the CPU reads and the trim. No pool job waits for
// another.
constexpr std::size_t kBlockingThreads = 4;
constexpr std::size_t kMonitorThreads = 3;

// Runs the agent on a multi-threaded runtime and gives the exit status.
//
// The agent's threads, all made here or by the start-up, none later: the I/O threads
// (hardware_concurrency clamped to 2..8, this one included), the blocking pool's
// kBlockingThreads + kMonitorThreads and the HTTP client's one transfer thread; beside them Asio's
// resolver keeps one thread for the hub connection's name lookups. At most 8 + 4 + 3 + 1 + 1 = 17.
// Only libcurl's lookups of a host name it has not cached (never of the local servers' 127.0.0.1)
// each take a thread of their own for as long as the lookup lasts.
int agent_main(ostrel::Cli cli) {
  asio::io_context runtime;
  // After the runtime, so it goes first: its last jobs hand their results to the stopped runtime.
  ostrel::BlockingPool pool(kBlockingThreads, kMonitorThreads);
  int status = 0;
  asio::co_spawn(runtime, ostrel::run_agent(std::move(cli), pool),
                 [&](std::exception_ptr crashed, ostrel::Result<void> result) {
                   if (crashed) {
                     ostrel::log_line("失败：内部错误");
                     status = 1;
                   } else if (!result) {
                     ostrel::log_line("失败：" + result.error().alternate());
                     status = 1;
                   }
                   runtime.stop();
                 });
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  runtime.run();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::set_allocator_limits();  // before any thread allocates
  ostrel::prepare_standard_streams();
  std::vector<std::string> arguments = ostrel::program_arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const auto& argument : arguments) pointers.push_back(argument.c_str());
  auto cli = ostrel::parse_cli(static_cast<int>(pointers.size()), pointers.data());
  if (!cli) return cli.error();
  return agent_main(std::move(*cli));
}
