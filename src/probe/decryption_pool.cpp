#include "probe/decryption_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnwick::probe {

namespace detail {
struct DecryptionQueue {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
};
}  // namespace detail

namespace {

void worker(std::shared_ptr<detail::DecryptionQueue> queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->work_ready.wait(lock, [&] { return !queue->jobs.empty(); });
    auto job = std::move(queue->jobs.front());
    queue->jobs.pop_front();
    lock.unlock();
    // Work from `spawn` reports its own exceptions.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;
    lock.lock();
  }
}

}  // namespace

DecryptionPool& DecryptionPool::global() {
  static DecryptionPool* pool =
      new DecryptionPool(std::max<std::size_t>(2, std::thread::hardware_concurrency()));
  return *pool;
}

DecryptionPool::DecryptionPool(std::size_t threads)
    : queue_(std::make_shared<detail::DecryptionQueue>()) {
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      std::thread(worker, queue_).detach();
      ++queue_->threads;
    } catch (const std::system_error&) {
      break;
    }
  }
}

void DecryptionPool::submit(std::move_only_function<void()> job) {
  {
    const std::lock_guard lock(queue_->mutex);
    // Without a thread the work is dropped unrun, and its handle says so.
    if (queue_->threads == 0) return;
    queue_->jobs.push_back(std::move(job));
  }
  queue_->work_ready.notify_one();
}

}  // namespace tarnwick::probe
