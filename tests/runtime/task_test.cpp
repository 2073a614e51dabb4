/*
 * Follows spawned tasks through their handles: unfinished, finished, result awaited or taken,
 * exception turned into an error. The helper coroutines yield once before they end, so a handle is
 * still unfinished when spawn returns. On run's single slim thread they resume only after the test
 * coroutine suspends.
 */
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/bounded_queue.h"
#include "runtime/run.h"

namespace tarnwick::runtime {
namespace {

using testing::run;
using testing::yield;

boost::asio::awaitable<int> answer() {
  co_await yield();
  co_return 42;
}

// The yield makes the exception come from a resumed task, not from within the call to spawn.
boost::asio::awaitable<int> explode() {
  co_await yield();
  throw std::runtime_error("bad state");
}

TEST(TaskHandle, AwaitsTheResultAndReportsCompletion) {
  auto outcome = run([]() -> boost::asio::awaitable<std::pair<bool, int>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto handle = spawn(executor, answer());
    const bool finished_at_once = handle.is_finished();
    auto value = co_await handle.wait();
    EXPECT_TRUE(handle.is_finished());
    co_return std::pair{finished_at_once, value.value_or(0)};
  }());
  EXPECT_FALSE(outcome.first);
  EXPECT_EQ(outcome.second, 42);
}

TEST(TaskHandle, AnExceptionEndsOnlyThatTask) {
  auto outcome = run([]() -> boost::asio::awaitable<std::string> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto failing = spawn(executor, explode());
    auto fine = spawn(executor, answer());
    auto failed = co_await failing.wait();
    // The neighbour shares the thread with the failed task, so its 42 shows that the exception
    // stopped neither the thread nor other work.
    EXPECT_EQ((co_await fine.wait()).value_or(0), 42);
    co_return failed ? std::string("no error") : failed.error().display();
  }());
  EXPECT_EQ(outcome, "task panicked (bad state)");
}

// A finished task has released what it was given: its queue sender is gone when the handle
// says it finished.
TEST(TaskHandle, FinishedMeansReleased) {
  auto closed = run([]() -> boost::asio::awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = bounded_queue<int>(1);
    auto producer = spawn(executor, [](Sender<int> tx) -> boost::asio::awaitable<void> {
      EXPECT_TRUE(co_await tx.send(1));
    }(std::move(tx)));
    EXPECT_TRUE(co_await producer.wait());
    // Checked with no further yield after the wait. The sender lived in the task's frame, so the
    // queue counts as closed only if that frame is already gone; the unread 1 does not change
    // this.
    co_return rx.is_closed();
  }());
  EXPECT_TRUE(closed);
}

TEST(TaskHandle, TryTakeAndSelectReadiness) {
  auto outcome = run([]() -> boost::asio::awaitable<int> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto handle = spawn(executor, answer());
    EXPECT_FALSE(handle.ready());
    EXPECT_FALSE(handle.try_take());
    auto bell = make_doorbell();
    // Attached before the loop's first check, so a completion after that check still rings. The
    // loop tests ready again after each ring.
    handle.attach(bell);
    while (!handle.ready()) co_await bell->wait();
    auto taken = handle.try_take();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(handle.try_take()) << "a result is taken once";
    // Two layers: the outer one says whether a result was there to take, the inner one holds the
    // value or the task's error.
    co_return taken ? taken->value_or(0) : 0;
  }());
  EXPECT_EQ(outcome, 42);
}

}  // namespace
}  // namespace tarnwick::runtime
