// ostrel-agent: the node agent's process entry.

#include <algorithm>
#include <csignal>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/cli.hpp"
#include "agent/run.hpp"
#include "base/log.hpp"

namespace {

namespace asio = boost::asio;

// Runs the agent on a multi-threaded runtime and gives the exit status.
int agent_main(ostrel::Cli cli) {
  asio::io_context runtime;
  int status = 0;
  asio::co_spawn(runtime, ostrel::run_agent(std::move(cli)),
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
  // A hub or local server that closes its socket must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto cli = ostrel::parse_cli(argc, argv);
  if (!cli) return cli.error();
  return agent_main(std::move(*cli));
}
