#include "machine/hardware.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace ostrel {

ProbeError ProbeError::command(std::string cmd, std::error_code source) {
  ProbeError error;
  error.kind = Kind::Command;
  error.cmd = std::move(cmd);
  error.source = source;
  return error;
}

ProbeError ProbeError::parse(std::string what, std::string reason) {
  ProbeError error;
  error.kind = Kind::Parse;
  error.what = std::move(what);
  error.reason = std::move(reason);
  return error;
}

ProbeError ProbeError::unsupported(std::string platform) {
  ProbeError error;
  error.kind = Kind::Unsupported;
  error.platform = std::move(platform);
  return error;
}

std::string ProbeError::message() const {
  switch (kind) {
    case Kind::Command: return fmt::format("命令执行失败: {}: {}", cmd, source.message());
    case Kind::Parse: return fmt::format("输出解析失败: {}: {}", what, reason);
    case Kind::Unsupported: return fmt::format("不支持的平台: {}", platform);
  }
  return {};
}

std::string ProbeError::debug() const {
  switch (kind) {
    case Kind::Command:
      return fmt::format("Command {{ cmd: {}, source: {} }}", debug_quoted(cmd), debug_quoted(source.message()));
    case Kind::Parse:
      return fmt::format("Parse {{ what: {}, reason: {} }}", debug_quoted(what), debug_quoted(reason));
    case Kind::Unsupported: return fmt::format("Unsupported({})", debug_quoted(platform));
  }
  return {};
}

std::string device_fingerprint(const HardwareProfile& profile) {
  std::string identity = fmt::format("0.0.1|{}|{}|{}", profile.host.os, profile.hardware.cpu.model,
                                     profile.serial.value_or("no-serial"));
  Sha256Digest digest = sha256(identity);
  return "fp_" + to_hex(digest.data(), 8);
}

}  // namespace ostrel
