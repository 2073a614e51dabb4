#pragma once

// Waiting in a test for what another thread or process brings about.

#include <chrono>
#include <thread>

namespace tarnwick::testing {

// Only a safety net: long enough for a loaded machine, never what a test measures.
inline constexpr std::chrono::seconds kPatience{30};

// Polls `condition` every `step` until it holds (true) or `limit` has passed (false).
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::steady_clock::duration limit = kPatience,
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace tarnwick::testing
