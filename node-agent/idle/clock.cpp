#include "idle/clock.hpp"

namespace ostrel {

SystemTime SystemClock::now() const { return std::chrono::system_clock::now(); }

}  // namespace ostrel
