// ostrel-agent: the node agent's process entry.

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/cli.hpp"
#include "agent/run.hpp"
#include "base/console.hpp"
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
  ostrel::prepare_standard_streams();
  std::vector<std::string> arguments = ostrel::program_arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const auto& argument : arguments) pointers.push_back(argument.c_str());
  auto cli = ostrel::parse_cli(static_cast<int>(pointers.size()), pointers.data());
  if (!cli) return cli.error();
  return agent_main(std::move(*cli));
}
