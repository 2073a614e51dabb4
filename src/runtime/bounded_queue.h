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

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/detail/adaptive_mutex.h"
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

// Keeps the consumer's hot fields and the producers' hot fields on separate cache lines.
inline constexpr std::size_t kQueueLine = 64;

// A block of item slots. The queue is a list of blocks: producers construct items at the tail
// under the lock, the consumer moves them out at the head without it.
template <typename T>
struct QueueBlock {
  explicit QueueBlock(std::size_t size)
      : slots(static_cast<T*>(::operator new (size * sizeof(T), std::align_val_t{alignof(T)}))) {}
  ~QueueBlock() { ::operator delete (slots, std::align_val_t{alignof(T)}); }
  QueueBlock(const QueueBlock&) = delete;
  QueueBlock& operator=(const QueueBlock&) = delete;

  T* const slots;
  QueueBlock* next = nullptr;
};

// Slots per block: 256, fewer for large items (16 KiB, but at least 8), never more than the
// capacity.
template <typename T>
constexpr std::size_t queue_block_size(std::size_t capacity) {
  const std::size_t by_bytes = std::clamp<std::size_t>(16384 / sizeof(T), 8, 256);
  return std::min(capacity, by_bytes);
}

template <typename T>
struct QueueState {
  using Block = QueueBlock<T>;
  using Admitted = std::vector<Parked<std::optional<T>>>;

  struct WaitingSender {
    T item;
    Parked<std::optional<T>> parked;  // completed with nullopt when sent, or the item back
  };

  // Emptied blocks kept for reuse, so that a queue in steady use allocates nothing.
  static constexpr std::size_t kSpareBlocks = 4;

  explicit QueueState(std::size_t cap)
      : capacity(cap == 0 ? 1 : cap), block_size(queue_block_size<T>(capacity)) {
    tail_block = new Block(block_size);
    head_block = tail_block;
  }
  QueueState(const QueueState&) = delete;
  QueueState& operator=(const QueueState&) = delete;
  ~QueueState() {
    discard_buffered();
    for (Block* block = head_block; block != nullptr;) delete std::exchange(block, block->next);
    for (Block* block = spare_blocks; block != nullptr;) delete std::exchange(block, block->next);
  }

  // Set up once, then read by both sides.
  const std::size_t capacity;
  const std::size_t block_size;
  // Changed under the mutex only; read without it by try_send's quick refusal.
  std::atomic<bool> receiver_open{true};
  // Mirrors !waiting_senders.empty(). The receiver stores `head` and then reads this flag, a
  // parking sender sets it and then reads `head` (both sequentially consistent), so a freed
  // slot and a parked sender always meet.
  std::atomic<bool> senders_waiting{false};

  // The producers' side, under the mutex. What a successful try_send writes shares one line
  // with the mutex, so that taking the lock brings it along.
  alignas(kQueueLine) mutable AdaptiveMutex mutex;
  std::atomic<std::size_t> tail{0};  // items ever queued; stored under the mutex
  Block* tail_block = nullptr;
  std::uint32_t tail_offset = 0;
  // The consumer found the queue empty and may wait: the next item rings the bell. While the
  // consumer is busy, items go in without touching the bell (or the io_context) at all.
  bool wake_needed = false;

  // Under the mutex as well, but rarely written.
  // A recent value of `head`. It only ever lags, so it can only make the queue look fuller
  // than it is; the real `head` (on the consumer's cache line) is read only then.
  alignas(kQueueLine) std::atomic<std::size_t> head_seen{0};
  Block* spare_blocks = nullptr;
  std::size_t spare_count = 0;
  std::size_t senders = 1;
  std::deque<WaitingSender> waiting_senders;
  DoorbellPtr bell = make_doorbell();

  // Items ever taken out: stored by the receiver, read by producers that find the queue full.
  alignas(kQueueLine) std::atomic<std::size_t> head{0};

  // The receiver's own side, touched by nothing else (and so on a line of its own: producers
  // polling `head` must not slow down the receiver's every step).
  alignas(kQueueLine) std::size_t taken = 0;  // the receiver's copy of `head`
  std::size_t seen_tail = 0;                  // the last `tail` it read
  Block* head_block = nullptr;
  std::size_t head_offset = 0;

  bool full_locked() {
    const std::size_t queued = tail.load(std::memory_order_relaxed);
    if (queued - head_seen.load(std::memory_order_relaxed) < capacity) return false;
    const std::size_t taken_now = head.load();
    head_seen.store(taken_now, std::memory_order_relaxed);
    return queued - taken_now >= capacity;
  }

  bool closed_locked() const { return senders == 0 || !receiver_open.load(); }

  // Constructs the item at the tail. True when the consumer must be woken.
  bool push_locked(T&& item) {
    if (tail_offset == block_size) {
      Block* next = spare_blocks;
      if (next != nullptr) {
        spare_blocks = next->next;
        --spare_count;
        next->next = nullptr;
      } else {
        next = new Block(block_size);
      }
      tail_block->next = next;
      tail_block = next;
      tail_offset = 0;
    }
    std::construct_at(tail_block->slots + tail_offset, std::move(item));
    ++tail_offset;
    tail.store(tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return std::exchange(wake_needed, false);
  }

  // Moves waiting senders' items into free slots; `done` gets the senders to complete (after
  // unlock). True when the consumer must be woken.
  bool admit_waiting_locked(Admitted& done) {
    bool wake = false;
    while (!waiting_senders.empty() && !full_locked()) {
      auto& front = waiting_senders.front();
      wake = push_locked(std::move(front.item)) || wake;
      done.push_back(std::move(front.parked));
      waiting_senders.pop_front();
    }
    senders_waiting.store(!waiting_senders.empty());
    return wake;
  }

  static void complete_sent(Admitted& done) {
    for (auto& parked : done) std::move(parked).complete(std::nullopt);
  }

  // Stops accepting items: waiting senders get theirs back. Buffered items stay drainable.
  void close_receiver() {
    std::deque<WaitingSender> released;
    {
      std::lock_guard lock(mutex);
      if (!receiver_open.load()) return;
      receiver_open.store(false);
      released.swap(waiting_senders);
      senders_waiting.store(false);
    }
    for (auto& waiting : released) {
      std::move(waiting.parked).complete(std::optional<T>(std::move(waiting.item)));
    }
  }

  // Consumer side from here on.

  // Items the receiver can take without the lock.
  std::size_t visible() {
    if (seen_tail == taken) seen_tail = tail.load(std::memory_order_acquire);
    return seen_tail - taken;
  }

  // The slot of the next item; there must be one.
  T* front_slot() {
    if (head_offset == block_size) {
      Block* done = head_block;
      head_block = done->next;
      head_offset = 0;
      recycle(done);
    }
    return head_block->slots + head_offset;
  }

  // Takes the next item out of its slot; the slot counts as used until `head` is stored.
  T take_front() {
    T* slot = front_slot();
    T item = std::move(*slot);
    std::destroy_at(slot);
    ++head_offset;
    ++taken;
    return item;
  }

  void recycle(Block* block) {
    {
      std::lock_guard lock(mutex);
      if (spare_count < kSpareBlocks) {
        block->next = spare_blocks;
        spare_blocks = block;
        ++spare_count;
        return;
      }
    }
    delete block;
  }

  // Destroys every buffered item; nothing may be queued any more.
  void discard_buffered() {
    seen_tail = tail.load(std::memory_order_acquire);
    while (taken != seen_tail) {
      std::destroy_at(front_slot());
      ++head_offset;
      ++taken;
    }
    head.store(taken);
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
    auto& state = *state_;
    // Refuse without the lock while the queue is visibly full (or senders wait ahead of us):
    // `tail` only grows and `head` never passes it, so the queue really was full when `head`
    // was read; the receiver never reopens, so open now means open then.
    const std::size_t tail = state.tail.load(std::memory_order_acquire);
    const bool crowded =
        (tail - state.head_seen.load(std::memory_order_acquire) >= state.capacity &&
         tail - state.head.load(std::memory_order_acquire) >= state.capacity) ||
        state.senders_waiting.load(std::memory_order_acquire);
    if (crowded && state.receiver_open.load(std::memory_order_acquire)) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(item)});
    }
    DoorbellPtr bell;
    {
      std::lock_guard lock(state.mutex);
      if (!state.receiver_open.load(std::memory_order_relaxed)) {
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(item)});
      }
      // A sender that is already waiting goes first, so a free slot is not "room" for us.
      if (state.full_locked() || state.senders_waiting.load(std::memory_order_relaxed)) {
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(item)});
      }
      if (state.push_locked(std::move(item))) bell = state.bell;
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
          typename detail::QueueState<T>::Admitted admitted;
          bool queued = false;
          {
            std::unique_lock lock(state->mutex);
            if (!state->receiver_open.load(std::memory_order_relaxed)) {
              lock.unlock();
              std::move(parked).complete(std::optional<T>(std::move(value)));
              return;
            }
            if (!state->full_locked() && state->waiting_senders.empty()) {
              if (state->push_locked(std::move(value))) bell = state->bell;
              queued = true;
            } else {
              state->waiting_senders.push_back({std::move(value), std::move(parked)});
              state->senders_waiting.store(true);
              // The receiver may have freed a slot just before it could see the flag.
              if (state->admit_waiting_locked(admitted)) bell = state->bell;
            }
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
    std::lock_guard lock(state_->mutex);
    return state_->tail.load(std::memory_order_relaxed) - state_->head.load();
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
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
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
      if (state_->visible() == 0) {
        DoorbellPtr bell;
        const std::optional<TryRecvError> none = look_locked(&bell);
        if (none == TryRecvError::Closed) co_return std::nullopt;
        if (none == TryRecvError::Empty) {
          co_await bell->wait();
          continue;
        }
      }
      T item = state_->take_front();
      release_slots();
      co_return std::optional<T>(std::move(item));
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
    if (state_->visible() == 0) {
      if (const auto none = look_locked(nullptr)) return std::unexpected(*none);
    }
    T item = state_->take_front();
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
  std::size_t size() const { return state_->tail.load(std::memory_order_acquire) - state_->taken; }

  bool empty() const { return size() == 0; }

  std::size_t capacity() const { return state_->capacity; }

  // Select source: ready when an item can be taken or the queue is closed and drained, i.e.
  // when `try_recv` will not answer Empty.
  bool ready() const {
    if (state_->visible() > 0) return true;
    return look_locked(nullptr) != TryRecvError::Empty;
  }

  // Select source: ring `bell` (in place of the queue's own) when the queue may have become
  // ready. `recv` keeps working; it then waits on the attached bell.
  void attach(DoorbellPtr bell) {
    bool ready_now = false;
    {
      auto& state = *state_;
      std::lock_guard lock(state.mutex);
      state.bell = bell;
      state.seen_tail = state.tail.load(std::memory_order_relaxed);
      ready_now = state.seen_tail != state.taken || state.closed_locked();
      if (!ready_now) state.wake_needed = true;
    }
    if (ready_now) bell->ring();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_queue(std::size_t);

  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  // Looks again under the lock: nullopt when an item is there after all; otherwise Closed, or
  // Empty, and then the next item rings the bell (which goes to `*bell` if asked for).
  std::optional<TryRecvError> look_locked(DoorbellPtr* bell) const {
    auto& state = *state_;
    std::lock_guard lock(state.mutex);
    state.seen_tail = state.tail.load(std::memory_order_relaxed);
    if (state.seen_tail != state.taken) return std::nullopt;
    if (state.closed_locked()) return TryRecvError::Closed;
    state.wake_needed = true;
    if (bell != nullptr) *bell = state.bell;
    return TryRecvError::Empty;
  }

  // Appends up to `limit` items visible without the lock, refilling from waiting senders as it
  // goes (so a limit above the capacity also collects them).
  std::size_t take_visible(std::vector<T>& out, std::size_t limit) {
    auto& state = *state_;
    std::size_t got = 0;
    while (got < limit) {
      std::size_t count = std::min(state.visible(), limit - got);
      if (count == 0) break;
      got += count;
      for (; count > 0; --count) out.push_back(state.take_front());
      release_slots();
    }
    return got;
  }

  // Hands the slots taken so far back to the producers; admits waiting senders into them.
  void release_slots() {
    auto& state = *state_;
    state.head.store(state.taken);
    if (!state.senders_waiting.load()) return;
    typename detail::QueueState<T>::Admitted admitted;
    DoorbellPtr bell;
    {
      std::lock_guard lock(state.mutex);
      if (state.admit_waiting_locked(admitted)) bell = state.bell;
    }
    detail::QueueState<T>::complete_sent(admitted);
    if (bell) bell->ring();
  }

  void drop() {
    if (!state_) return;
    state_->close_receiver();
    // Nothing can be queued any more: the buffered items go with the receiver.
    state_->discard_buffered();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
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
