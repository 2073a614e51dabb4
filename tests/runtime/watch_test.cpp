/*
 * Checks a channel that holds one current value, where each receiver keeps its own mark of the
 * last version it has seen. changed waits for a version beyond that mark and moves it, wait_for
 * tests values against a predicate, and dropping the sender closes the channel. A slow receiver
 * may skip values, so a test that expects each one has to let the receiver run between sends.
 */
#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/run.h"
#include "runtime/task.h"

namespace tarnwick::runtime {
namespace {

using testing::run;
using testing::yield;

TEST(Watch, SendIfModifiedWakesReceiversOnlyOnChange) {
  auto seen = run([]() -> boost::asio::awaitable<std::vector<int>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = make_watch<int>(0);
    // The task gets a copy of rx with its own mark, so the calls on rx below do not hide any
    // change from it.
    auto woken =
        spawn(executor, [](WatchReceiver<int> rx) -> boost::asio::awaitable<std::vector<int>> {
          std::vector<int> values;
          while (co_await rx.changed()) values.push_back(*rx.borrow());
          co_return values;
        }(rx));
    for (int round = 1; round <= 3; ++round) {
      for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
        EXPECT_FALSE(rx.has_changed());
      }
      // Give the waiting receiver every chance to wake up wrongly.
      for (int i = 0; i < 5; ++i) co_await yield();
      EXPECT_TRUE(tx.send_if_modified([round](int& v) {
        v = round * 10;
        return true;
      }));
      EXPECT_TRUE(rx.has_changed());
      // Moves this receiver's mark forward. Without it the next round's has_changed checks would
      // still see the old change.
      rx.borrow_and_update();
      // Lets the task record this round's value before the next one overwrites it; otherwise 10 or
      // 20 could be missing at the end.
      for (int i = 0; i < 5; ++i) co_await yield();
    }
    { auto gone = std::move(tx); }
    // The sender was dropped just above, which makes changed return false and ends the task's
    // loop. With the sender alive this wait would not finish.
    auto values = co_await woken.wait();
    co_return values ? *values : std::vector<int>{-1};
  }());
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30}));
}

TEST(Watch, WaitForChecksTheCurrentValueFirst) {
  auto [tx, rx] = make_watch<std::string>("ready");
  auto found =
      run([](WatchReceiver<std::string> rx) -> boost::asio::awaitable<std::optional<std::string>> {
        co_return co_await rx.wait_for([](const std::string& v) { return v == "ready"; });
      }(rx));
  EXPECT_EQ(found, "ready") << "no send happened: the current value must have been checked";
}

TEST(Watch, WaitForSkipsValuesUntilThePredicateHolds) {
  auto [tx, rx] = make_watch<int>(0);
  // The receiver may see any part of the hundred values. The last one stays readable after the
  // thread has ended and dropped the sender, so wait_for finds 100 however the two interleave.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 100; ++i) tx.send(i);
  });
  auto found = run([](WatchReceiver<int> rx) -> boost::asio::awaitable<std::optional<int>> {
    co_return co_await rx.wait_for([](int v) { return v >= 100; });
  }(rx));
  sender.join();
  EXPECT_EQ(found, 100);
}

TEST(Watch, ClosedWhenTheSenderIsDropped) {
  auto [tx, rx] = make_watch<int>(1);
  // Copied before the send, so the 2 is unseen for both receivers.
  auto other = rx;
  tx.send(2);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  auto outcome = run([](WatchReceiver<int> rx) -> boost::asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    out.push_back(co_await rx.changed() ? 1 : 0);  // the unseen 2 is still delivered
    out.push_back(co_await rx.changed() ? 1 : 0);  // then closed
    // The value is 2 and no sender is left to change it, so wait_for has to give up with an empty
    // result instead of waiting.
    auto never = co_await rx.wait_for([](int v) { return v == 3; });
    out.push_back(never ? 1 : 0);
    out.push_back(*rx.borrow());  // the last value stays readable
    co_return out;
  }(other));
  EXPECT_EQ(outcome, (std::vector<int>{1, 0, 0, 2}));
}

TEST(Watch, ReceiversTrackWhatTheyHaveSeenIndependently) {
  auto [tx, first] = make_watch<int>(0);
  EXPECT_FALSE(first.has_changed());
  tx.send(5);
  auto copy = first;  // a copy starts from the same seen version
  EXPECT_TRUE(first.has_changed());
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(*first.borrow_and_update(), 5);
  EXPECT_FALSE(first.has_changed());
  EXPECT_TRUE(copy.has_changed());
  // Unlike a copy, which inherits the mark of its source, a subscription starts at the current
  // version.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed()) << "a new subscriber has seen the current value";
  EXPECT_EQ(late.current(), 5);
  EXPECT_EQ(tx.receiver_count(), 3u);
  { auto gone = std::move(copy); }
  EXPECT_EQ(tx.receiver_count(), 2u);
  // Versions are counted, not values compared: 5 over 5 is still a change.
  tx.send(5);
  EXPECT_TRUE(late.has_changed()) << "send wakes even for an equal value";
}

}  // namespace
}  // namespace tarnwick::runtime
