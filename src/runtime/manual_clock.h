#pragma once

// A clock for tests: time stands still until the test moves it, and moving it wakes exactly the
// sleepers (and selects) whose deadline has come, on their own executors.
//
//   runtime::ManualClock clock;
//   // ... start the task under test with `clock` ...
//   clock.wait_for_alarms(1, std::chrono::seconds(10));   // the task is parked on the clock
//   clock.advance(std::chrono::seconds(1));                // its one-second tick is due now

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/clock.h"

namespace tarnwick::runtime {

namespace detail {
struct ManualClockState;
}

class ManualClock final : public Clock {
 public:
  // Starts at the given wall time (default 2023-11-14T22:13:20Z) and an arbitrary steady time.
  explicit ManualClock(SystemTime system_start = SystemTime(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;

  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  std::unique_ptr<Alarm> arm(const boost::asio::any_io_executor& executor, SteadyTime deadline,
                             DoorbellPtr bell) override;

  // Moves both clocks forward and rings every alarm that is now due. Safe from any thread.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall clock only (a clock jump); steady time and alarms are unaffected.
  void set_system_time(SystemTime time);

  // Alarms armed and not yet rung or cancelled.
  std::size_t pending_alarms() const;
  std::optional<SteadyTime> next_alarm() const;
  // Blocks the calling (plain) thread until at least `count` alarms are pending; false on
  // timeout. Lets a test know that the task under test has gone to sleep before moving time.
  bool wait_for_alarms(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<detail::ManualClockState> state_;
};

}  // namespace tarnwick::runtime
