#pragma once
// The start-up helper thread: the application context is built on a thread of its own with a
// large stack, which has ended before the event loop starts.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace ostrel::desktop {

inline constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;

// Runs body on a new thread with a stack of stack_bytes and waits for it to end. The error is
// the system's reason when the thread could not be started.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// The same for a body with a result.
template <class T>
std::expected<T, std::string> run_on_startup_thread(const std::function<T()>& body) {
  std::optional<T> result;
  auto ran = run_on_thread_with_stack(kStartupStackBytes, [&] { result.emplace(body()); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::move(*result);
}

}  // namespace ostrel::desktop
