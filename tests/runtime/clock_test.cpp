/*
 * Drives sleeps on a hand-advanced clock, where time moves only through `advance`, then checks one
 * short sleep on the real clock. Sleepers run as coroutines, and the test thread moves time once
 * their alarm is registered.
 */
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/manual_clock.h"
#include "runtime/run.h"

namespace tarnwick::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(ManualClock, SleepersWakeWhenTimeReachesTheirDeadline) {
  ManualClock clock;
  const SystemTime wall = clock.system_now();
  auto built = Runtime::build(false, 2);
  ASSERT_TRUE(built);
  Runtime& rt = **built;
  const SteadyTime start = clock.steady_now();
  auto sleeper =
      rt.spawn([](ManualClock& clock, SteadyTime until) -> boost::asio::awaitable<SteadyTime> {
        co_await clock.sleep_until(until);
        co_return clock.steady_now();
      }(clock, start + 10s));
  // The sleeper starts on a runtime thread, so without this wait the alarm checks below could run
  // before it has registered.
  ASSERT_TRUE(clock.wait_for_alarms(1, 30s));
  EXPECT_EQ(clock.next_alarm(), start + 10s);
  // Stops one second short: 9s of 10s leaves the alarm pending, and the next 1s reaches the
  // deadline exactly.
  clock.advance(9s);
  EXPECT_FALSE(sleeper.is_finished());
  EXPECT_EQ(clock.pending_alarms(), 1u);
  clock.advance(1s);
  auto woke = rt.block_on(sleeper.wait());
  ASSERT_TRUE(woke);
  EXPECT_EQ(woke->value_or(SteadyTime{}), start + 10s);
  EXPECT_EQ(clock.system_now(), wall + 10s) << "wall time moves with steady time";
  EXPECT_EQ(clock.pending_alarms(), 0u);
}

TEST(ManualClock, APassedDeadlineDoesNotSleep) {
  ManualClock clock;
  auto done = run([](ManualClock& clock) -> boost::asio::awaitable<bool> {
    // Nobody advances this clock, so sleeping on a deadline equal to now would hang the test.
    co_await clock.sleep_until(clock.steady_now());
    co_await clock.sleep_for(-1s);
    co_return true;
  }(clock));
  EXPECT_TRUE(done);
}

TEST(RealClock, SleepsAtLeastTheRequestedTime) {
  Clock& clock = real_clock();
  const SteadyTime before = clock.steady_now();
  run([](Clock& clock) -> boost::asio::awaitable<void> { co_await clock.sleep_for(20ms); }(clock));
  EXPECT_GE(clock.steady_now() - before, 20ms);
}

}  // namespace
}  // namespace tarnwick::runtime
