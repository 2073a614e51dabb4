#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/blocking_pool.h"

namespace tarnwick::momo_source {

// Feeds plug-in calls to the blocking pool through runners: pool jobs that take calls from this
// queue one after the other and wait for the next before they end (a short spin, then asleep
// until a call wakes them), so a busy momo source does not pay a pool wake-up and a new runner
// for every call, and an idle one does not spin. A queued call never waits behind a
// running one: whenever more calls are queued than there are runners free to take them, another
// runner is started, so a call that hangs holds only its own runner's thread.
class CallRunner {
 public:
  using Call = std::move_only_function<void()>;

  explicit CallRunner(runtime::BlockingPool& pool) : state_(std::make_shared<State>(pool)) {}

  // Queues a call; never waits. If the pool cannot run it, the call is destroyed unrun.
  void submit(Call call);

 private:
  struct State {
    explicit State(runtime::BlockingPool& p) : pool(p) {}
    runtime::BlockingPool& pool;
    std::mutex mutex;
    std::deque<Call> calls;
    std::size_t runners = 0;    // started and not yet ended
    std::size_t busy = 0;       // of them, running a call now
    std::size_t lingering = 0;  // of them, idle and waiting a moment for a call
    std::size_t parked = 0;     // of the lingering, asleep on call_ready
    std::condition_variable call_ready;
    std::atomic<std::size_t> queued{0};
  };

  static void run_runner(const std::shared_ptr<State>& state);
  static void start_runner(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::momo_source
