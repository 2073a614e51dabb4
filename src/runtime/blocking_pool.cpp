#include "runtime/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnwick::runtime {

namespace detail {

struct PoolState {
  explicit PoolState(std::chrono::milliseconds timeout) : idle_timeout(timeout) {}

  const std::chrono::milliseconds idle_timeout;
  std::mutex mutex;
  std::condition_variable work_ready;
  // Every queued job has an idle thread of its own waiting to take it: jobs.size() <= idle.
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool shutting_down = false;
};

namespace {

void run_job(std::move_only_function<void()>& job) {
  // Work handed in through `spawn` reports its own exceptions; this guards raw `submit` jobs,
  // because an exception must never end the process from a pool thread.
  try {
    job();
  } catch (...) {
  }
  job = nullptr;  // release what the job holds before this thread goes idle
}

// A thread is counted idle from the moment it is started for a queued job, so that every queued
// job always has a thread that will take it.
void worker(std::shared_ptr<PoolState> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    const bool got_work = state->work_ready.wait_for(
        lock, state->idle_timeout, [&] { return !state->jobs.empty() || state->shutting_down; });
    --state->idle;
    if (!got_work || state->jobs.empty()) break;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    run_job(job);
    lock.lock();
    ++state->idle;
  }
  --state->threads;
}

}  // namespace

}  // namespace detail

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<detail::PoolState>(idle_timeout)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->shutting_down = true;
  }
  state_->work_ready.notify_all();
}

BlockingPool& BlockingPool::global() {
  static BlockingPool* const pool = new BlockingPool();
  return *pool;
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    const bool thread_free = state_->idle > state_->jobs.size();
    state_->jobs.push_back(std::move(job));
    if (thread_free) {
      state_->work_ready.notify_one();
      return;
    }
    ++state_->threads;
    ++state_->idle;
  }
  try {
    std::thread(detail::worker, state_).detach();
  } catch (const std::system_error&) {
    std::move_only_function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    --state_->threads;
    --state_->idle;
    // Without a new thread the job waits for a busy thread to finish; with no thread at all it
    // is dropped, and its handle says so.
    if (state_->threads == 0 && !state_->jobs.empty()) {
      dropped = std::move(state_->jobs.back());
      state_->jobs.pop_back();
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

}  // namespace tarnwick::runtime
