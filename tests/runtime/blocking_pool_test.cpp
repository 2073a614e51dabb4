/*
 * Tests a thread pool for blocking jobs: spawn returns a handle, and run carries out the handle's
 * awaitable wait from the plain test thread. Latches and promises fix the order of events between
 * threads, while counts that change at a moment the test cannot observe are polled with
 * eventually.
 */
#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/run.h"
#include "support/eventually.h"

namespace tarnwick::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

using tarnwick::testing::eventually;

TEST(BlockingPool, ThirtyHungJobsDoNotDelayANewOne) {
  BlockingPool pool;
  // Shared, so that the hung jobs can still touch it whatever happens to this test's frame.
  auto release = std::make_shared<std::latch>(1);
  std::vector<TaskHandle<int>> hung;
  for (int i = 0; i < 30; ++i) {
    hung.push_back(pool.spawn([release, i] {
      release->wait();
      return i;
    }));
  }
  // Thirty threads with none idle means that each job holds its own, so the next job cannot be
  // served by a spare thread.
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 30 && pool.idle_count() == 0; }));

  // While all 30 are blocked, a new job runs at once, on a thread of its own.
  std::promise<std::thread::id> ran_on;
  auto ran = ran_on.get_future();
  auto fresh = pool.spawn([&ran_on] {
    ran_on.set_value(std::this_thread::get_id());
    return 99;
  });
  // The wait is bounded because a job queued behind the hung ones would not start before the latch
  // opens, further down.
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
  EXPECT_NE(ran.get(), std::this_thread::get_id());
  auto value = run(fresh.wait());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 99);
  for (const auto& handle : hung) EXPECT_FALSE(handle.is_finished());

  release->count_down();
  // Passed as a parameter, the handles live in the coroutine's own frame across each co_await.
  auto values = run([](std::vector<TaskHandle<int>> hung) -> boost::asio::awaitable<int> {
    int sum = 0;
    for (auto& handle : hung) {
      auto value = co_await handle.wait();
      EXPECT_TRUE(value);
      if (value) sum += *value;
    }
    co_return sum;
  }(std::move(hung)));
  // The jobs return 0 to 29, which add up to 435.
  EXPECT_EQ(values, 29 * 30 / 2);
}

TEST(BlockingPool, IdleThreadsAreReusedAndRetire) {
  BlockingPool pool(50ms);
  auto first = pool.spawn([] { return std::this_thread::get_id(); });
  auto first_id = run(first.wait());
  ASSERT_TRUE(first_id);
  // A result may arrive before its thread counts as idle. Spawning without this wait could start a
  // second thread, and the ids would differ.
  EXPECT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
  auto second = pool.spawn([] { return std::this_thread::get_id(); });
  auto second_id = run(second.wait());
  ASSERT_TRUE(second_id);
  EXPECT_EQ(*first_id, *second_id) << "an idle thread takes the next job";
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }))
      << "the idle thread retires after its timeout";
  auto after = pool.spawn([] { return 5; });
  EXPECT_EQ(run(after.wait()).value_or(0), 5) << "and a new one starts for later work";
}

TEST(BlockingPool, ThrownExceptionsReachTheHandle) {
  BlockingPool pool;
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto failing = pool.spawn([]() -> int { throw std::runtime_error("plug-in exploded"); });
  auto result = run(failing.wait());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(result.error().display(), "task panicked (plug-in exploded)");
  // The thread survives the exception and serves the next job.
  auto next = pool.spawn([] {});
  EXPECT_TRUE(run(next.wait()));
}

TEST(BlockingPool, DroppingTheHandleDoesNotStopTheWork) {
  BlockingPool pool;
  // The latch holds the job until its handle is gone, so the work certainly finishes after the
  // drop.
  auto release = std::make_shared<std::latch>(1);
  auto done = std::make_shared<std::promise<int>>();
  auto finished = done->get_future();
  {
    auto dropped = pool.spawn([release, done] {
      release->wait();
      done->set_value(42);
      return 0;
    });
  }
  release->count_down();
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(finished.get(), 42);
}

TEST(BlockingPool, TheWorkIsReleasedBeforeTheResultIsReported) {
  BlockingPool pool;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // Moving held into the job leaves the closure with the only strong reference, so watch expires
  // exactly when the closure is destroyed.
  auto job = pool.spawn([held = std::move(held)] { return *held; });
  auto result = run(job.wait());
  EXPECT_EQ(result.value_or(0), 1);
  // There is no polling here on purpose: a closure destroyed only after the result was reported
  // could still be alive at this point.
  EXPECT_TRUE(watch.expired());
}

TEST(BlockingPool, TheProcessWidePoolIsOneInstance) {
  EXPECT_EQ(&BlockingPool::global(), &BlockingPool::global());
  auto job = BlockingPool::global().spawn([] { return 3; });
  EXPECT_EQ(run(job.wait()).value_or(0), 3);
}

}  // namespace
}  // namespace tarnwick::runtime
