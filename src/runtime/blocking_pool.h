#pragma once

// Threads for work that blocks: plug-in calls, blocking client calls, file system work.
//
//   runtime::TaskHandle<Outcome> call = runtime::BlockingPool::global().spawn([=] {
//     return module->execute_scan(settings);
//   });
//   auto outcome = co_await call.wait();   // from the coroutine that started it
//
// The pool is elastic: a job goes to an idle thread if one is free, otherwise a new detached
// thread is started for it, so a job never waits behind another one, and a call that hangs
// forever only holds its own thread. Threads that stay idle for `idle_timeout` end. `spawn`
// never waits for a thread to become free. There is no upper bound on the number of threads:
// whoever starts work that can hang must bound how much of it they start.
//
// The threads are detached and share the pool's state, so destroying a pool never waits for a
// hung job; the process-wide pool is never destroyed at all.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/task.h"

namespace tarnwick::runtime {

namespace detail {
struct PoolState;
}

class BlockingPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10'000};

  explicit BlockingPool(std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Idle threads end at their next timeout; busy ones finish their job first.
  ~BlockingPool();

  // The process-wide pool (created on first use, never destroyed).
  static BlockingPool& global();

  // Runs `work()` on a pool thread. The handle gives its value (or what it threw); dropping the
  // handle does not stop the work. If no thread can be started and none is alive, the work is
  // destroyed unrun and the handle reports `JoinError::Kind::Dropped`.
  template <typename Work>
  auto spawn(Work work) -> TaskHandle<std::invoke_result_t<Work&>> {
    using R = std::invoke_result_t<Work&>;
    auto completion = std::make_shared<detail::Completion<R>>();
    detail::Promise<R> promise(completion, "the blocking pool could not start a thread");
    submit([work = std::move(work), promise = std::move(promise)]() mutable {
      promise.run(std::move(work));
    });
    return TaskHandle<R>(std::move(completion));
  }

  // Runs a job whose outcome nobody waits for.
  void submit(std::move_only_function<void()> job);

  // Threads alive now (busy or idle), and those of them waiting for work.
  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace tarnwick::runtime
