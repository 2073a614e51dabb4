#include "momo_source/call_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace tarnwick::momo_source {
namespace {

using namespace std::chrono_literals;

// Waits for the future, but never for as long as an idle runner sleeps before it ends: a call
// that only ran once its runner woke up on its own would miss this.
bool ready_soon(std::future<void>& done) {
  return done.wait_for(500ms) == std::future_status::ready;
}

TEST(CallRunner, ACallSubmittedWhileItsRunnerSleepsWakesIt) {
  runtime::BlockingPool pool;
  CallRunner runner(pool);
  for (int round = 0; round < 3; ++round) {
    std::promise<void> ran;
    auto done = ran.get_future();
    runner.submit([&] { ran.set_value(); });
    ASSERT_TRUE(ready_soon(done)) << "round " << round;
    // Long past the runner's short spin: it is asleep when the next call comes.
    std::this_thread::sleep_for(20ms);
  }
}

TEST(CallRunner, ACallNeverWaitsBehindOneThatHangs) {
  runtime::BlockingPool pool;
  CallRunner runner(pool);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  runner.submit([released] { released.wait(); });
  std::this_thread::sleep_for(20ms);
  std::promise<void> ran;
  auto done = ran.get_future();
  runner.submit([&] { ran.set_value(); });
  EXPECT_TRUE(ready_soon(done));
  release.set_value();
}

TEST(CallRunner, EveryCallFromManyThreadsRunsOnce) {
  runtime::BlockingPool pool;
  CallRunner runner(pool);
  constexpr int kThreads = 8;
  constexpr int kCalls = 2'000;
  std::atomic<int> runs{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        runner.submit([&] { runs.fetch_add(1); });
        // Now and then a pause, so runners go to sleep between calls as well as within bursts.
        if (i % 200 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : submitters) t.join();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (runs.load() < kThreads * kCalls && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(runs.load(), kThreads * kCalls);
}

}  // namespace
}  // namespace tarnwick::momo_source
