// The child that the Windows process tests start (Windows has no /bin/sh): each argument pair
// is one step, done in order.
//   out TEXT | err TEXT   write TEXT to standard output or error
//   args -                write each argument after this one on a line of its own, then stop
//   env NAME              write the variable's value, or "<unset>"
//   cwd -                 write the working folder
//   argv0 -               write the name it was started by
//   flood N               write N bytes of "x"
//   exit N                end with exit code N
//   hang -                wait forever

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/env.hpp"
#include "base/files.hpp"

int main(int argc, char** argv) {
  ostrel::prepare_standard_streams();
  std::vector<std::string> args = ostrel::program_arguments(argc, argv);
  auto put = [](std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  };
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    const std::string& step = args[i];
    const std::string& value = args[i + 1];
    if (step == "out") put(stdout, value);
    if (step == "err") put(stderr, value);
    if (step == "args") {
      for (std::size_t k = i + 2; k < args.size(); ++k) put(stdout, args[k] + "\n");
      return 0;
    }
    if (step == "env") put(stdout, ostrel::env_text(value.c_str()).value_or("<unset>"));
    if (step == "cwd") {
      std::error_code ignored;
      put(stdout, ostrel::path_to_utf8(std::filesystem::current_path(ignored)));
    }
    if (step == "argv0") put(stdout, args[0]);
    if (step == "flood") put(stdout, std::string(std::stoul(value), 'x'));
    if (step == "exit") return std::atoi(value.c_str());
    if (step == "hang") Sleep(INFINITE);
  }
  return 0;
}
