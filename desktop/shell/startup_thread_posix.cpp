/*
 * Passes the caller's function by address to a POSIX thread and joins it before returning, so the
 * function and what it captured by reference outlive the thread.
 */
#include "desktop/shell/startup_thread.hpp"

#include <pthread.h>

#include <cstring>

#include <fmt/format.h>

namespace ostrel::desktop {
namespace {

void* run_body(void* body) {
  (*static_cast<const std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

// std::thread has no say over its stack size, hence pthreads.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    return std::unexpected(fmt::format("无法创建启动线程: {}", std::strerror(error)));
  }
  // A refused size, such as one below PTHREAD_STACK_MIN, skips the creation but still reaches the
  // destroy and the shared error return.
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  // The cast only satisfies the void* parameter; run_body puts the const back.
  if (error == 0) error = pthread_create(&thread, &attributes, run_body, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(fmt::format("无法创建启动线程: {}", std::strerror(error)));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace ostrel::desktop
