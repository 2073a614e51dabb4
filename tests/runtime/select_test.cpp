/*
 * Exercises Select with queues, tokens, timers, watches, pool tasks and custom predicates as
 * branches. In each test add hands out a branch number, next reports the number of a ready branch,
 * and the caller then takes the item or consumes the timer itself, because next does not do so.
 * The timed tests share one ManualClock between the select and its timers, so time stands still
 * until advance is called.
 */
#include "runtime/select.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "runtime/blocking_pool.h"
#include "runtime/bounded_queue.h"
#include "runtime/cancellation_token.h"
#include "runtime/manual_clock.h"
#include "runtime/run.h"
#include "runtime/timers.h"
#include "runtime/watch.h"

namespace tarnwick::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Two branches that are always ready, around one that never is, are served about equally: a
// fixed start would serve only the first, and a random start with a cyclic scan would give the
// branch after the quiet one twice the share.
TEST(Select, RandomStartServesEveryReadyBranch) {
  // Both busy queues are filled with one item per turn, so neither can run dry before the last
  // turn, even if it alone were served.
  constexpr int kTurns = 2000;
  auto counts = run([]() -> boost::asio::awaitable<std::array<int, 3>> {
    auto [tx_a, rx_a] = bounded_queue<int>(kTurns);
    auto [tx_b, rx_b] = bounded_queue<int>(kTurns);
    auto [tx_c, rx_c] = bounded_queue<int>(kTurns);
    for (int i = 0; i < kTurns; ++i) {
      EXPECT_TRUE(tx_a.try_send(i));
      EXPECT_TRUE(tx_b.try_send(i));
    }
    Select select;
    // The quiet queue sits between the busy ones on purpose. A cyclic scan from a random start
    // would reach rx_b from two of three starts, giving about 667 turns to rx_a and 1333 to rx_b,
    // and the lower bound of 800 would catch it.
    const std::array<std::size_t, 3> branches{select.add(rx_a), select.add(rx_c), select.add(rx_b)};
    std::array<int, 3> served{};
    for (int turn = 0; turn < kTurns; ++turn) {
      const std::size_t branch = co_await select.next();
      if (branch == branches[0]) {
        EXPECT_TRUE(rx_a.try_recv());
      }
      if (branch == branches[2]) {
        EXPECT_TRUE(rx_b.try_recv());
      }
      // Slots are 0 for rx_a, 1 for rx_b and 2 for anything else, which is not the order in which
      // the branches were added.
      ++served[branch == branches[0] ? 0 : branch == branches[2] ? 1 : 2];
    }
    co_return served;
  }());
  EXPECT_EQ(counts[0] + counts[1], kTurns);
  EXPECT_EQ(counts[2], 0) << "an empty queue is never ready";
  // The chance of a fair coin giving fewer than 800 of 2000 is far below 1e-15.
  EXPECT_GT(counts[0], 800);
  // A fair split has mean 1000 and a standard deviation of about 22, so 800 lies some nine
  // deviations below.
  EXPECT_GT(counts[1], 800);
}

TEST(Select, WakesOnItemsFromAPlainThreadAndOnClose) {
  // With room for one item the producer keeps running into a full queue, so the select has to be
  // woken from the other thread again and again. The sender moves into the thread's closure and is
  // destroyed when the thread ends, which closes the queue and ends the receiving loop.
  auto [tx, rx] = bounded_queue<int>(1);
  std::thread producer([tx = std::move(tx)]() mutable {
    // The index moves on only after an accepted send, so a full queue means the same number is
    // tried again.
    for (int i = 0; i < 200;) {
      if (tx.try_send(i))
        ++i;
      else
        std::this_thread::yield();
    }
  });
  auto received = run([](Receiver<int> rx) -> boost::asio::awaitable<int> {
    Select select;
    // Nobody cancels this token, so being handed its branch would mean that a wake-up was credited
    // to the wrong source.
    CancellationToken never;
    const auto stop = select.add(never);
    const auto inbound = select.add(rx);
    int count = 0;
    for (;;) {
      const std::size_t branch = co_await select.next();
      EXPECT_NE(branch, stop);
      if (branch != inbound) continue;
      auto item = rx.try_recv();
      if (!item) {
        EXPECT_EQ(item.error(), TryRecvError::Closed) << "ready must never mean empty";
        break;
      }
      // The item equals the running count only if nothing was lost, repeated or reordered.
      EXPECT_EQ(*item, count);
      ++count;
    }
    co_return count;
  }(std::move(rx)));
  producer.join();
  EXPECT_EQ(received, 200);
}

// A scheduler-shaped loop on a manual clock: a 1 s tick, a one-shot deadline, a command queue
// and a stop token. Time only moves when the test moves it.
TEST(Select, TimersFireInDeadlineOrderOnAManualClock) {
  ManualClock clock;
  auto built = Runtime::build(false, 2);
  ASSERT_TRUE(built);
  Runtime& rt = **built;
  CancellationToken stop;
  auto [tx, rx] = bounded_queue<int>(4);
  // The watch carries the growing log from the loop's thread to the test's, which can wait until
  // it has a given length.
  auto [events_tx, events_rx] = make_watch<std::vector<std::string>>({});
  const SteadyTime start = clock.steady_now();
  auto loop = rt.spawn([](ManualClock& clock, CancellationToken stop, Receiver<int> rx,
                          WatchSender<std::vector<std::string>> events,
                          SteadyTime start) -> boost::asio::awaitable<void> {
    // The select needs the same clock as its timers: it parks by setting an alarm there, which the
    // test can observe and trigger.
    Select select(clock);
    Interval tick(clock, 1s);
    Deadline trigger(clock);
    trigger.set(start + 2500ms);
    const auto stop_branch = select.add(stop);
    const auto tick_branch = select.add(tick);
    const auto trigger_branch = select.add(trigger);
    const auto inbound_branch = select.add(rx);
    auto note = [&](std::string what) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start);
      // Appends in place and returns true to wake the receivers. Since the whole log is the value,
      // a receiver that skips a version still finds every event in the next one.
      events.send_if_modified([&](std::vector<std::string>& log) {
        log.push_back(what + "@" + std::to_string(ms.count()));
        return true;
      });
    };
    for (;;) {
      const std::size_t branch = co_await select.next();
      if (branch == stop_branch) break;
      if (branch == tick_branch) {
        // Consuming moves the timer on. Left alone, it would stay ready and next would go on
        // reporting it.
        tick.consume();
        note("tick");
      } else if (branch == trigger_branch) {
        trigger.consume();
        note("trigger");
      } else if (branch == inbound_branch) {
        auto item = rx.try_recv();
        if (!item) break;
        note("command" + std::to_string(*item));
      }
    }
    note("stop");
  }(clock, stop, std::move(rx), std::move(events_tx), start));

  // Waits until the loop has logged `count` events and then parked on the clock again.
  auto events_after = [&](std::size_t count) {
    auto log =
        rt.block_on([](WatchReceiver<std::vector<std::string>> rx,
                       std::size_t count) -> boost::asio::awaitable<std::vector<std::string>> {
          auto log = co_await rx.wait_for([&](const auto& log) { return log.size() >= count; });
          co_return log.value_or(std::vector<std::string>{});
        }(events_rx, count));
    // The logged event alone does not show that the loop is waiting again. Without this step the
    // later check of next_alarm could run before the select has set its alarm.
    EXPECT_TRUE(clock.wait_for_alarms(1, 30s));
    return log.value_or(std::vector<std::string>{});
  };

  EXPECT_EQ(events_after(1), (std::vector<std::string>{"tick@0"}));  // the first tick at once
  clock.advance(999ms);
  EXPECT_TRUE(tx.try_send(7));
  // The tick is due at 1000, so at 999 it is the queue that has to wake a select parked on an
  // alarm.
  EXPECT_EQ(events_after(2).back(), "command7@999");
  clock.advance(1ms);
  EXPECT_EQ(events_after(3).back(), "tick@1000");
  clock.advance(1000ms);
  EXPECT_EQ(events_after(4).back(), "tick@2000");
  clock.advance(500ms);
  EXPECT_EQ(events_after(5).back(), "trigger@2500");
  // A stall of 2.7 s: one late tick, then the grid again (4000 and 5000 were missed).
  clock.advance(2700ms);
  EXPECT_EQ(events_after(6).back(), "tick@5200");
  // The clock stands at 2500 + 2700 = 5200. The tick due at 3000 was served late, once, and the
  // next grid point after 5200 is 6000. The consumed trigger adds no alarm of its own.
  EXPECT_EQ(clock.next_alarm(), start + 6s);
  stop.cancel();
  // Waiting for the loop comes first, so that its last note is in the log and its select is gone
  // before either is checked.
  EXPECT_TRUE(rt.block_on(loop.wait()));
  auto log = events_rx.current();
  EXPECT_EQ(log.back(), "stop@5200");
  EXPECT_EQ(clock.pending_alarms(), 0u) << "the select's alarm goes with it";
}

TEST(Select, DisabledBranchesAreNeitherServedNorTimed) {
  ManualClock clock;
  auto result = run([](ManualClock& clock) -> boost::asio::awaitable<std::size_t> {
    Select select(clock);
    Deadline soon(clock);
    Deadline later(clock);
    soon.set(clock.steady_now());  // already due
    later.set(clock.steady_now() + 1h);
    const auto soon_branch = select.add(soon);
    const auto later_branch = select.add(later);
    select.enable(soon_branch, false);
    // The disabled deadline is already due, yet poll must find nothing, as the other is an hour
    // away.
    EXPECT_FALSE(select.poll());
    auto executor = co_await boost::asio::this_coro::executor;
    // Move time on once the select is parked on the later deadline only.
    boost::asio::co_spawn(
        executor,
        [](ManualClock& clock, SteadyTime later) -> boost::asio::awaitable<void> {
          while (clock.next_alarm() != later) co_await testing::yield();
          // Reached once the alarm equals the later deadline. An alarm set for the disabled one
          // would not match, and the clock would not be moved here.
          clock.advance(1h);
        }(clock, *later.at()),
        boost::asio::detached);
    const std::size_t branch = co_await select.next();
    EXPECT_EQ(branch, later_branch);
    co_return branch;
  }(clock));
  // Branches are numbered from 0 in the order of adding, so the second one is 1.
  EXPECT_EQ(result, 1u);
}

TEST(Select, WatchAndCustomBranches) {
  auto result = run([]() -> boost::asio::awaitable<std::vector<std::size_t>> {
    auto [tx, rx] = make_watch<int>(0);
    bool flag = false;
    Select select;
    const auto watch_branch = select.add(rx);
    const auto custom_branch = select.add_custom([&] { return flag; });
    std::vector<std::size_t> order;
    tx.send(1);
    order.push_back(co_await select.next());
    EXPECT_EQ(order.back(), watch_branch);
    // Marks the new value as seen. Otherwise the watch branch would still be ready and could be
    // returned again in place of the custom one.
    EXPECT_TRUE(co_await rx.changed());
    flag = true;
    // Changing a plain bool wakes nobody, so whoever makes a custom branch ready rings the
    // select's bell as well.
    select.bell()->ring();
    order.push_back(co_await select.next());
    EXPECT_EQ(order.back(), custom_branch);
    co_return order;
  }());
  EXPECT_EQ(result.size(), 2u);
}

// The momo source's shape: a plug-in call on the blocking pool is one branch, its time limit
// another; whichever comes first is served.
TEST(Select, APoolTaskAndItsTimeLimit) {
  ManualClock clock;
  // Shared ownership keeps the latch alive for the pool thread, whatever the coroutine's own
  // lifetime.
  auto release = std::make_shared<std::latch>(1);
  auto outcome =
      run([](ManualClock& clock,
             std::shared_ptr<std::latch> release) -> boost::asio::awaitable<std::string> {
        BlockingPool pool;
        auto quick = pool.spawn([] { return 1; });
        auto hung = pool.spawn([release] {
          release->wait();
          return 2;
        });
        Deadline limit(clock);
        limit.set_after(5s);
        Select select(clock);
        const auto quick_branch = select.add(quick);
        const auto hung_branch = select.add(hung);
        const auto limit_branch = select.add(limit);
        std::string log;
        for (int turn = 0; turn < 2; ++turn) {
          const std::size_t branch = co_await select.next();
          if (branch == quick_branch) {
            log += "quick=" + std::to_string(quick.try_take().value().value_or(0)) + ";";
            // The second turn is then between the hung call and the limit.
            select.enable(quick_branch, false);
            // Time moves only after the quick result was served, so the limit cannot be ready in
            // the first turn and the log has one possible order.
            clock.advance(5s);  // the hung call's limit passes
          } else if (branch == limit_branch) {
            limit.consume();
            log += "timeout;";
          } else if (branch == hung_branch) {
            log += "hung finished?;";
          }
        }
        // Has to come before the wait below: the hung call returns only after the latch opens.
        release->count_down();
        EXPECT_EQ((co_await hung.wait()).value_or(0), 2);
        co_return log;
      }(clock, release));
  EXPECT_EQ(outcome, "quick=1;timeout;");
}

TEST(Interval, ZeroPeriodIsClampedAndTicksStayOnTheGrid) {
  ManualClock clock;
  const SteadyTime start = clock.steady_now();
  // A grid with zero spacing could not move past the current time, so the period is raised to 1
  // ms.
  Interval zero(clock, std::chrono::seconds(0));
  EXPECT_EQ(zero.period(), std::chrono::milliseconds(1));
  Interval tick(clock, 10s);
  EXPECT_TRUE(tick.ready());
  tick.consume();
  EXPECT_FALSE(tick.ready());
  EXPECT_EQ(tick.next_tick(), start + 10s);
  clock.advance(35s);
  EXPECT_TRUE(tick.ready());
  tick.consume();
  // At 35 s the ticks for 10, 20 and 30 s collapse into one. The next is 40 s, from the grid, not
  // 45 s, counted from the moment of consuming.
  EXPECT_EQ(tick.next_tick(), start + 40s);
  // The plain sum would overflow the clock's range, so the result stops at the maximum.
  EXPECT_EQ(saturating_add(SteadyTime::max() - 1s, 1h), SteadyTime::max());
}

}  // namespace
}  // namespace tarnwick::runtime
