#include "base/process.hpp"

#include <fmt/format.h>

namespace ostrel {

std::string ExitStatus::text() const {
  switch (kind) {
    case Kind::Exited: {
      auto bits = static_cast<std::uint32_t>(code);
      if ((bits & 0x80000000u) != 0) return fmt::format("exit code: 0x{:X}", bits);
      return fmt::format("exit code: {}", code);
    }
    case Kind::Signalled: return fmt::format("signal: {}", code);
    case Kind::Unknown: break;
  }
  return "unknown";
}

}  // namespace ostrel
