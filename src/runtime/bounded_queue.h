#pragma once

// A bounded queue with many producers and one consumer.
//
//   auto [tx, rx] = runtime::bounded_queue<Command>(1024);
//   // producer, on any thread (plug-in threads included), never waits:
//   if (auto sent = tx.try_send(command); !sent) log(sent.error().display());
//   // producer in a coroutine, waits for room (back-pressure):
//   if (auto sent = co_await tx.send(command); !sent) { /* receiver gone: sent.error().item */ }
//   // the one consumer:
//   while (auto command = co_await rx.recv()) serve(std::move(*command));
//
// Closing: the queue closes when the last Sender is destroyed; the receiver still gets every
// buffered item and then end-of-queue. Destroying (or closing) the Receiver makes every send
// fail and hands the item back, including to senders that are waiting for room at that moment.
//
// Waiting senders are served first-come first-served: when the consumer takes an item, the
// oldest waiting sender's item moves into the freed slot at once, so `try_send` can never
// overtake a sender that is already waiting.
//
// The Receiver is a select source (see "runtime/select.h"): `ready()` and `attach(doorbell)`.
//
// How it is built: see "runtime/detail/queue_state.h".

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/detail/parked.h"
#include "runtime/detail/queue_ends.h"
#include "runtime/detail/queue_state.h"
#include "runtime/doorbell.h"

namespace tarnwick::runtime {

// Why a non-waiting send failed; the unsent item comes back in `item`.
template <typename T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T item;

  bool is_full() const { return kind == Kind::Full; }
  bool is_closed() const { return kind == Kind::Closed; }
  std::string_view display() const {
    return kind == Kind::Full ? "channel full" : "channel closed";
  }
};

// A waiting send fails only when the receiver is gone; the unsent item comes back in `item`.
template <typename T>
struct SendError {
  T item;
  std::string_view display() const { return "channel closed"; }
};

enum class TryRecvError { Empty, Closed };

template <typename T>
class Receiver;

// The producing end. Copyable; every copy counts as a sender, and the queue closes when the
// last one is destroyed. Safe to use from any thread.
template <typename T>
class Sender {
 public:
  // Queues the item if there is room; never waits. Full or closed hands the item back.
  std::expected<void, TrySendError<T>> try_send(T item) {
    auto& state = *state_;
    if (!state.receiver_open.load(std::memory_order_acquire)) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(item)});
    }
    // A sender that is already waiting goes first, so a free place is not "room" for us.
    if (state.senders_waiting.load(std::memory_order_acquire)) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(item)});
    }
    bool wake = false;
    auto pushed = state.push(std::move(item), wake, false);
    if (wake) state.ring();
    return pushed;
  }

  // Queues the item, waiting for room. Fails, handing the item back, when the receiver is gone
  // (also while waiting). Must be awaited from a coroutine.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T item) {
    std::optional<T> back = co_await async_send(std::move(item), boost::asio::use_awaitable);
    if (back) co_return std::unexpected(SendError<T>{std::move(*back)});
    co_return std::expected<void, SendError<T>>{};
  }

  // The underlying asynchronous operation: completes with nullopt once queued, or with the item
  // when the receiver is gone.
  template <typename CompletionToken>
  auto async_send(T item, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(std::optional<T>)>(
        [state = state_.shared()](auto handler, T value) {
          detail::Parked<std::optional<T>> parked(std::move(handler));
          DoorbellPtr bell;
          typename detail::QueueState<T>::Admitted admitted;
          bool queued = false;
          {
            std::unique_lock lock(state->mutex);
            if (!state->receiver_open.load(std::memory_order_relaxed)) {
              lock.unlock();
              std::move(parked).complete(std::optional<T>(std::move(value)));
              return;
            }
            bool wake = false;
            if (state->waiting_senders.empty()) {
              if (auto pushed = state->push(std::move(value), wake, true)) {
                queued = true;
              } else {
                // Full (closing is under this lock, so it cannot be that): wait for room.
                value = std::move(pushed.error().item);
              }
            }
            if (!queued) {
              state->waiting_senders.push_back({std::move(value), std::move(parked)});
              state->senders_waiting.store(true);
              // The receiver may have freed a place just before it could see the flag.
              wake = state->admit_waiting_locked(admitted) || wake;
            }
            if (wake) bell = state->bell;
          }
          detail::QueueState<T>::complete_sent(admitted);
          if (bell) bell->ring();
          if (queued) std::move(parked).complete(std::nullopt);
        },
        token, std::move(item));
  }

  // True once the receiver is gone or closed: every send fails from then on.
  bool is_closed() const { return !state_->receiver_open.load(); }

  // Items in the queue now (waiting senders not counted).
  std::size_t size() const {
    const std::uint64_t taken = state_->head.load();
    return static_cast<std::size_t>(state_->tail.load() - taken);
  }

  std::size_t capacity() const { return state_->capacity; }

  // Senders parked in `send` waiting for room.
  std::size_t waiting_senders() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting_senders.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_queue(std::size_t);

  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  detail::SenderHold<detail::QueueState<T>> state_;
};

// The consuming end. Move-only, one consumer; use it from one task at a time.
template <typename T>
class Receiver {
 public:
  // The next item; nullopt once every sender is gone and the buffer is drained (or after
  // `close()` once drained).
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto* slot = state_->ready_front()) {
        T item = state_->take(slot);
        release_slots();
        co_return std::optional<T>(std::move(item));
      }
      DoorbellPtr bell;
      const std::optional<TryRecvError> none = look_locked(&bell);
      if (none == TryRecvError::Closed) co_return std::nullopt;
      if (none == TryRecvError::Empty) co_await bell->wait();
    }
  }

  // Appends up to `limit` items to `out`, waiting for at least one. Returns how many were
  // appended: 0 only when the queue is closed and drained (or `limit` is 0).
  boost::asio::awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t limit) {
    if (limit == 0) co_return 0;
    for (;;) {
      const std::size_t got = take_visible(out, limit);
      if (got > 0) co_return got;
      DoorbellPtr bell;
      const std::optional<TryRecvError> none = look_locked(&bell);
      if (none == TryRecvError::Closed) co_return 0;
      if (none == TryRecvError::Empty) co_await bell->wait();
    }
  }

  // Up to `limit` items, waiting for at least one; empty only when closed and drained.
  boost::asio::awaitable<std::vector<T>> recv_many(std::size_t limit) {
    std::vector<T> out;
    co_await recv_many(out, limit);
    co_return out;
  }

  // Takes one item without waiting: Empty when nothing is buffered yet, Closed when nothing is
  // buffered and nothing more can come.
  std::expected<T, TryRecvError> try_recv() {
    auto* slot = state_->ready_front();
    if (slot == nullptr) {
      if (const auto none = look_locked(nullptr)) return std::unexpected(*none);
      slot = state_->ready_front();
    }
    T item = state_->take(slot);
    release_slots();
    return item;
  }

  // Takes up to `limit` buffered items without waiting; returns how many were appended.
  std::size_t try_recv_many(std::vector<T>& out, std::size_t limit) {
    if (limit == 0) return 0;
    const std::size_t got = take_visible(out, limit);
    if (got > 0 || look_locked(nullptr)) return got;
    return take_visible(out, limit);
  }

  // Stops the queue from accepting items (waiting senders get theirs back) while the buffered
  // items can still be received.
  void close() { state_->close_receiver(); }

  // True when no sender is left (or the receiver closed): what is buffered is all there is.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed_locked();
  }

  // Items in the queue now (waiting senders not counted).
  std::size_t size() const { return static_cast<std::size_t>(state_->tail.load() - state_->taken); }

  bool empty() const { return size() == 0; }

  std::size_t capacity() const { return state_->capacity; }

  // Select source: ready when an item can be taken or the queue is closed and drained, i.e.
  // when `try_recv` will not answer Empty.
  bool ready() const {
    if (state_->ready_front() != nullptr) return true;
    return look_locked(nullptr) != TryRecvError::Empty;
  }

  // Select source: ring `bell` (in place of the queue's own) when the queue may have become
  // ready. `recv` keeps working; it then waits on the attached bell.
  void attach(DoorbellPtr bell) {
    {
      std::lock_guard lock(state_->mutex);
      state_->bell = bell;
    }
    if (look_locked(nullptr) != TryRecvError::Empty) bell->ring();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_queue(std::size_t);

  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  // Looks again under the lock: nullopt when an item is there after all; otherwise Closed, or
  // Empty, and then the next item rings the bell (which goes to `*bell` if asked for).
  std::optional<TryRecvError> look_locked(DoorbellPtr* bell) const {
    auto& state = *state_;
    for (;;) {
      // Places given up by producers were stepped over without being handed back: do it now,
      // or they would count against the capacity while the receiver waits, and a producer
      // that finds the queue full never rings.
      if (state.head.load(std::memory_order_relaxed) != state.taken) release_slots();
      std::lock_guard lock(state.mutex);
      state.wake_needed.store(true);
      if (state.ready_front() != nullptr) {
        state.wake_needed.store(false);
        return std::nullopt;
      }
      // After close(), a producer may still be filling a place it claimed before: not drained.
      if (state.closed_locked() && state.drained()) {
        state.wake_needed.store(false);
        return TryRecvError::Closed;
      }
      // The look just now stepped over places given up after the hand-back above (their
      // producers saw no waiting receiver yet, so they did not ring): hand those back too.
      if (state.head.load(std::memory_order_relaxed) != state.taken) continue;
      if (bell != nullptr) *bell = state.bell;
      return TryRecvError::Empty;
    }
  }

  // Appends up to `limit` filled items without waiting, refilling from waiting senders as it
  // goes (so a limit above the capacity also collects them).
  std::size_t take_visible(std::vector<T>& out, std::size_t limit) {
    auto& state = *state_;
    std::size_t got = 0;
    while (got < limit) {
      auto* slot = state.ready_front();
      if (slot == nullptr) {
        if (got == 0 || !release_slots()) break;
        continue;
      }
      out.push_back(state.take(slot));
      ++got;
    }
    if (got > 0) release_slots();
    return got;
  }

  // Hands the places taken so far back to the producers and admits waiting senders into them.
  // True when a waiting sender was admitted.
  bool release_slots() const {
    auto& state = *state_;
    state.head.store(state.taken);
    if (!state.senders_waiting.load()) return false;
    typename detail::QueueState<T>::Admitted admitted;
    DoorbellPtr bell;
    {
      std::lock_guard lock(state.mutex);
      if (state.admit_waiting_locked(admitted)) bell = state.bell;
    }
    detail::QueueState<T>::complete_sent(admitted);
    if (bell) bell->ring();
    return !admitted.empty();
  }

  detail::ReceiverHold<detail::QueueState<T>> state_;
};

// Makes a queue holding at most `capacity` items (a capacity of 0 is taken as 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// The queue's types under one name, for declarations: `runtime::BoundedQueue<Item>::Sender`.
template <typename T>
struct BoundedQueue {
  using Sender = runtime::Sender<T>;
  using Receiver = runtime::Receiver<T>;

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    return bounded_queue<T>(capacity);
  }
};

}  // namespace tarnwick::runtime
