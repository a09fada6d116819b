#pragma once
// Reading what a step or a road gave back, for tests: its value, its error or its stop. Each
// throws when the step ended another way, so a failing test names what it got instead.

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "runtime/outcome.hpp"

namespace ostrel::testing {

template <class T>
T value_of(Step<T> step) {
  if (step) return std::move(*step);
  if (const auto* failed = std::get_if<ShardFailed>(&step.error())) {
    throw std::runtime_error("the step failed: " + failed->error.detail.value_or(failed->error.message));
  }
  throw std::runtime_error("the step stopped");
}

inline ShardFailed failure_of(const ShardEnd& end) {
  if (const auto* failed = std::get_if<ShardFailed>(&end)) return *failed;
  throw std::runtime_error("the step stopped instead of failing");
}

template <class T>
ShardFailed failure_of(const Step<T>& step) {
  if (step) throw std::runtime_error("the step did not fail");
  return failure_of(step.error());
}

template <class T>
ShardStopped stop_of(const Step<T>& step) {
  if (step) throw std::runtime_error("the step did not stop");
  if (const auto* stopped = std::get_if<ShardStopped>(&step.error())) return *stopped;
  throw std::runtime_error("the step failed instead of stopping: " + failure_of(step.error()).error.message);
}

}  // namespace ostrel::testing
