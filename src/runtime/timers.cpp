/*
 * Computes when ticks and deadlines fall due, clamping at the largest time point; `tick` sleeps
 * until the due time, then lets `consume` pick the next.
 */
#include "runtime/timers.h"

#include <algorithm>

namespace tarnwick::runtime {

SteadyTime saturating_add(SteadyTime base, std::chrono::steady_clock::duration delay) {
  using Duration = std::chrono::steady_clock::duration;
  // Handled first because `max() - delay` would itself overflow for a negative delay.
  if (delay <= Duration::zero()) return base + delay;
  if (base.time_since_epoch() > Duration::max() - delay) return SteadyTime::max();
  return base + delay;
}

Interval::Interval(Clock& clock, std::chrono::steady_clock::duration period)
    : clock_(&clock),
      period_(std::max<std::chrono::steady_clock::duration>(period, std::chrono::milliseconds(1))),
      next_(clock.steady_now()) {}

void Interval::consume() {
  const SteadyTime now = clock_->steady_now();
  if (now < next_) {
    next_ = saturating_add(next_, period_);
    return;
  }
  // With next at 5 s, now 7.3 s and a 1 s period, 2 periods are behind, so next becomes 8 s.
  const auto periods_behind = (now - next_) / period_;
  next_ = saturating_add(next_, period_ * (periods_behind + 1));
}

boost::asio::awaitable<void> Interval::tick() {
  co_await clock_->sleep_until(next_);
  consume();
}

void Deadline::set_after(std::chrono::steady_clock::duration delay) {
  at_ = saturating_add(clock_->steady_now(), delay);
}

}  // namespace tarnwick::runtime
