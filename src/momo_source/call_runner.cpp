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

void CallRunner::submit(Call call) {
  bool start = false;
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back(std::move(call));
    state_->queued.fetch_add(1, std::memory_order_release);
    // Every queued call must have a runner that is free to take it.
    if (state_->calls.size() > state_->runners - state_->busy) {
      ++state_->runners;
      start = true;
    }
    // Lingering runners that are not asleep look at the queue under this lock before they
    // sleep: only calls beyond what they take need a sleeper woken.
    const std::size_t awake = state_->lingering - state_->parked;
    wake = state_->parked > 0 && state_->calls.size() > awake;
  }
  if (wake) state_->call_ready.notify_one();
  if (start) start_runner(state_);
}

void CallRunner::start_runner(const std::shared_ptr<State>& state) {
  RunnerTicket ticket(state, [state] {
    // The pool could not run the runner: without any runner left the queued calls can never
    // run, so they are destroyed and report that they were dropped.
    std::vector<Call> dropped;
    {
      std::lock_guard lock(state->mutex);
      --state->runners;
      if (state->runners == 0) {
        while (!state->calls.empty()) {
          dropped.push_back(std::move(state->calls.front()));
          state->calls.pop_front();
          state->queued.fetch_sub(1, std::memory_order_relaxed);
        }
      }
    }
  });
  state->pool.submit([state, ticket = std::move(ticket)]() mutable {
    ticket.ran = true;
    run_runner(state);
  });
}

void CallRunner::run_runner(const std::shared_ptr<State>& state) {
  for (;;) {
    Call call;
    {
      std::unique_lock lock(state->mutex);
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
        if (state->calls.empty()) {
          ++state->parked;
          state->call_ready.wait_for(lock, kPark, [&] { return !state->calls.empty(); });
          --state->parked;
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
      ++state->busy;
    }
    call();
    call = nullptr;  // the call's module handle and settings are released on this thread
    std::lock_guard lock(state->mutex);
    --state->busy;
  }
}

}  // namespace tarnwick::momo_source
