#pragma once

// Counting a run of repeated occurrences so that a flood of identical log lines becomes one
// line at its start and a summary at most once a period and when the run ends.
//
//   static runtime::RepeatSummary drops;
//   if (auto report = drops.occur(); report.first) log("dropped");
//   else if (report.summarised) log("dropped", count = report.summarised);
//   // the next success:
//   if (auto rest = drops.end()) log("dropped", count = rest);
//
// Any thread may call it, concurrently, and it never waits: a few atomic operations per call,
// and `end` costs one load while no run is open. Under races a count may be reported in the
// next summary instead of this one, but every occurrence after the first is reported exactly
// once.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "runtime/clock.h"

namespace tarnwick::runtime {

class RepeatSummary {
 public:
  // What one occurrence asks of the caller.
  struct Report {
    // The first of a run: log it in full now.
    bool first = false;
    // Occurrences counted since the last line (this one included) that are due for a summary
    // now; 0 while the summary is not due.
    std::uint64_t summarised = 0;
  };

  explicit RepeatSummary(std::chrono::steady_clock::duration period = std::chrono::seconds(1),
                         Clock& clock = real_clock())
      : period_(period.count()), clock_(&clock) {}
  RepeatSummary(const RepeatSummary&) = delete;
  RepeatSummary& operator=(const RepeatSummary&) = delete;

  Report occur() {
    const std::int64_t now = clock_->steady_now().time_since_epoch().count();
    if (!open_.exchange(true, std::memory_order_acq_rel)) {
      last_line_.store(now, std::memory_order_release);
      return Report{true, 0};
    }
    counted_.fetch_add(1, std::memory_order_acq_rel);
    std::int64_t last = last_line_.load(std::memory_order_acquire);
    if (now - last < period_) return Report{};
    if (!last_line_.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return Report{};
    return Report{false, counted_.exchange(0, std::memory_order_acq_rel)};
  }

  // The run is over (the thing went well again): the occurrences not yet summarised, which the
  // caller reports now; 0 when there are none or no run was open.
  std::uint64_t end() {
    if (!open_.load(std::memory_order_acquire)) return 0;
    if (!open_.exchange(false, std::memory_order_acq_rel)) return 0;
    return counted_.exchange(0, std::memory_order_acq_rel);
  }

  // Whether a run is open (its first occurrence was seen and it has not ended).
  bool open() const { return open_.load(std::memory_order_acquire); }

 private:
  std::int64_t period_;
  Clock* clock_;
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> counted_{0};
  std::atomic<std::int64_t> last_line_{0};
};

}  // namespace tarnwick::runtime
