#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scheduler/periodic.h"

namespace tarnwick::scheduler {

// The offset algorithm: spreads the jobs of one host 1 to 5 ticks apart and staggers the hosts
// by 7 ticks each. All counter arithmetic wraps in 64 bits.
struct Tolvan {
  std::uint64_t action_counter = 0;

  // Re-phases every job of every host from scratch; leaves the counter alone.
  void assign_offsets(Periodic& periodic) const;

  // The numbers of the jobs due at the current counter, in walk order; then advances the counter.
  std::vector<std::int32_t> tick(const Periodic& periodic);
  // As tick, appending to `due` so that a caller can reuse its buffer.
  void tick_into(const Periodic& periodic, std::vector<std::int32_t>& due);
};

// "Tolvan { action_counter: 5 }"
std::string debug(const Tolvan& tolvan);

// The spacing of a host's jobs in ticks: 1 / (sum of their frequencies), clamped to [1, 5].
double tolvan_spacing(std::span<const Job> jobs);

// counter mod interval, taking the cheaper 32-bit division whenever both operands fit. The
// interval is at least 1: the table admits no other.
inline std::uint64_t tolvan_remainder(std::uint64_t counter, std::uint64_t interval) {
  if (((counter | interval) >> 32) == 0) {
    return static_cast<std::uint32_t>(counter) % static_cast<std::uint32_t>(interval);
  }
  return counter % interval;
}

}  // namespace tarnwick::scheduler
