// Input download-and-verify over loopback: the shard frame's fetch of one input (GET, SHA-256
// check, write into the work folder) against `curl -o` followed by `sha256sum` on the same
// file from the same server. Each side runs as a child process of its own, so its wall time
// and peak resident memory are its own; the server is a third process.
//
//   ostrel_input_bench [--runs N] [MB ...]     (default: 3 runs of 1, 64 and 512 MB)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/digest.hpp"
#include "http/http.hpp"
#include "runtime/shard_inputs.hpp"
#include "runtime/work_dir.hpp"
#include "tests/fixtures/file_server.hpp"

namespace {

using namespace ostrel;

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Incompressible, repeatable content (xorshift64).
std::string file_content(std::size_t bytes) {
  std::string out(bytes, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ bytes;
  for (std::size_t i = 0; i < bytes; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (std::size_t j = 0; j < 8 && i + j < bytes; ++j) out[i + j] = static_cast<char>(state >> (8 * j));
  }
  return out;
}

// Child: serves /files/<mb>.bin for each size, prints "<url> <sha256>" per file, then serves
// until its standard input closes.
int serve(const std::vector<std::size_t>& sizes_mb) {
  testing::FileServer files;
  for (auto mb : sizes_mb) {
    std::string content = file_content(mb << 20);
    std::string digest = sha256_hex(content);
    std::string url = files.add_file(std::to_string(mb) + ".bin", std::move(content));
    std::cout << url << ' ' << digest << std::endl;
  }
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

// Child: what the shard frame does with one input, through the agent's own HTTP client.
int fetch(const std::string& url, const std::string& digest, const std::filesystem::path& out) {
  auto http = http_client_new();
  if (!http) return 2;
  InputPayload input;
  input.name = out.filename().string();
  input.url = url;
  input.sha256 = digest;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, download_input(**http, input, out, out, 600000), boost::asio::use_future);
  io.run();
  auto fetched = done.get();
  if (!fetched) {
    std::cerr << fetched.error().message << ": " << fetched.error().detail.value_or("") << '\n';
    return 1;
  }
  return 0;
}

struct Run {
  double seconds = 0.0;
  double peak_rss_mb = 0.0;
  int status = -1;
};

// Runs the program to its end; its wall time and the peak resident memory the kernel reports.
Run measure(const std::vector<std::string>& argv, bool quiet_stdout) {
  std::cout.flush();  // the child must not inherit, and later flush, what is still buffered
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet_stdout) std::freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

int drive(const std::string& self, int runs, const std::vector<std::size_t>& sizes_mb) {
  for (const char* name : kProxyVariables) unsetenv(name);  // loopback only, for both sides
  auto work = std::filesystem::temp_directory_path() / fmt::format("ostrel-input-bench-{}", getpid());
  std::filesystem::create_directories(work);

  int to_server[2], from_server[2];
  if (pipe(to_server) != 0 || pipe(from_server) != 0) return 2;
  std::vector<std::string> serve_args = {self, "serve"};
  for (auto mb : sizes_mb) serve_args.push_back(std::to_string(mb));
  std::cout.flush();
  pid_t server = fork();
  if (server == 0) {
    dup2(to_server[0], STDIN_FILENO);
    dup2(from_server[1], STDOUT_FILENO);
    close(to_server[1]);
    close(from_server[0]);
    std::vector<char*> args;
    for (const auto& arg : serve_args) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(to_server[0]);
  close(from_server[1]);
  FILE* listing = fdopen(from_server[0], "r");

  std::cout << "| file | agent fetch MB/s | curl -o + sha256sum MB/s | speed ratio | agent peak RSS MB | "
               "curl / sha256sum peak RSS MB | memory ratio |\n"
               "|---|---|---|---|---|---|---|\n";
  for (auto mb : sizes_mb) {
    char line[512];
    if (!std::fgets(line, sizeof line, listing)) return 2;
    std::istringstream fields(line);
    std::string url, digest;
    fields >> url >> digest;
    auto out = work / fmt::format("{}.bin", mb);

    std::vector<double> ours_s, ours_rss, theirs_s, theirs_rss;
    for (int i = 0; i < runs; ++i) {
      std::filesystem::remove(out);
      Run ours = measure({self, "fetch", url, digest, out.string()}, false);
      if (ours.status != 0) return 3;
      ours_s.push_back(ours.seconds);
      ours_rss.push_back(ours.peak_rss_mb);

      std::filesystem::remove(out);
      Run download = measure({"/usr/bin/curl", "-s", "-f", "-o", out.string(), url}, false);
      Run hash = measure({"/usr/bin/sha256sum", out.string()}, true);
      if (download.status != 0 || hash.status != 0) return 3;
      theirs_s.push_back(download.seconds + hash.seconds);
      theirs_rss.push_back(std::max(download.peak_rss_mb, hash.peak_rss_mb));
    }
    double ours_rate = static_cast<double>(mb) / median(ours_s);
    double theirs_rate = static_cast<double>(mb) / median(theirs_s);
    double ours_mem = median(ours_rss), theirs_mem = median(theirs_rss);
    std::cout << fmt::format("| {} MB | {:.0f} | {:.0f} | {:.2f} | {:.1f} | {:.1f} | {:.1f} |\n", mb, ours_rate,
                             theirs_rate, ours_rate / theirs_rate, ours_mem, theirs_mem, ours_mem / theirs_mem);
  }
  close(to_server[1]);  // the server ends when its input closes
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (!args.empty() && args[0] == "serve") {
    std::vector<std::size_t> sizes;
    for (std::size_t i = 1; i < args.size(); ++i) sizes.push_back(std::stoul(args[i]));
    return serve(sizes);
  }
  if (args.size() == 4 && args[0] == "fetch") return fetch(args[1], args[2], args[3]);
  int runs = 3;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--runs" && i + 1 < args.size()) {
      runs = std::max(1, std::stoi(args[++i]));
    } else {
      sizes.push_back(std::stoul(args[i]));
    }
  }
  if (sizes.empty()) sizes = {1, 64, 512};
  return drive(self, runs, sizes);
}
