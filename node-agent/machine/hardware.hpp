#pragma once
// What the machine is: processor, memory, graphics adapters, disks and operating system,
// measured once at start-up for the hello, and the device fingerprint derived from it. Each
// platform has its own reader (hardware_<platform>.cpp); the readers' parsing lives in
// portable files and is tested everywhere on canned text.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "protocol/outbound.hpp"

namespace ostrel {

struct HardwareProfile {
  Hardware hardware;
  Host host;
  // The machine's serial number or another id unique to it; part of the node id and the
  // fingerprint, so machines with the same processor still differ.
  std::optional<std::string> serial;

  bool operator==(const HardwareProfile&) const = default;
};

struct ProbeError {
  enum class Kind { Command, Parse, Unsupported };

  Kind kind = Kind::Parse;
  std::string cmd;           // Command: the command that could not run
  std::error_code source;    // Command: the operating system's error
  std::string what;          // Parse: what was being read
  std::string reason;        // Parse: why it could not be
  std::string platform;      // Unsupported

  static ProbeError command(std::string cmd, std::error_code source);
  static ProbeError parse(std::string what, std::string reason);
  static ProbeError unsupported(std::string platform);

  // "命令执行失败: …: …", "输出解析失败: …: …" or "不支持的平台: …".
  std::string message() const;
  // Command { cmd: "…", source: "…" }, Parse { what: "…", reason: "…" } or Unsupported("…").
  std::string debug() const;

  bool operator==(const ProbeError&) const = default;
};

// Measures this machine with the platform's reader. Synchronous and slow (it starts outside
// programs one after another): call it off the I/O threads.
std::expected<HardwareProfile, ProbeError> hardware_profile();

// "fp_" and 16 lower-case hex digits: the first 8 bytes of the SHA-256 of
// "0.0.1|<os>|<cpu model>|<serial or no-serial>".
std::string device_fingerprint(const HardwareProfile& profile);

// Starting outside programs: the seam that lets the readers' mapping run on canned output.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs the program (looked up on PATH when the name has no folder) with the arguments as
  // they are, no shell; standard input empty, standard error dropped, the exit status not
  // looked at. Its standard output as UTF-8 with invalid sequences replaced, or nothing when
  // it could not be started or was killed at the limit.
  virtual std::optional<std::string> run(const std::string& program, const std::vector<std::string>& arguments,
                                         std::chrono::milliseconds limit) const = 0;
};

class SystemCommandRunner final : public CommandRunner {
 public:
  std::optional<std::string> run(const std::string& program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds limit) const override;
};

}  // namespace ostrel
