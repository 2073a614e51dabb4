#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/blocking_pool.h"

namespace tarnwick::momo_source {

// Feeds plug-in calls to the blocking pool through runners: pool jobs that take calls from this
// queue one after the other and wait for the next before they end (a short spin, then asleep
// until a call wakes them), so a busy momo source does not pay a pool wake-up and a new runner
// for every call, and an idle one does not spin.
//
// A queued call never waits behind a running one, yet a burst of calls does not wake a runner
// for each: a runner takes one call at a time, and before it runs that call (which may never
// return) it makes sure that some other runner is awake for the next queued one, waking a
// sleeper or starting a runner only when none is. The submitter does the same for the first call
// of what it queues. So a call that hangs holds only its own runner's thread, while calls that
// return at once are run by the runner that is already up, and a batch handed over together
// costs its submitter one wake-up at most.
class CallRunner {
 public:
  using Call = std::move_only_function<void()>;

  explicit CallRunner(runtime::BlockingPool& pool) : state_(std::make_shared<State>(pool)) {}

  // Queues a call; never waits. If the pool cannot run it, the call is destroyed unrun.
  void submit(Call call);
  // Queues every call of `calls` in order, as one hand-off, and leaves `calls` empty.
  void submit_all(std::vector<Call>& calls);

 private:
  struct State {
    explicit State(runtime::BlockingPool& p) : pool(p) {}
    runtime::BlockingPool& pool;
    std::mutex mutex;
    std::deque<Call> calls;
    std::size_t runners = 0;    // started and not yet ended
    std::size_t lingering = 0;  // of them, idle and waiting a moment for a call
    std::size_t parked = 0;     // of the lingering, asleep on call_ready
    std::size_t waking = 0;     // of the parked, signalled and not yet up
    std::size_t starting = 0;   // of the runners, handed to the pool and not yet running
    std::condition_variable call_ready;
    std::atomic<std::size_t> queued{0};
  };

  // What the queue's calls still need: a sleeper woken, another runner started.
  struct Needs {
    bool wake = false;
    bool start = false;
  };
  // Under the state's lock: claims what the first call not yet provided for needs.
  static Needs provide(State& state);
  static void meet(const std::shared_ptr<State>& state, Needs needs);

  // `starting`: the runner's first turn, which ends its count among the starting ones.
  static void run_runner(const std::shared_ptr<State>& state, bool starting);
  static void start_runner(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::momo_source
