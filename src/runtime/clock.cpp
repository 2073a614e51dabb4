/*
 * Builds coroutine sleeps on two primitives, reading the steady time and arming an alarm that
 * rings a doorbell, and implements both with the system clocks and an Asio timer. A sleeper
 * rechecks the time after each wake-up, so an early ring does not end the sleep.
 */
#include "runtime/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

namespace tarnwick::runtime {

boost::asio::awaitable<void> Clock::sleep_until(SteadyTime deadline) {
  if (steady_now() >= deadline) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto bell = make_doorbell();
  // Held in the coroutine frame until the sleep ends, since destroying the alarm would cancel the
  // ring.
  auto alarm = arm(executor, deadline, bell);
  while (steady_now() < deadline) co_await bell->wait();
}

boost::asio::awaitable<void> Clock::sleep_for(std::chrono::steady_clock::duration duration) {
  co_await sleep_until(steady_now() + duration);
}

namespace {

class TimerAlarm final : public Alarm {
 public:
  TimerAlarm(const boost::asio::any_io_executor& executor, SteadyTime deadline, DoorbellPtr bell)
      : timer_(executor, deadline) {
    // The handler owns its share of the bell and captures no this, so it may run after the alarm
    // is gone.
    timer_.async_wait([bell = std::move(bell)](const boost::system::error_code& error) {
      if (!error) bell->ring();
    });
  }
  // Destroying the timer cancels its wait; the handler then sees operation_aborted.
  ~TimerAlarm() override = default;

 private:
  boost::asio::steady_timer timer_;
};

class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Alarm> arm(const boost::asio::any_io_executor& executor, SteadyTime deadline,
                             DoorbellPtr bell) override {
    return std::make_unique<TimerAlarm>(executor, deadline, std::move(bell));
  }
};

}  // namespace

Clock& real_clock() {
  // Never deleted, so the reference stays valid even while other static objects are being
  // destroyed.
  static RealClock* const clock = new RealClock();
  return *clock;
}

}  // namespace tarnwick::runtime
