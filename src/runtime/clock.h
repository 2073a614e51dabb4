#pragma once

// Time as the tasks see it. Everything that must be testable without waiting takes a `Clock&`:
// the process uses `real_clock()`, tests a `ManualClock` they move forward by hand.
//
//   co_await clock.sleep_until(clock.steady_now() + std::chrono::seconds(1));
//   auto wall = clock.system_now();
//
// Selects wait for their earliest deadline through `arm` (see "runtime/select.h").

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "runtime/doorbell.h"

namespace tarnwick::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// A pending wake-up; destroying it cancels the ring if it has not happened yet.
class Alarm {
 public:
  virtual ~Alarm() = default;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time: for periods, deadlines and time limits.
  virtual SteadyTime steady_now() const = 0;
  // Wall-clock time: for times of day and timestamps.
  virtual SystemTime system_now() const = 0;

  // Rings `bell` once the steady time reaches `deadline` (at once if it has). `executor` is the
  // caller's; the ring is a plain `Doorbell::ring`, so the waiter resumes on its own executor.
  virtual std::unique_ptr<Alarm> arm(const boost::asio::any_io_executor& executor,
                                     SteadyTime deadline, DoorbellPtr bell) = 0;

  // Suspends the calling coroutine until the steady time reaches `deadline`.
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline);
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
};

// The operating system's clocks, with Asio timers. Process-wide, never destroyed.
Clock& real_clock();

}  // namespace tarnwick::runtime
