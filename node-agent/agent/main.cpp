// ostrel-agent: the node agent's process entry.

#include <csignal>

#include "agent/cli.hpp"
#include "base/log.hpp"

int main(int argc, char** argv) {
  // A hub or local server that closes its socket must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto cli = ostrel::parse_cli(argc, argv);
  if (!cli) return cli.error();

  if (auto checked = ostrel::check_cli(*cli); !checked) {
    ostrel::log_line("失败：" + checked.error().alternate());
    return 1;
  }
  // The start-up sequence and the modes are not wired in yet.
  ostrel::log_line("失败：运行模式尚未接入");
  return 1;
}
