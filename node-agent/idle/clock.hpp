#pragma once
// The idle machine's only source of time: an interface, so tests can drive the cooldown.

#include "base/time.hpp"

namespace ostrel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
};

// The system's wall clock; holds nothing.
class SystemClock final : public Clock {
 public:
  SystemTime now() const override;
};

}  // namespace ostrel
