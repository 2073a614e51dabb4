#pragma once

// Time-based select sources (see "runtime/select.h"). Neither owns an Asio timer: the select
// asks them for their deadline and arms one alarm for the earliest of all its branches.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "runtime/clock.h"
#include "runtime/doorbell.h"

namespace tarnwick::runtime {

// A periodic tick: the first is due at once, then one each `period` after the start. Missed
// ticks are skipped: a tick served late is followed by the next tick on the period's grid
// (start + k * period) that lies after the moment of serving, never by a burst.
class Interval {
 public:
  // A period below one millisecond is taken as one millisecond, so a zero period cannot spin.
  Interval(Clock& clock, std::chrono::steady_clock::duration period);

  // Select source: ready when the next tick is due. Time-based, so nothing to attach.
  bool ready() const { return clock_->steady_now() >= next_; }
  std::optional<SteadyTime> deadline() const { return next_; }
  void attach(const DoorbellPtr&) {}

  // Marks the due tick served and moves to the next tick after now.
  void consume();

  // Standalone use: waits for the next tick and consumes it.
  boost::asio::awaitable<void> tick();

  std::chrono::steady_clock::duration period() const { return period_; }
  SteadyTime next_tick() const { return next_; }

 private:
  Clock* clock_;
  std::chrono::steady_clock::duration period_;
  SteadyTime next_;
};

// A one-shot deadline that can be set, moved and cleared (empty: never ready).
class Deadline {
 public:
  explicit Deadline(Clock& clock) : clock_(&clock) {}

  void set(std::optional<SteadyTime> at) { at_ = at; }
  void set_after(std::chrono::steady_clock::duration delay);
  void clear() { at_.reset(); }
  std::optional<SteadyTime> at() const { return at_; }

  // Select source: ready once the set time has come.
  bool ready() const { return at_ && clock_->steady_now() >= *at_; }
  std::optional<SteadyTime> deadline() const { return at_; }
  void attach(const DoorbellPtr&) {}

  // Clears the deadline after it fired, so that the branch is quiet until set again.
  void consume() { at_.reset(); }

 private:
  Clock* clock_;
  std::optional<SteadyTime> at_;
};

// `base + delay`, held at the largest time point instead of overflowing.
SteadyTime saturating_add(SteadyTime base, std::chrono::steady_clock::duration delay);

}  // namespace tarnwick::runtime
