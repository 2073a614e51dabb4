#include "qmk_logger/thread_number.h"

#include <unistd.h>

#include <atomic>

namespace tarnwick::qmk_logger {

namespace {

std::atomic<std::uint32_t> g_next_number{2};

std::uint32_t assign() {
  // The main thread's id equals the process id, whatever thread logs first.
  if (gettid() == getpid()) return 1;
  return g_next_number.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::uint32_t thread_number() {
  thread_local const std::uint32_t number = assign();
  return number;
}

}  // namespace tarnwick::qmk_logger
