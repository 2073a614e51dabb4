#pragma once

// A latest-value channel: one sender publishes, any number of receivers read the newest value
// and wait for changes. Used for metrics and connection state, where only the last value counts.
//
//   auto [tx, rx] = runtime::make_watch<Metrics>(Metrics{});
//   tx.send_if_modified([&](Metrics& m) { if (m == fresh) return false; m = fresh; return true; });
//   // elsewhere:
//   while (co_await rx.changed()) publish(rx.borrow_and_update()->to_json());
//   auto connected = co_await rx.wait_for([](const Event& e) { return e.connected; });
//
// Every value carries a version; each receiver remembers the version it has seen. Receivers are
// copyable: a copy is an independent receiver that starts from the same seen version.
// When the sender is destroyed the channel is closed: the last value stays readable, `changed()`
// answers false once the receiver has seen it, and `wait_for` gives nullopt if it never matched.
//
// A receiver is a select source (see "runtime/select.h"): ready when it has an unseen change
// or the channel is closed.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/doorbell.h"

namespace tarnwick::runtime {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::uint64_t next_receiver_id = 0;
  std::map<std::uint64_t, DoorbellPtr> bells;  // one per live receiver

  void ring_all_locked() {
    for (auto& [id, bell] : bells) bell->ring();
  }
};

}  // namespace detail

// A read guard on the current value. It holds the channel's lock: keep it short, never hold it
// across a `co_await`, and do not send on the same channel while holding it.
template <typename T>
class WatchRef {
 public:
  WatchRef(std::unique_lock<std::mutex> lock, const T& value, bool has_changed)
      : lock_(std::move(lock)), value_(&value), has_changed_(has_changed) {}

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  // Whether this value was new to the receiver that borrowed it.
  bool has_changed() const { return has_changed_; }

 private:
  std::unique_lock<std::mutex> lock_;
  const T* value_;
  bool has_changed_;
};

template <typename T>
class WatchSender;

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_version_) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other);
    return *this;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)),
        id_(other.id_),
        seen_version_(other.seen_version_),
        bell_(std::move(other.bell_)) {}
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      unregister();
      state_ = std::move(other.state_);
      id_ = other.id_;
      seen_version_ = other.seen_version_;
      bell_ = std::move(other.bell_);
    }
    return *this;
  }
  ~WatchReceiver() { unregister(); }

  // The current value, without marking it seen.
  WatchRef<T> borrow() const {
    std::unique_lock lock(state_->mutex);
    const bool changed = state_->version != seen_version_;
    return WatchRef<T>(std::move(lock), state_->value, changed);
  }

  // The current value, marking it seen.
  WatchRef<T> borrow_and_update() {
    std::unique_lock lock(state_->mutex);
    const bool changed = state_->version != seen_version_;
    seen_version_ = state_->version;
    return WatchRef<T>(std::move(lock), state_->value, changed);
  }

  // A copy of the current value (not marked seen).
  T current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // True when a value was sent since this receiver last marked one seen.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_version_;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Waits for a value this receiver has not seen and marks it seen: true. False when the
  // sender is gone and nothing unseen is left.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_version_) {
          seen_version_ = state_->version;
          co_return true;
        }
        if (state_->closed) co_return false;
      }
      co_await bell_->wait();
    }
  }

  // Checks the current value first, then every new one, until `pred(value)` holds; returns a
  // copy of that value (marked seen). Nullopt when the sender is gone and the last value does
  // not match. `pred` runs under the channel's lock: keep it short.
  template <typename Pred>
  boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        seen_version_ = state_->version;
        if (pred(static_cast<const T&>(state_->value))) co_return state_->value;
        if (state_->closed) co_return std::nullopt;
      }
      co_await bell_->wait();
    }
  }

  // Select source.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_version_ || state_->closed;
  }

  // Select source: ring `bell` in place of the receiver's own when a value is sent or the
  // channel closes.
  void attach(DoorbellPtr bell) {
    bool ready_now = false;
    {
      std::lock_guard lock(state_->mutex);
      bell_ = bell;
      state_->bells[id_] = bell;
      ready_now = state_->version != seen_version_ || state_->closed;
    }
    if (ready_now) bell->ring();
  }

 private:
  friend class WatchSender<T>;

  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_version_(seen), bell_(make_doorbell()) {
    std::lock_guard lock(state_->mutex);
    id_ = state_->next_receiver_id++;
    state_->bells[id_] = bell_;
  }

  void unregister() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->bells.erase(id_);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t id_ = 0;
  std::uint64_t seen_version_ = 0;
  DoorbellPtr bell_;
};

// The one publishing end. Move-only; destroying it closes the channel.
template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes every receiver, even when the value is equal.
  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->ring_all_locked();
  }

  // Lets `modify(T&)` change the value in place; receivers are woken (and the version moves)
  // only when it returns true. Returns what `modify` returned. `modify` runs under the lock.
  template <typename Modify>
  bool send_if_modified(Modify modify) {
    std::lock_guard lock(state_->mutex);
    const bool modified = modify(state_->value);
    if (modified) {
      ++state_->version;
      state_->ring_all_locked();
    }
    return modified;
  }

  // The current value. Same rules as the receiver's guard.
  WatchRef<T> borrow() const {
    std::unique_lock lock(state_->mutex);
    return WatchRef<T>(std::move(lock), state_->value, false);
  }

  T current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::uint64_t version = 0;
    {
      std::lock_guard lock(state_->mutex);
      version = state_->version;
    }
    return WatchReceiver<T>(state_, version);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->bells.size();
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->ring_all_locked();
    }
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A channel holding `initial`; the first receiver has seen it already.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> sender(state);
  WatchReceiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace tarnwick::runtime
