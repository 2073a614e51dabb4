#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwick::scheduler {

// One periodic job: scanned on the ticks whose counter matches `action_index` modulo the interval.
struct Job {
  std::int32_t id = 0;
  // Whole seconds, at least 1: the table refuses 0.
  std::chrono::seconds interval{1};
  // The phase; 0 until the offsets are first recomputed.
  std::uint64_t action_index = 0;

  friend bool operator==(const Job&, const Job&) = default;
};

// "Job { id: 7, interval: 60s, action_index: 3 }"
std::string debug(const Job& job);

}  // namespace tarnwick::scheduler
