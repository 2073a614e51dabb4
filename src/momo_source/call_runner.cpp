#include "momo_source/call_runner.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::momo_source {

namespace {

// How long an idle runner spins looking for the next call: the calls of a burst (one tick's
// scans) find it still running, without a wake-up each.
constexpr std::chrono::microseconds kSpin{5};
// How long it then sleeps until a call wakes it, before it gives its thread back to the pool.
// Spinning for that long cost idle sensors a share of a core; ending at once made every call
// pay a pool wake-up and a fresh runner.
constexpr std::chrono::milliseconds kPark{2000};
// How many idle runners may wait like that at the same time.
constexpr std::size_t kMaxLingering = 8;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Reports to the state when the pool destroys a runner it never ran.
struct RunnerTicket {
  std::shared_ptr<void> keep;
  std::move_only_function<void()> on_drop;
  bool ran = false;
  RunnerTicket(std::shared_ptr<void> k, std::move_only_function<void()> d)
      : keep(std::move(k)), on_drop(std::move(d)) {}
  RunnerTicket(RunnerTicket&& other) noexcept
      : keep(std::move(other.keep)), on_drop(std::move(other.on_drop)), ran(other.ran) {
    other.ran = true;
  }
  RunnerTicket(const RunnerTicket&) = delete;
  RunnerTicket& operator=(const RunnerTicket&) = delete;
  RunnerTicket& operator=(RunnerTicket&&) = delete;
  ~RunnerTicket() {
    if (!ran && on_drop) on_drop();
  }
};

}  // namespace

CallRunner::Needs CallRunner::provide(State& state) {
  Needs needs;
  if (state.calls.empty()) return needs;
  // A runner that is awake (lingering and not asleep, woken and not yet up, or started and not
  // yet running) takes the first queued call, and provides for the next one in its turn.
  const std::size_t awake = state.lingering - state.parked + state.waking + state.starting;
  if (awake > 0) return needs;
  if (state.parked > state.waking) {
    ++state.waking;
    needs.wake = true;
  } else {
    ++state.runners;
    ++state.starting;
    needs.start = true;
  }
  return needs;
}

void CallRunner::meet(const std::shared_ptr<State>& state, Needs needs) {
  if (needs.wake) state->call_ready.notify_one();
  if (needs.start) start_runner(state);
}

void CallRunner::submit(Call call) {
  Needs needs;
  {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back(std::move(call));
    state_->queued.fetch_add(1, std::memory_order_release);
    needs = provide(*state_);
  }
  meet(state_, needs);
}

void CallRunner::submit_all(std::vector<Call>& calls) {
  if (calls.empty()) return;
  Needs needs;
  {
    std::lock_guard lock(state_->mutex);
    for (Call& call : calls) state_->calls.push_back(std::move(call));
    state_->queued.fetch_add(calls.size(), std::memory_order_release);
    needs = provide(*state_);
  }
  calls.clear();
  meet(state_, needs);
}

void CallRunner::start_runner(const std::shared_ptr<State>& state) {
  RunnerTicket ticket(state, [state] {
    // The pool could not run the runner: without any runner left the queued calls can never
    // run, so they are destroyed and report that they were dropped.
    std::vector<Call> dropped;
    bool wake = false;
    {
      std::lock_guard lock(state->mutex);
      --state->runners;
      --state->starting;
      if (state->runners == 0) {
        while (!state->calls.empty()) {
          dropped.push_back(std::move(state->calls.front()));
          state->calls.pop_front();
          state->queued.fetch_sub(1, std::memory_order_relaxed);
        }
      } else if (!state->calls.empty() && state->parked > state->waking) {
        // The first queued call was this runner's to take: a sleeper takes it instead.
        ++state->waking;
        wake = true;
      }
    }
    if (wake) state->call_ready.notify_one();
  });
  state->pool.submit([state, ticket = std::move(ticket)]() mutable {
    ticket.ran = true;
    run_runner(state, true);
  });
}

void CallRunner::run_runner(const std::shared_ptr<State>& state, bool starting) {
  for (;;) {
    Call call;
    Needs needs;
    {
      std::unique_lock lock(state->mutex);
      if (starting) {
        --state->starting;
        starting = false;
      }
      if (state->calls.empty() && state->lingering < kMaxLingering) {
        // A few idle runners wait a moment for the next call; the rest end at once, so idle
        // runners never crowd the cores.
        ++state->lingering;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (state->queued.load(std::memory_order_acquire) == 0 &&
               std::chrono::steady_clock::now() < until) {
          cpu_relax();
        }
        lock.lock();
        const auto park_until = std::chrono::steady_clock::now() + kPark;
        while (state->calls.empty()) {
          ++state->parked;
          const std::cv_status woke = state->call_ready.wait_until(lock, park_until);
          --state->parked;
          // Whichever sleeper got up, one fewer is on its way: a miscount only costs a wake-up.
          if (state->waking > 0) --state->waking;
          if (woke == std::cv_status::timeout) break;
        }
        --state->lingering;
      }
      if (state->calls.empty()) {
        --state->runners;
        return;
      }
      call = std::move(state->calls.front());
      state->calls.pop_front();
      state->queued.fetch_sub(1, std::memory_order_relaxed);
      needs = provide(*state);
    }
    // Before this call runs (it may never return): the next queued call gets its runner.
    meet(state, needs);
    call();
    call = nullptr;  // the call's module handle and settings are released on this thread
  }
}

}  // namespace tarnwick::momo_source
