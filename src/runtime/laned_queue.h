#pragma once

// A bounded queue for producers on many threads at once, one consumer, and sends that never
// wait: the queues into which every module thread reports its results.
//
//   auto [tx, rx] = runtime::laned_queue<Result>(1'000'000);
//   // producer, on any thread (plug-in threads included), never waits:
//   if (auto sent = tx.try_send(result); !sent) log(sent.error().display());
//   // the one consumer:
//   while (co_await rx.recv_many(batch, 1000) > 0) publish(batch);
//
// Items sent from one thread keep their order; no order holds between threads. Closing works
// as for `bounded_queue`: the queue closes when the last Sender is destroyed, and the receiver
// still gets every buffered item; destroying (or closing) the Receiver makes every send fail
// and hands the item back. There is no waiting send.
//
// Why lanes: with one queue, every send takes its place through one cache line that all
// producers write, and with a dozen threads reporting at once that line is the cost of a send.
// Here each sending thread fills a lane of its own (threads beyond the lanes share them), and
// the receiver takes from the lanes in turn. The capacity still holds for the whole queue and
// exactly: one count of the free places, from which a lane leases a few at a time while the
// queue is far from full (and only one at a time near the limit); a sender that finds none
// free takes back what the lanes leased and did not use before it answers full.
//
// The Receiver is a select source (see "runtime/select.h"): `ready()` and `attach(doorbell)`.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/bounded_queue.h"
#include "runtime/detail/queue_ends.h"
#include "runtime/detail/queue_state.h"
#include "runtime/doorbell.h"

namespace tarnwick::runtime {

template <typename T>
class LanedReceiver;

namespace detail {

// A number per thread, handed out in the order threads first send: consecutive threads get
// different lanes.
inline std::size_t sending_thread_number() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

// Lanes per queue: the cores, as a power of two, 64 at most.
inline std::size_t lane_count() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::bit_ceil(std::min<std::size_t>(cores, 64));
}

template <typename T>
struct LanedState {
  // A move that throws would leave a place given up without the receiver woken for it.
  static_assert(std::is_nothrow_move_constructible_v<T>, "items must move without throwing");

  // Each lane is a queue of its own, bounded by the whole capacity, which the count of free
  // places keeps it within: it never answers full itself.
  struct Lane {
    explicit Lane(std::size_t capacity) : queue(capacity) {}
    QueueState<T> queue;
    // Free places this lane took from the count and has not used yet.
    alignas(kQueueLine) std::atomic<std::int64_t> leased{0};
  };

  // Places a lane leases at once.
  static constexpr std::int64_t kLease = 64;

  explicit LanedState(std::size_t cap)
      : capacity(cap == 0 ? 1 : cap),
        lane_mask(lane_count() - 1),
        lease_floor(2 * kLease * static_cast<std::int64_t>(lane_mask + 1)),
        free(static_cast<std::int64_t>(capacity)) {
    lanes.reserve(lane_mask + 1);
    for (std::size_t i = 0; i <= lane_mask; ++i) lanes.push_back(std::make_unique<Lane>(capacity));
  }
  LanedState(const LanedState&) = delete;
  LanedState& operator=(const LanedState&) = delete;

  const std::size_t capacity;
  const std::size_t lane_mask;
  // Leases are taken only while more places than this are free, so the last places go one at
  // a time, to sends that fill them at once.
  const std::int64_t lease_floor;
  std::vector<std::unique_ptr<Lane>> lanes;

  // Read by every send, written rarely: a line of their own. Changed under the mutex only.
  alignas(kQueueLine) std::atomic<bool> receiver_open{true};

  // The receiver found nothing and may wait: the next producer to fill a place rings the bell.
  // The receiver sets it and then looks at every lane, a producer fills a place and then reads
  // it (both sequentially consistent), so an item and a waiting receiver always meet.
  alignas(kQueueLine) std::atomic<bool> wake_needed{false};

  // Places neither filled nor leased; taken by senders, given back by the receiver once it has
  // emptied places (after it handed them back to their lane).
  alignas(kQueueLine) std::atomic<std::int64_t> free;

  alignas(kQueueLine) mutable std::mutex mutex;
  std::size_t senders = 1;
  DoorbellPtr bell = make_doorbell();

  // The receiver's own: the lane it looks at first next time.
  alignas(kQueueLine) std::size_t first_lane = 0;

  Lane& own_lane() { return *lanes[sending_thread_number() & lane_mask]; }

  // Takes one free place for a send into `lane`, or answers false when every place is filled.
  bool take_place(Lane& lane) {
    for (std::int64_t left = lane.leased.load(); left > 0;) {
      if (lane.leased.compare_exchange_weak(left, left - 1)) return true;
    }
    for (;;) {
      for (std::int64_t now = free.load(); now > 0;) {
        const std::int64_t take = now > lease_floor ? kLease : 1;
        if (free.compare_exchange_weak(now, now - take)) {
          if (take > 1) lane.leased.fetch_add(take - 1);
          return true;
        }
      }
      // None free: the places other lanes leased are still free.
      std::int64_t reclaimed = 0;
      for (auto& other : lanes) {
        if (other->leased.load() > 0) reclaimed += other->leased.exchange(0);
      }
      if (reclaimed > 0) {
        if (reclaimed > 1) free.fetch_add(reclaimed - 1);
        return true;
      }
      // The receiver may have given places back meanwhile.
      if (free.load() <= 0) return false;
    }
  }

  bool receiver_must_wake() { return wake_needed.load() && wake_needed.exchange(false); }

  void ring() { ring_current(mutex, bell); }

  // Receiver side from here on.

  // Hands the places the receiver emptied (or stepped over) in `lane` back to its producers
  // and to the count of free places.
  void release(Lane& lane) {
    QueueState<T>& queue = lane.queue;
    const std::uint64_t handed_back = queue.head.load(std::memory_order_relaxed);
    if (handed_back == queue.taken) return;
    queue.head.store(queue.taken);
    free.fetch_add(static_cast<std::int64_t>(queue.taken - handed_back));
  }

  // Hands `take` each lane's queue in turn, from one lane further than last time so that no lane
  // waits behind the others, until it answers false; then hands back what it emptied.
  template <typename Take>
  void from_each_lane(Take take) {
    const std::size_t first = first_lane;
    first_lane = (first_lane + 1) & lane_mask;
    for (std::size_t i = 0; i <= lane_mask; ++i) {
      Lane& lane = *lanes[(first + i) & lane_mask];
      const bool more = take(lane.queue);
      release(lane);
      if (!more) return;
    }
  }

  // Appends up to `limit` filled items to `out` without waiting.
  std::size_t take_visible(std::vector<T>& out, std::size_t limit) {
    std::size_t got = 0;
    from_each_lane([&](QueueState<T>& queue) {
      for (; got < limit; ++got) {
        auto* slot = queue.ready_front();
        if (slot == nullptr) break;
        out.push_back(queue.take(slot));
      }
      return got < limit;
    });
    return got;
  }

  // The next item, if one is there.
  std::optional<T> take_one() {
    std::optional<T> item;
    from_each_lane([&](QueueState<T>& queue) {
      if (auto* slot = queue.ready_front()) item.emplace(queue.take(slot));
      return !item;
    });
    return item;
  }

  bool any_ready() {
    for (auto& lane : lanes) {
      if (lane->queue.ready_front() != nullptr) return true;
    }
    return false;
  }

  bool drained() const {
    for (const auto& lane : lanes) {
      if (!lane->queue.drained()) return false;
    }
    return true;
  }

  bool closed_locked() const { return senders == 0 || !receiver_open.load(); }

  // Looks again under the lock: nullopt when an item is there after all; otherwise Closed, or
  // Empty, and then the next item rings the bell (which goes to `*bell_out` if asked for).
  std::optional<TryRecvError> look_locked(DoorbellPtr* bell_out) {
    std::lock_guard lock(mutex);
    wake_needed.store(true);
    const bool ready = any_ready();
    // The look stepped over places that producers gave up: hand them back.
    for (auto& lane : lanes) release(*lane);
    if (ready) {
      wake_needed.store(false);
      return std::nullopt;
    }
    // After close(), a producer may still be filling a place it claimed before: not drained.
    if (closed_locked() && drained()) {
      wake_needed.store(false);
      return TryRecvError::Closed;
    }
    if (bell_out != nullptr) *bell_out = bell;
    return TryRecvError::Empty;
  }

  // Stops accepting items. Buffered items stay drainable.
  void close_receiver() {
    {
      std::lock_guard lock(mutex);
      if (!receiver_open.load()) return;
      receiver_open.store(false);
    }
    // Each lane's own close makes a producer that claimed a place after it give the place up,
    // and one that claimed before it fill the place, which the receiver then waits for.
    for (auto& lane : lanes) lane->queue.close_receiver();
  }

  void discard_buffered() {
    for (auto& lane : lanes) lane->queue.discard_buffered();
  }

  std::size_t size_from_head() const {
    std::size_t n = 0;
    for (const auto& lane : lanes) n += lane->queue.tail.load() - lane->queue.head.load();
    return n;
  }

  std::size_t size_from_taken() const {
    std::size_t n = 0;
    for (const auto& lane : lanes) n += lane->queue.tail.load() - lane->queue.taken;
    return n;
  }
};

}  // namespace detail

// The producing end. Copyable; every copy counts as a sender, and the queue closes when the
// last one is destroyed. Safe to use from any thread.
template <typename T>
class LanedSender {
 public:
  // Queues the item if there is room; never waits. Full or closed hands the item back.
  std::expected<void, TrySendError<T>> try_send(T item) {
    auto& state = *state_;
    if (!state.receiver_open.load(std::memory_order_acquire)) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(item)});
    }
    auto& lane = state.own_lane();
    if (!state.take_place(lane)) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(item)});
    }
    bool unused_wake = false;
    auto pushed = lane.queue.push(std::move(item), unused_wake, false);
    // The lane is bounded by the whole capacity, which the free count keeps it within, so it
    // is never full: a failure is the receiver's close, and the place it claimed then counts
    // as emptied once the receiver steps over it. Should the lane answer full all the same, the
    // place it did not claim goes back.
    if (!pushed && pushed.error().is_full()) state.free.fetch_add(1);
    // The receiver may be waiting for this very place, filled or given up.
    if (state.receiver_must_wake()) state.ring();
    return pushed;
  }

  // True once the receiver is gone or closed: every send fails from then on.
  bool is_closed() const { return !state_->receiver_open.load(); }

  // Items in the queue now.
  std::size_t size() const { return state_->size_from_head(); }

  std::size_t capacity() const { return state_->capacity; }

 private:
  template <typename U>
  friend std::pair<LanedSender<U>, LanedReceiver<U>> laned_queue(std::size_t);

  explicit LanedSender(std::shared_ptr<detail::LanedState<T>> state) : state_(std::move(state)) {}

  detail::SenderHold<detail::LanedState<T>> state_;
};

// The consuming end. Move-only, one consumer; use it from one task at a time.
template <typename T>
class LanedReceiver {
 public:
  // The next item; nullopt once every sender is gone and the buffer is drained (or after
  // `close()` once drained).
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto item = state_->take_one()) co_return item;
      DoorbellPtr bell;
      const std::optional<TryRecvError> none = state_->look_locked(&bell);
      if (none == TryRecvError::Closed) co_return std::nullopt;
      if (none == TryRecvError::Empty) co_await bell->wait();
    }
  }

  // Appends up to `limit` items to `out`, waiting for at least one. Returns how many were
  // appended: 0 only when the queue is closed and drained (or `limit` is 0).
  boost::asio::awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t limit) {
    if (limit == 0) co_return 0;
    for (;;) {
      const std::size_t got = state_->take_visible(out, limit);
      if (got > 0) co_return got;
      DoorbellPtr bell;
      const std::optional<TryRecvError> none = state_->look_locked(&bell);
      if (none == TryRecvError::Closed) co_return 0;
      if (none == TryRecvError::Empty) co_await bell->wait();
    }
  }

  // Takes one item without waiting: Empty when nothing is buffered yet, Closed when nothing is
  // buffered and nothing more can come.
  std::expected<T, TryRecvError> try_recv() {
    for (;;) {
      if (auto item = state_->take_one()) return std::move(*item);
      if (const auto none = state_->look_locked(nullptr)) return std::unexpected(*none);
    }
  }

  // Takes up to `limit` buffered items without waiting; returns how many were appended.
  std::size_t try_recv_many(std::vector<T>& out, std::size_t limit) {
    if (limit == 0) return 0;
    const std::size_t got = state_->take_visible(out, limit);
    if (got > 0 || state_->look_locked(nullptr)) return got;
    return state_->take_visible(out, limit);
  }

  // Stops the queue from accepting items while the buffered items can still be received.
  void close() { state_->close_receiver(); }

  // True when no sender is left (or the receiver closed): what is buffered is all there is.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed_locked();
  }

  // Items in the queue now.
  std::size_t size() const { return state_->size_from_taken(); }

  bool empty() const { return size() == 0; }

  std::size_t capacity() const { return state_->capacity; }

  // Select source: ready when an item can be taken or the queue is closed and drained, i.e.
  // when `try_recv` will not answer Empty.
  bool ready() const {
    if (state_->any_ready()) return true;
    return state_->look_locked(nullptr) != TryRecvError::Empty;
  }

  // Select source: ring `bell` (in place of the queue's own) when the queue may have become
  // ready. `recv` keeps working; it then waits on the attached bell.
  void attach(DoorbellPtr bell) {
    {
      std::lock_guard lock(state_->mutex);
      state_->bell = bell;
    }
    if (state_->look_locked(nullptr) != TryRecvError::Empty) bell->ring();
  }

 private:
  template <typename U>
  friend std::pair<LanedSender<U>, LanedReceiver<U>> laned_queue(std::size_t);

  explicit LanedReceiver(std::shared_ptr<detail::LanedState<T>> state) : state_(std::move(state)) {}

  detail::ReceiverHold<detail::LanedState<T>> state_;
};

// Makes a queue holding at most `capacity` items (a capacity of 0 is taken as 1).
template <typename T>
std::pair<LanedSender<T>, LanedReceiver<T>> laned_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::LanedState<T>>(capacity);
  return {LanedSender<T>(state), LanedReceiver<T>(state)};
}

// The queue's types under one name, for declarations: `runtime::LanedQueue<Item>::Sender`.
template <typename T>
struct LanedQueue {
  using Sender = LanedSender<T>;
  using Receiver = LanedReceiver<T>;

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    return laned_queue<T>(capacity);
  }
};

}  // namespace tarnwick::runtime
