/*
 * Checks that cancelling through one copy of a token reaches callbacks and coroutines registered
 * through another. Callbacks capture locals by reference, so the registration handles decide how
 * long those captures may be used. The threaded cases use latches or joins to fix the order they
 * depend on.
 */
#include "runtime/cancellation_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "runtime/run.h"

namespace tarnwick::runtime {
namespace {

TEST(CancellationToken, CallbacksRunOnceAndCancelIsIdempotent) {
  CancellationToken token;
  const CancellationToken copy = token;
  int first = 0;
  int second = 0;
  int removed = 0;
  auto a = token.on_cancel([&] { ++first; });
  auto b = copy.on_cancel([&] { ++second; });
  {
    // The handle dies at the closing brace, before any cancel, so this callback is gone and
    // `removed` stays 0.
    auto c = token.on_cancel([&] { ++removed; });
  }
  EXPECT_FALSE(copy.is_cancelled());
  copy.cancel();
  token.cancel();
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(removed, 0) << "an unregistered callback must not run";

  int late = 0;
  auto d = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

TEST(CancellationToken, CancelledWakesWaitersFromAnotherThread) {
  CancellationToken token;
  auto built = Runtime::build(false, 2);
  ASSERT_TRUE(built);
  Runtime& rt = **built;
  std::vector<TaskHandle<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    // The token is a parameter, not a capture: parameters are copied into the coroutine frame,
    // while the lambda object dies at the end of this statement.
    waiters.push_back(rt.spawn([](CancellationToken token) -> boost::asio::awaitable<void> {
      co_await token.cancelled();
      EXPECT_TRUE(token.is_cancelled());
    }(token)));
  }
  // Nothing orders this against the waiters, so a waiter may find the token already cancelled;
  // both orders must complete.
  std::thread canceller([token] { token.cancel(); });
  for (auto& waiter : waiters) EXPECT_TRUE(rt.block_on(waiter.wait()));
  canceller.join();
  // Already cancelled: completes at once.
  EXPECT_TRUE(rt.block_on(token.cancelled()));
}

// Unregistering while the callback runs on another thread waits for it, so the callback may use
// what the registration's owner is about to destroy.
TEST(CancellationToken, UnregisteringWaitsForARunningCallback) {
  CancellationToken token;
  std::latch callback_started(1);
  std::latch release_callback(1);
  std::atomic<bool> callback_finished{false};
  std::atomic<bool> finished_before_unregister_returned{false};
  auto registration = std::make_unique<CallbackRegistration>(token.on_cancel([&] {
    callback_started.count_down();
    release_callback.wait();
    callback_finished = true;
  }));
  std::thread canceller([&] { token.cancel(); });
  // Past this point the callback is running and held by the second latch, so the reset below
  // cannot simply remove it beforehand.
  callback_started.wait();
  std::thread unregister([&] {
    registration.reset();
    finished_before_unregister_returned = callback_finished.load();
  });
  release_callback.count_down();
  unregister.join();
  canceller.join();
  EXPECT_TRUE(finished_before_unregister_returned);
}

TEST(CancellationToken, ACallbackMayUnregisterItself) {
  CancellationToken token;
  // Declared before the callback is registered, so the lambda can refer to the handle it is later
  // assigned to.
  CallbackRegistration registration;
  int runs = 0;
  registration = token.on_cancel([&] {
    ++runs;
    registration.reset();  // same thread: must not wait for itself
  });
  token.cancel();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tarnwick::runtime
