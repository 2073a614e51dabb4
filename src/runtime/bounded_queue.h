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

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/detail/parked.h"
#include "runtime/doorbell.h"

namespace runtime {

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

namespace detail {

template <typename T>
struct QueueState {
  struct WaitingSender {
    T item;
    Parked<std::optional<T>> parked;  // completed with nullopt when sent, or the item back
  };

  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::deque<T> buffer;
  std::deque<WaitingSender> waiting_senders;
  std::size_t senders = 1;
  bool receiver_open = true;
  DoorbellPtr bell = make_doorbell();
  // Items the receiver has moved into its own batch and not yet handed out. They still occupy
  // the queue: capacity is checked against buffer.size() + held. The receiver lowers it by one
  // per item without taking the lock; `senders_waiting` tells it when it must lock to admit a
  // waiting sender into the slot it freed. Both sides write their own flag first and then read
  // the other's (sequentially consistent), so a freed slot and a parked sender always meet.
  std::atomic<std::size_t> held{0};
  std::atomic<bool> senders_waiting{false};

  bool full_locked() const { return buffer.size() + held.load() >= capacity; }

  // Moves waiting senders' items into free slots; returns the senders to complete (after unlock).
  std::vector<Parked<std::optional<T>>> admit_waiting_locked() {
    std::vector<Parked<std::optional<T>>> done;
    while (!waiting_senders.empty() && !full_locked()) {
      auto& front = waiting_senders.front();
      buffer.push_back(std::move(front.item));
      done.push_back(std::move(front.parked));
      waiting_senders.pop_front();
    }
    senders_waiting.store(!waiting_senders.empty());
    return done;
  }

  static void complete_sent(std::vector<Parked<std::optional<T>>>& done) {
    for (auto& parked : done) std::move(parked).complete(std::nullopt);
  }

  // Stops accepting items: waiting senders get theirs back. Buffered items stay drainable.
  void close_receiver() {
    std::deque<WaitingSender> released;
    {
      std::lock_guard lock(mutex);
      if (!receiver_open) return;
      receiver_open = false;
      released.swap(waiting_senders);
      senders_waiting.store(false);
    }
    for (auto& waiting : released) {
      std::move(waiting.parked).complete(std::optional<T>(std::move(waiting.item)));
    }
  }
};

}  // namespace detail

template <typename T>
class Receiver;

// The producing end. Copyable; every copy counts as a sender, and the queue closes when the
// last one is destroyed. Safe to use from any thread.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item if there is room; never waits. Full or closed hands the item back.
  std::expected<void, TrySendError<T>> try_send(T item) {
    DoorbellPtr bell;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_open) {
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(item)});
      }
      // A sender that is already waiting goes first, so a free slot is not "room" for us.
      if (state_->full_locked() || !state_->waiting_senders.empty()) {
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(item)});
      }
      // The consumer only ever waits on an empty queue, so only this transition needs a ring.
      if (state_->buffer.empty()) bell = state_->bell;
      state_->buffer.push_back(std::move(item));
    }
    if (bell) bell->ring();
    return {};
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
        [state = state_](auto handler, T value) {
          detail::Parked<std::optional<T>> parked(std::move(handler));
          DoorbellPtr bell;
          std::vector<detail::Parked<std::optional<T>>> admitted;
          {
            std::unique_lock lock(state->mutex);
            if (!state->receiver_open) {
              lock.unlock();
              std::move(parked).complete(std::optional<T>(std::move(value)));
              return;
            }
            if (!state->full_locked() && state->waiting_senders.empty()) {
              if (state->buffer.empty()) bell = state->bell;
              state->buffer.push_back(std::move(value));
            } else {
              state->waiting_senders.push_back({std::move(value), std::move(parked)});
              state->senders_waiting.store(true);
              // The receiver may have freed a slot just before it could see the flag.
              admitted = state->admit_waiting_locked();
              lock.unlock();
              detail::QueueState<T>::complete_sent(admitted);
              return;
            }
          }
          if (bell) bell->ring();
          std::move(parked).complete(std::nullopt);
        },
        token, std::move(item));
  }

  // True once the receiver is gone or closed: every send fails from then on.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

  // Items in the queue now (waiting senders not counted).
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size() + state_->held.load();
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

  void release() {
    if (!state_) return;
    DoorbellPtr bell;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) bell = state_->bell;
    }
    if (bell) bell->ring();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// The consuming end. Move-only, one consumer; use it from one task at a time.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), local_(std::move(other.local_)) {
    other.local_.clear();
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      local_ = std::move(other.local_);
      other.local_.clear();
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next item; nullopt once every sender is gone and the buffer is drained (or after
  // `close()` once drained).
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto item = try_recv();
      if (item) co_return std::move(*item);
      if (item.error() == TryRecvError::Closed) co_return std::nullopt;
      co_await wait_bell();
    }
  }

  // Appends up to `limit` items to `out`, waiting for at least one. Returns how many were
  // appended: 0 only when the queue is closed and drained (or `limit` is 0).
  boost::asio::awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t limit) {
    if (limit == 0) co_return 0;
    for (;;) {
      const std::size_t got = try_recv_many(out, limit);
      if (got > 0) co_return got;
      if (is_closed()) {
        // Re-check: an item may have arrived between the two looks.
        co_return try_recv_many(out, limit);
      }
      co_await wait_bell();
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
    if (local_.empty()) {
      std::lock_guard lock(state_->mutex);
      if (state_->buffer.empty()) {
        const bool closed = state_->senders == 0 || !state_->receiver_open;
        return std::unexpected(closed ? TryRecvError::Closed : TryRecvError::Empty);
      }
      // Take the whole buffer in O(1); its items keep their slots until handed out.
      local_.swap(state_->buffer);
      state_->held.fetch_add(local_.size());
    }
    T item = std::move(local_.front());
    local_.pop_front();
    release_slots(1);
    return item;
  }

  // Takes up to `limit` buffered items without waiting; returns how many were appended.
  std::size_t try_recv_many(std::vector<T>& out, std::size_t limit) {
    std::size_t got = 0;
    while (got < limit && !local_.empty()) {
      out.push_back(std::move(local_.front()));
      local_.pop_front();
      ++got;
    }
    if (got > 0) release_slots(got);
    if (got == limit) return got;
    std::vector<detail::Parked<std::optional<T>>> admitted;
    {
      std::lock_guard lock(state_->mutex);
      while (got < limit && !state_->buffer.empty()) {
        out.push_back(std::move(state_->buffer.front()));
        state_->buffer.pop_front();
        ++got;
        // Refill as we go, so that a limit above the capacity also collects waiting senders.
        if (!state_->waiting_senders.empty()) {
          auto more = state_->admit_waiting_locked();
          for (auto& parked : more) admitted.push_back(std::move(parked));
        }
      }
    }
    detail::QueueState<T>::complete_sent(admitted);
    return got;
  }

  // Stops the queue from accepting items (waiting senders get theirs back) while the buffered
  // items can still be received.
  void close() { state_->close_receiver(); }

  // True when no sender is left (or the receiver closed): what is buffered is all there is.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 || !state_->receiver_open;
  }

  // Items in the queue now (waiting senders not counted).
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size() + state_->held.load();
  }

  bool empty() const { return size() == 0; }

  std::size_t capacity() const { return state_->capacity; }

  // Select source: ready when an item can be taken or the queue is closed and drained, i.e.
  // when `try_recv` will not answer Empty.
  bool ready() const {
    if (!local_.empty()) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->buffer.empty() || state_->senders == 0 || !state_->receiver_open;
  }

  // Select source: ring `bell` (in place of the queue's own) when the queue may have become
  // ready. `recv` keeps working; it then waits on the attached bell.
  void attach(DoorbellPtr bell) {
    bool ready_now = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->bell = bell;
      ready_now = !local_.empty() || !state_->buffer.empty() || state_->senders == 0 ||
                  !state_->receiver_open;
    }
    if (ready_now) bell->ring();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_queue(std::size_t);

  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  boost::asio::awaitable<void> wait_bell() {
    DoorbellPtr bell;
    {
      std::lock_guard lock(state_->mutex);
      bell = state_->bell;
    }
    co_await bell->wait();
  }

  // Hands `count` slots of the receiver's batch back; admits waiting senders into them.
  void release_slots(std::size_t count) {
    state_->held.fetch_sub(count);
    if (!state_->senders_waiting.load()) return;
    std::vector<detail::Parked<std::optional<T>>> admitted;
    {
      std::lock_guard lock(state_->mutex);
      admitted = state_->admit_waiting_locked();
    }
    detail::QueueState<T>::complete_sent(admitted);
  }

  void drop() {
    if (!state_) return;
    state_->close_receiver();
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      dropped.swap(state_->buffer);
      state_->held.store(0);
    }
    local_.clear();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
  // The receiver's batch (see QueueState::held); only the receiver touches it.
  std::deque<T> local_;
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

}  // namespace runtime
