/*
 * Spreads one stop signal through a shared state: an atomic flag plus a map of pending callbacks
 * ordered by id. Registering adds an entry under the mutex, and the registration keeps its id to
 * remove it later. Cancelling sets the flag, then takes entries out one by one and runs them
 * unlocked, noting the running id and thread so that a removal elsewhere can wait.
 */
#include "runtime/cancellation_token.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tarnwick::runtime {

namespace detail {

struct TokenState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable callback_done;
  // Starts at 1 because 0 means no callback, both in running_id and in an empty registration.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::move_only_function<void()>> callbacks;
  // The callback that `cancel()` is running right now, and on which thread.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
};

}  // namespace detail

CallbackRegistration::CallbackRegistration(std::shared_ptr<detail::TokenState> state,
                                           std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CallbackRegistration::CallbackRegistration(CallbackRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CallbackRegistration::~CallbackRegistration() { reset(); }

void CallbackRegistration::reset() {
  if (!state_) return;
  std::move_only_function<void()> removed;  // destroyed outside the lock
  {
    std::unique_lock lock(state_->mutex);
    auto found = state_->callbacks.find(id_);
    if (found != state_->callbacks.end()) {
      removed = std::move(found->second);
      state_->callbacks.erase(found);
    } else if (state_->running_id == id_ && state_->running_thread != std::this_thread::get_id()) {
      // A callback that resets its own registration must not get here: running_id is cleared only
      // after it returns, so it would wait for itself for ever.
      state_->callback_done.wait(lock, [&] { return state_->running_id != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const {
  // Only the first caller passes; a later one returns at once, perhaps while callbacks are still
  // running.
  if (state_->cancelled.exchange(true)) return;
  for (;;) {
    std::move_only_function<void()> callback;
    {
      std::lock_guard lock(state_->mutex);
      // The map is read afresh each round because callbacks may change it: with ids 1, 2 and 3, if
      // callback 1 resets registration 2, the next round runs 3.
      if (state_->callbacks.empty()) return;
      auto first = state_->callbacks.begin();
      callback = std::move(first->second);
      state_->running_id = first->first;
      state_->running_thread = std::this_thread::get_id();
      state_->callbacks.erase(first);
    }
    callback();
    // Destroys the captures before running_id is cleared, so a waiting reset() returns only once
    // they are gone.
    callback = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      state_->running_id = 0;
    }
    state_->callback_done.notify_all();
  }
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

CallbackRegistration CancellationToken::on_cancel(std::move_only_function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the lock: `cancel()` sets the flag before it takes callbacks, so a callback
    // added here before that point is run by it, and one added after is run right here.
    if (!state_->cancelled.load()) {
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CallbackRegistration(state_, id);
    }
  }
  callback();
  return CallbackRegistration();
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  if (is_cancelled()) co_return;
  auto bell = make_doorbell();
  // Attached before the loop reads the flag again, so a cancel after the first check still rings
  // the bell.
  auto registration = attach(bell);
  while (!is_cancelled()) co_await bell->wait();
}

CallbackRegistration CancellationToken::attach(DoorbellPtr bell) const {
  return on_cancel([bell = std::move(bell)] { bell->ring(); });
}

}  // namespace tarnwick::runtime
