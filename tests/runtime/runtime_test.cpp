/*
 * Drives the runtime in its slim and threaded forms through build, spawn and block_on. Work is
 * handed over as a coroutine made by calling a lambda on the spot. The lambda object dies with
 * that expression while the coroutine lives on, so what a body needs goes in as a parameter, not a
 * capture. A spawned task answers through its handle, and block_on returns its coroutine's value
 * or an error.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/run.h"

namespace tarnwick::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, SlimRunsEveryTaskOnTheCallingThread) {
  auto built = Runtime::build(true);
  ASSERT_TRUE(built);
  Runtime& rt = **built;
  EXPECT_TRUE(rt.is_slim());
  EXPECT_EQ(rt.thread_count(), 1u);
  const auto main_thread = std::this_thread::get_id();
  auto side = rt.spawn([]() -> boost::asio::awaitable<std::thread::id> {
    co_await testing::yield();
    co_return std::this_thread::get_id();
  }());
  auto result =
      rt.block_on([](TaskHandle<std::thread::id> side)
                      -> boost::asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto other = co_await side.wait();
        // A default id belongs to no running thread, so a failed side task shows up as a mismatch
        // with main_thread.
        co_return std::pair{std::this_thread::get_id(), other.value_or(std::thread::id{})};
      }(std::move(side)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, main_thread);
  EXPECT_EQ(result->second, main_thread);
  // A second run on the same runtime works too.
  auto again = rt.block_on([]() -> boost::asio::awaitable<int> { co_return 7; }());
  EXPECT_EQ(again.value_or(0), 7);
  rt.shutdown();
  rt.shutdown();
}

TEST(Runtime, MultiThreadedRunsTasksInParallel) {
  auto built = Runtime::build(false);
  ASSERT_TRUE(built);
  Runtime& rt = **built;
  EXPECT_FALSE(rt.is_slim());
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  EXPECT_EQ(rt.thread_count(), std::max(1u, std::thread::hardware_concurrency()));

  auto threaded = Runtime::build(false, 3);
  ASSERT_TRUE(threaded);
  EXPECT_EQ((*threaded)->thread_count(), 3u);
  // Three tasks that each wait (boundedly) for the other two can only all succeed in parallel.
  std::latch all_running(3);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<TaskHandle<bool>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(
        (*threaded)->spawn([](std::latch& all_running, std::mutex& mutex,
                              std::set<std::thread::id>& threads) -> boost::asio::awaitable<bool> {
          {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
          }
          all_running.count_down();
          const auto until = std::chrono::steady_clock::now() + 30s;
          // Spins instead of suspending so that each task keeps hold of its thread. With a
          // co_await here, one thread could take all three in turn and the test would prove
          // nothing.
          while (!all_running.try_wait()) {
            if (std::chrono::steady_clock::now() > until) co_return false;
            std::this_thread::yield();
          }
          co_return true;
        }(all_running, mutex, threads)));
  }
  for (auto& task : tasks) {
    auto done = (*threaded)->block_on(task.wait());
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->value_or(false));
  }
  // Read without the mutex: every task has been waited for, so no writer is left.
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "the main thread only waits";
}

TEST(Runtime, BlockOnReportsAnExceptionAsAnError) {
  auto built = Runtime::build(false, 2);
  ASSERT_TRUE(built);
  auto result = (*built)->block_on([]() -> boost::asio::awaitable<int> {
    throw std::logic_error("broken invariant");
    // Not reached, but it makes the lambda a coroutine. Without it the throw would leave the
    // lambda call itself, before block_on is entered.
    co_return 0;
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "task panicked (broken invariant)");
}

}  // namespace
}  // namespace tarnwick::runtime
