#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/clock.h"

namespace tarnwick::scheduler {

using Instant = runtime::SteadyTime;

// The cycle of the times of day: one UTC day.
inline constexpr std::uint32_t kDay = 86400;

// Seconds from `now` to `target` on a cycle of `period`, both taken as seconds after midnight:
// 1 to period - 1, and a whole period (not 0) when they are equal, so a time is never fired twice
// in the same second.
std::uint32_t trigger_at_offset(std::uint32_t target, std::uint32_t now, std::uint32_t period);

// The firings of one time-of-day job. The first pass starts at the first time not before the time
// of day at which the job was added; afterwards every time comes round once per period.
class TriggerAt {
 public:
  enum class Poll { Pending, Fired, Ended };

  // `times` are sorted here; duplicates are kept.
  TriggerAt(std::vector<std::uint32_t> times, std::uint32_t start_of_day, std::uint32_t period);

  // Arms the timer for the next target time when none is armed (reading `time_of_day`, the UTC
  // seconds after midnight, and `now`, the monotonic instant), and reports whether it fired.
  // Ends only when there are no times.
  Poll poll(Instant now, std::uint32_t time_of_day);

  std::optional<Instant> deadline() const { return armed_; }
  // How many times of the first pass are still ahead.
  std::size_t first_pass_remaining() const;
  const std::vector<std::uint32_t>& times() const { return times_; }
  std::uint32_t start_of_day() const { return start_of_day_; }

 private:
  std::vector<std::uint32_t> times_;
  std::uint32_t start_of_day_;
  std::uint32_t period_;
  std::size_t position_;
  bool first_pass_ = true;
  bool armed_in_first_pass_ = false;
  std::optional<Instant> armed_;
};

}  // namespace tarnwick::scheduler

namespace tarnwick::scheduler {

// The time-of-day jobs, one stream per job number.
class TriggerAtTable {
 public:
  explicit TriggerAtTable(std::uint32_t period = kDay) : period_(period) {}

  // Replaces any entry for `id` (the last entry takes its place) and appends a new one whose first
  // pass starts at `time_of_day`. Returns false, changing nothing, when a time is not below the
  // period: its offset would not be a time of day.
  [[nodiscard]] bool add(std::int32_t id, std::vector<std::uint32_t> times,
                         std::uint32_t time_of_day);
  std::optional<TriggerAt> remove(std::int32_t id);
  void clear() { entries_.clear(); }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  bool contains(std::int32_t id) const;
  std::uint32_t period() const { return period_; }

  // Goes round the entries once from `start` (taken modulo the size): returns the number of the
  // first job whose timer fired, or nothing when every stream is pending. Streams without times
  // are removed on the way.
  std::optional<std::int32_t> poll(Instant now, std::uint32_t time_of_day, std::size_t start);
  // The earliest armed timer, for the caller to sleep on.
  std::optional<Instant> next_deadline() const;

 private:
  struct Entry {
    std::int32_t id;
    TriggerAt stream;
  };
  void swap_remove(std::size_t position);

  std::vector<Entry> entries_;
  std::uint32_t period_;
};

}  // namespace tarnwick::scheduler
