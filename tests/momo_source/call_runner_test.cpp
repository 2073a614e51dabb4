#include "momo_source/call_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string_view>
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

// Calls handed over together, 'H' for one that hangs until the end of the case and 'Q' for one
// that returns at once: every quick call runs while the hanging ones hold their runners, wherever
// it stands in the batch and however many hang before it (more than the runners that linger).
TEST(CallRunner, NoCallOfABatchWaitsBehindOnesThatHang) {
  const std::string_view kBatches[] = {"HQ", "HHQ", "QHQHQ", "HHHHHHHHHHHHQQ", "QQQQQQQQH"};
  for (std::string_view batch : kBatches) {
    SCOPED_TRACE(batch);
    runtime::BlockingPool pool;
    CallRunner runner(pool);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::promise<void>> ran(batch.size());
    std::vector<CallRunner::Call> calls;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i] == 'H') {
        calls.emplace_back([released] { released.wait(); });
      } else {
        calls.emplace_back([&ran, i] { ran[i].set_value(); });
      }
    }
    runner.submit_all(calls);
    EXPECT_TRUE(calls.empty());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i] != 'Q') continue;
      auto done = ran[i].get_future();
      EXPECT_TRUE(ready_soon(done)) << "call " << i;
    }
    release.set_value();
  }
}

// A second batch comes while the first one's hanging call holds its runner and the others have
// gone to sleep: it is not left to the held runner.
TEST(CallRunner, ABatchAfterTheRunnersSleptDoesNotWaitBehindAHangingCall) {
  runtime::BlockingPool pool;
  CallRunner runner(pool);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<CallRunner::Call> first;
  first.emplace_back([released] { released.wait(); });
  first.emplace_back([] {});
  runner.submit_all(first);
  std::this_thread::sleep_for(20ms);
  std::promise<void> ran;
  auto done = ran.get_future();
  std::vector<CallRunner::Call> second;
  second.emplace_back([&] { ran.set_value(); });
  runner.submit_all(second);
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
      for (int i = 0, round = 0; i < kCalls; ++round) {
        // One call at a time and batches of three, as the momo source hands them over.
        if (round % 2 == 0 || i + 3 > kCalls) {
          runner.submit([&] { runs.fetch_add(1); });
          ++i;
        } else {
          std::vector<CallRunner::Call> batch;
          for (int b = 0; b < 3; ++b) batch.emplace_back([&] { runs.fetch_add(1); });
          runner.submit_all(batch);
          i += 3;
        }
        // Now and then a pause, so runners go to sleep between calls as well as within bursts.
        if (round % 100 == 0) std::this_thread::sleep_for(1ms);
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
