#pragma once
// Test doubles for the idle machine's two seams: a clock that moves only when told, and
// signals that answer fixed readings and count how often each one was read.

#include <cstdint>
#include <optional>

#include "idle/clock.hpp"
#include "idle/machine.hpp"

namespace ostrel::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start) : now_(start) {}
  SystemTime now() const override { return now_; }
  void set(SystemTime t) { now_ = t; }
  void advance(SystemTime::duration d) { now_ += d; }

 private:
  SystemTime now_;
};

struct Readings {
  std::uint64_t idle_secs = 3600;  // away by default
  float cpu = 5.0f;
  std::optional<float> gpu{};
  bool battery = false;
  bool fullscreen = false;
};

class FakeSignals final : public IdleSignals {
 public:
  explicit FakeSignals(Readings readings = {}) : readings(readings) {}

  std::uint64_t seconds_since_user_input() const override { return readings.idle_secs; }
  float cpu_pct() const override { ++load_reads; return readings.cpu; }
  std::optional<float> gpu_pct() const override { ++load_reads; return readings.gpu; }
  bool on_battery() const override { ++battery_reads; return readings.battery; }
  bool is_fullscreen_app() const override { ++load_reads; return readings.fullscreen; }

  Readings readings;
  mutable int load_reads = 0;  // full screen, GPU and CPU together
  mutable int battery_reads = 0;
};

}  // namespace ostrel::testing
