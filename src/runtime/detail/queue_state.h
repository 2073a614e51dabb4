#pragma once

// The inside of "runtime/bounded_queue.h": the places, their blocks and the state both ends
// share. Nothing here is for use outside the queue.
//
// How it is built: `try_send` takes no lock and never retries. A producer takes one credit
// (a fetch-and-add on the credits taken, checked against the places the receiver emptied:
// the capacity check), then its position (a fetch-and-add on the tail counter), moves its item
// in and marks the place filled; the receiver empties places in order, publishes how many it
// emptied, and wakes only through the bell when it found nothing. Many producers at once then cost
// two atomic additions each, where a compare-and-swap that checks the capacity and takes the
// position in one step fails and retries under contention. Items live in blocks of places that are
// linked as the queue grows and reused once emptied, so a large capacity costs nothing until it is
// used. The lock guards only the rare paths: senders waiting for room, closing, and waking the
// receiver.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/detail/adaptive_mutex.h"
#include "runtime/detail/parked.h"
#include "runtime/detail/queue_ends.h"
#include "runtime/doorbell.h"

namespace tarnwick::runtime {

// Defined with the queue's interface; used here only in code made for a given item type.
template <typename T>
struct TrySendError;

namespace detail {

// Keeps lines written by different parties apart.
inline constexpr std::size_t kQueueLine = 64;

// Tells the core that this is a spin-wait loop.
inline void queue_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits for another thread that is a few instructions from finishing a step: spins briefly,
// then yields (it may have been preempted).
inline void queue_back_off(int& spins) {
  if (++spins < 64) {
    queue_relax();
  } else {
    std::this_thread::yield();
  }
}

// One item place. `state` tells the receiver what happened to queue position p here:
// 2 * (p + 1) once the item is in, 2 * (p + 1) + 1 when the producer gave the position up (the
// receiver had closed). Older values belong to earlier positions of a reused block, 0 to none.
template <typename T>
struct QueueSlot {
  std::atomic<std::uint64_t> state{0};
  alignas(T) unsigned char storage[sizeof(T)];

  T* item() { return std::launder(reinterpret_cast<T*>(storage)); }
};

inline constexpr std::uint64_t slot_filled(std::uint64_t position) { return 2 * (position + 1); }
inline constexpr std::uint64_t slot_skipped(std::uint64_t position) {
  return 2 * (position + 1) + 1;
}

// A block of item places. The queue is a list of blocks: producers fill places at the tail
// without a lock, the receiver empties them at the head and hands finished blocks back.
template <typename T>
struct QueueBlock {
  explicit QueueBlock(std::size_t size) : slots(new QueueSlot<T>[size]) {}
  QueueBlock(const QueueBlock&) = delete;
  QueueBlock& operator=(const QueueBlock&) = delete;

  const std::unique_ptr<QueueSlot<T>[]> slots;
  // Set by a producer of an earlier block (see kLinkedAhead) before it fills its own place:
  // the receiver, which takes that place first, follows it after taking this block's last.
  std::atomic<QueueBlock*> next{nullptr};
  // Set before the block is linked, never changed while it is: the block's number in the queue
  // (position / block size) and the block before it. A producer that finds a newer block at
  // the tail walks back to its own; every block from its own on is still in use.
  std::uint64_t number = 0;
  QueueBlock* previous = nullptr;
};

// Places per block, a power of two: 256, fewer for large items (16 KiB, but at least 8), and
// no more than the capacity needs.
template <typename T>
constexpr std::size_t queue_block_size(std::size_t capacity) {
  const std::size_t by_bytes =
      std::bit_floor(std::clamp<std::size_t>(16384 / sizeof(QueueSlot<T>), 8, 256));
  return std::min(by_bytes, std::bit_ceil(std::min<std::size_t>(capacity, 256)));
}

template <typename T>
struct QueueState {
  using Slot = QueueSlot<T>;
  using Block = QueueBlock<T>;
  using Admitted = std::vector<Parked<std::optional<T>>>;

  struct WaitingSender {
    T item;
    Parked<std::optional<T>> parked;  // completed with nullopt when sent, or the item back
  };

  // Emptied blocks kept for reuse, so that a queue in steady use allocates nothing.
  static constexpr std::size_t kSpareBlocks = 4;
  // The producer of block n's first place links block n + kLinkedAhead.
  static constexpr std::uint64_t kLinkedAhead = 2;

  explicit QueueState(std::size_t cap)
      : capacity(cap == 0 ? 1 : cap),
        block_size(queue_block_size<T>(capacity)),
        block_mask(block_size - 1),
        line_shift(block_size * sizeof(Slot) <= kQueueLine
                       ? 0
                       : std::min(static_cast<unsigned>(std::countr_zero(block_size)),
                                  static_cast<unsigned>(std::countr_zero(std::bit_ceil(
                                      (kQueueLine + sizeof(Slot) - 1) / sizeof(Slot)))))),
        rotate_back(static_cast<unsigned>(std::countr_zero(block_size)) - line_shift),
        block_shift(static_cast<unsigned>(std::countr_zero(block_size))) {
    Block* first = new Block(block_size);
    head_block = first;
    Block* last = first;
    for (std::uint64_t number = 1; number < kLinkedAhead; ++number) {
      Block* next = new Block(block_size);
      next->number = number;
      next->previous = last;
      last->next.store(next, std::memory_order_relaxed);
      last = next;
    }
    tail_block.store(last, std::memory_order_relaxed);
  }
  QueueState(const QueueState&) = delete;
  QueueState& operator=(const QueueState&) = delete;
  ~QueueState() {
    // Nothing runs concurrently any more: every item still in a place is destroyed here.
    destroy_remaining();
    for (Block* block = head_block; block != nullptr;) {
      delete std::exchange(block, block->next.load(std::memory_order_relaxed));
    }
    for (Block* block = spare_blocks; block != nullptr;) {
      delete std::exchange(block, block->next.load(std::memory_order_relaxed));
    }
  }

  // Set up once, then read by both sides.
  const std::size_t capacity;
  const std::size_t block_size;
  const std::size_t block_mask;
  // log2 of the places a cache line holds, rounded up (a place that straddles two lines counts
  // in both), so that neighbouring positions never share a line; 0 for a block of one line.
  const unsigned line_shift;
  const unsigned rotate_back;  // log2(block_size) - line_shift
  const unsigned block_shift;  // log2(block_size)

  // Read by every send, written rarely: a line of their own.
  // Changed under the mutex only.
  alignas(kQueueLine) std::atomic<bool> receiver_open{true};
  // Mirrors !waiting_senders.empty(). The receiver stores `head` and then reads this flag, a
  // parking sender sets it and then takes a credit, reading `head` (both sequentially
  // consistent), so a freed place and a parked sender always meet.
  std::atomic<bool> senders_waiting{false};

  // The receiver found nothing and may wait: the next producer to fill a place rings the bell.
  // The receiver sets it and then looks at its next place again, a producer fills a place and
  // then reads it (both sequentially consistent), so an item and a waiting receiver always
  // meet. While the receiver is busy, items go in without touching the bell at all. The
  // receiver writes it each time it runs dry: on the line above, every such write would take
  // the flags that every send reads away from all producers.
  alignas(kQueueLine) std::atomic<bool> wake_needed{false};

  // The producers' side: every successful send takes a credit and then a position, on one
  // line, so that the second addition finds the line the first one fetched.
  // Credits ever taken: the places claimed, and for a moment one too many of a producer that
  // found no room (it gives it back). A credit is good while fewer than the capacity are
  // taken beyond `head`.
  alignas(kQueueLine) std::atomic<std::uint64_t> credits{0};
  // Places ever claimed.
  std::atomic<std::uint64_t> tail{0};

  // A recent value of `head`. It only ever lags, so it can only make the queue look fuller
  // than it is; the real `head` (on the receiver's line) is read only then. The receiver thus
  // frees places by a plain store on its own line, not by an addition on the producers' one.
  alignas(kQueueLine) std::atomic<std::uint64_t> head_seen{0};
  // A producer found no credit; cleared by one that finds the queue half empty again. Only a
  // hint of how to take a credit (the count itself decides), kept off the receiver's lines.
  std::atomic<bool> full_seen{false};

  // The newest linked block and the count of linked blocks, stored after it (changed once per
  // block: read by every send, it stays in the producers' caches).
  alignas(kQueueLine) std::atomic<Block*> tail_block{nullptr};
  std::atomic<std::uint64_t> linked_blocks{kLinkedAhead};

  // The slow paths: sender count, waiting senders, the bell, closing.
  alignas(kQueueLine) mutable AdaptiveMutex mutex;
  std::size_t senders = 1;
  std::deque<WaitingSender> waiting_senders;
  // One past the last place filled by a waiting send (`send`, its admission, or a place a
  // try_send handed over).
  std::uint64_t waiting_end = 0;
  DoorbellPtr bell = make_doorbell();

  std::mutex spare_mutex;
  Block* spare_blocks = nullptr;
  std::size_t spare_count = 0;

  // Places ever emptied (or given up): stored by the receiver, read by producers that find the
  // queue full.
  alignas(kQueueLine) std::atomic<std::uint64_t> head{0};

  // The receiver's own side, touched by nothing else.
  alignas(kQueueLine) std::uint64_t taken = 0;  // the receiver's copy of `head`
  Block* head_block = nullptr;                  // the block of place `taken`

  // Producer side.

  // Where position p lies in its block. Neighbouring positions go to different cache lines
  // (the offset's bits rotated), so that producers filling them at the same moment do not
  // fight over one line; the receiver still walks every line of the block, a few places at a
  // time.
  std::size_t slot_index(std::uint64_t position) const {
    const std::size_t offset = position & block_mask;
    return ((offset << line_shift) | (offset >> rotate_back)) & block_mask;
  }

  // Claims the next place if the queue has room: its position, or nullopt when full. Also
  // returns the place's block.
  std::optional<std::pair<std::uint64_t, Block*>> claim() {
    if (!take_credit()) return std::nullopt;
    const std::uint64_t position = tail.fetch_add(1);
    const std::uint64_t number = position >> block_shift;
    Block* block = block_of(number);
    // Blocks are linked ahead, by the producer of a block's first place before it fills that
    // place (so every block from its own on stays in use meanwhile): a producer whose block is
    // missing waits for a linker that is perhaps allocating fresh memory, or preempted.
    if ((position & block_mask) == 0) link_after(block_of(number + kLinkedAhead - 1));
    return std::pair{position, block};
  }

  // Takes one free place. While the queue is not known to be full, by an addition that cannot
  // fail; a credit taken beyond the capacity (the queue full, or another producer holding one
  // too many for a moment) is given back, and the count is then looked at again: whichever
  // producer gives back last sees the true count, so a place freed meanwhile is never left
  // unused while a sender waits for it. Once the queue was found full, producers only take a
  // credit they saw (compare-and-swap) until the queue is half empty: producers that keep
  // trying a full queue would otherwise hold the count beyond it between them for ever.
  bool take_credit() {
    if (!full_seen.load(std::memory_order_relaxed)) {
      const std::uint64_t taken_before = credits.fetch_add(1);
      if (has_room(taken_before)) return true;
      credits.fetch_sub(1);
    }
    for (std::uint64_t now = credits.load(); has_room(now);) {
      if (credits.compare_exchange_weak(now, now + 1)) {
        // Not at the first free place: a queue kept at its limit would flip the flag on every
        // item, and every send reads it.
        if (now - head_seen.load(std::memory_order_relaxed) < capacity / 2) {
          full_seen.store(false, std::memory_order_relaxed);
        }
        return true;
      }
    }
    if (!full_seen.load(std::memory_order_relaxed)) {
      full_seen.store(true, std::memory_order_relaxed);
    }
    return false;
  }

  // Whether a credit taken after `taken_before` others is good.
  bool has_room(std::uint64_t taken_before) {
    const std::uint64_t seen = head_seen.load(std::memory_order_acquire);
    if (taken_before - seen < capacity) return true;
    const std::uint64_t now = head.load();
    if (now != seen) head_seen.store(now, std::memory_order_release);
    return taken_before - now < capacity;
  }

  // Block `number`, of a claimed position or the one after it. Waits only while the producer
  // that links it is between its own claim and the link.
  Block* block_of(std::uint64_t number) {
    for (int spins = 0; linked_blocks.load(std::memory_order_acquire) <= number;) {
      queue_back_off(spins);
    }
    // Every block from ours on holds a place not filled yet (ours, or later ones, which the
    // receiver cannot reach before ours): none of them can be emptied and reused meanwhile.
    Block* block = tail_block.load(std::memory_order_acquire);
    while (block->number > number) block = block->previous;
    return block;
  }

  void link_after(Block* last) {
    Block* next = take_block();
    next->number = last->number + 1;
    next->previous = last;
    last->next.store(next, std::memory_order_release);
    tail_block.store(next, std::memory_order_release);
    linked_blocks.store(next->number + 1, std::memory_order_release);
    // The next link takes its block from the spares: fresh memory (perhaps a system call that
    // waits for every other thread's page faults) is got here, where nobody waits for it.
    bool none_spare = false;
    {
      std::lock_guard lock(spare_mutex);
      none_spare = spare_count == 0;
    }
    if (none_spare) recycle(new_block());
  }

  // A place is already claimed when a block is needed, and the producers after it wait for
  // the block: out of memory, it is waited for rather than given up.
  Block* take_block() {
    {
      std::lock_guard lock(spare_mutex);
      if (Block* block = spare_blocks) {
        spare_blocks = block->next.load(std::memory_order_relaxed);
        --spare_count;
        block->next.store(nullptr, std::memory_order_relaxed);
        return block;
      }
    }
    return new_block();
  }

  Block* new_block() {
    for (;;) {
      try {
        return new Block(block_size);
      } catch (const std::bad_alloc&) {
        std::this_thread::yield();
      }
    }
  }

  void recycle(Block* block) {
    {
      std::lock_guard lock(spare_mutex);
      if (spare_count < kSpareBlocks) {
        block->next.store(spare_blocks, std::memory_order_relaxed);
        spare_blocks = block;
        ++spare_count;
        return;
      }
    }
    delete block;
  }

  // Puts the item into a claimed place. True when the receiver must be woken. Should T's move
  // constructor throw, the place is given up and the receiver woken here, as the exception
  // leaves no caller to do it (`locked`: this thread holds `mutex`).
  bool fill(std::uint64_t position, Block* block, T&& item, bool locked) {
    Slot& slot = block->slots[slot_index(position)];
    if constexpr (std::is_nothrow_move_constructible_v<T>) {
      std::construct_at(slot.item(), std::move(item));
    } else {
      try {
        std::construct_at(slot.item(), std::move(item));
      } catch (...) {
        if (skip(position, block)) {
          if (locked) {
            bell->ring();
          } else {
            ring();
          }
        }
        throw;
      }
    }
    slot.state.store(slot_filled(position));
    return receiver_must_wake();
  }

  // Gives a claimed place up (the receiver closed in between). True when the receiver must be
  // woken: it may be waiting for exactly this place.
  bool skip(std::uint64_t position, Block* block) {
    block->slots[slot_index(position)].state.store(slot_skipped(position));
    return receiver_must_wake();
  }

  bool receiver_must_wake() { return wake_needed.load() && wake_needed.exchange(false); }

  void ring() { ring_current(mutex, bell); }

  // Claims and fills a place for the item, unless the receiver is gone. Fails with the item.
  // `wake` is set when the receiver must be woken; `locked`: this thread holds `mutex`.
  std::expected<void, TrySendError<T>> push(T&& item, bool& wake, bool locked) {
    auto claim_result = claim();
    if (!claim_result) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(item)});
    }
    const auto [position, block] = *claim_result;
    // The receiver stores its flag and then reads `tail` (both sequentially consistent): a
    // place claimed after that read sees the receiver closed, and is given up here; a place
    // claimed before it is waited for and emptied by the receiver.
    if (!receiver_open.load()) {
      wake = skip(position, block);
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(item)});
    }
    // A sender may have parked after our caller looked: the place is the oldest waiting
    // sender's then. The claim above and this load, against its flag store and its own
    // claim (all sequentially consistent), make one of the two see the other.
    if (!locked && senders_waiting.load()) return give_to_waiting(position, block, item, wake);
    wake = fill(position, block, std::move(item), locked);
    if (locked) waiting_end = std::max(waiting_end, position + 1);
    return {};
  }

  // Fills a claimed place with the oldest waiting sender's item and fails with ours as full,
  // or fills it with ours when nobody waits any more.
  std::expected<void, TrySendError<T>> give_to_waiting(std::uint64_t position, Block* block,
                                                       T& item, bool& wake) {
    std::optional<Parked<std::optional<T>>> admitted;
    {
      std::lock_guard lock(mutex);
      // A place claimed before the waiting senders' latest item went in stays ours: given to
      // the front sender, its next item would come before the one it has just sent.
      if (!waiting_senders.empty() && position >= waiting_end) {
        auto& front = waiting_senders.front();
        wake = fill(position, block, std::move(front.item), true);
        waiting_end = position + 1;
        admitted.emplace(std::move(front.parked));
        waiting_senders.pop_front();
        senders_waiting.store(!waiting_senders.empty());
      }
    }
    if (!admitted) {
      wake = fill(position, block, std::move(item), false);
      return {};
    }
    std::move(*admitted).complete(std::nullopt);
    return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(item)});
  }

  // Moves waiting senders' items into free places; `done` gets the senders to complete (after
  // unlock). True when the receiver must be woken.
  bool admit_waiting_locked(Admitted& done) {
    bool wake = false;
    while (!waiting_senders.empty()) {
      auto claim_result = claim();
      if (!claim_result) break;
      auto& front = waiting_senders.front();
      const auto [position, block] = *claim_result;
      wake = fill(position, block, std::move(front.item), true) || wake;
      waiting_end = std::max(waiting_end, position + 1);
      done.push_back(std::move(front.parked));
      waiting_senders.pop_front();
    }
    senders_waiting.store(!waiting_senders.empty());
    return wake;
  }

  static void complete_sent(Admitted& done) {
    for (auto& parked : done) std::move(parked).complete(std::nullopt);
  }

  bool closed_locked() const { return senders == 0 || !receiver_open.load(); }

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

  // Receiver side from here on.

  // Moves past the place just emptied; a finished block goes back for reuse.
  void advance() {
    ++taken;
    if ((taken & block_mask) == 0) {
      // The next block was linked before an earlier place, taken already, was filled.
      Block* done = head_block;
      head_block = done->next.load(std::memory_order_acquire);
      recycle(done);
    }
  }

  // The place holding the next item, or nullptr while the next place is not filled yet. Steps
  // over places that producers gave up.
  Slot* ready_front() {
    for (;;) {
      Slot& slot = head_block->slots[slot_index(taken)];
      const std::uint64_t state = slot.state.load();
      if (state == slot_filled(taken)) return &slot;
      if (state != slot_skipped(taken)) return nullptr;
      advance();
    }
  }

  // Takes the item out of a place ready_front returned; the place counts as used until `head`
  // is stored.
  T take(Slot* slot) {
    T item = std::move(*slot->item());
    std::destroy_at(slot->item());
    advance();
    return item;
  }

  // Nothing claimed is left unemptied.
  bool drained() const { return tail.load() == taken; }

  // Destroys every buffered item, waiting for producers that are still filling a place they
  // claimed; nothing new can be claimed any more (the receiver is closed).
  void discard_buffered() {
    const std::uint64_t end = tail.load();
    for (int spins = 0; taken < end;) {
      if (Slot* slot = ready_front()) {
        (void)take(slot);
        spins = 0;
      } else if (taken < end) {
        queue_back_off(spins);
      }
    }
    head.store(taken);
  }

  void destroy_remaining() {
    const std::uint64_t end = tail.load();
    while (taken < end) {
      Slot& slot = head_block->slots[slot_index(taken)];
      if (slot.state.load() == slot_filled(taken)) std::destroy_at(slot.item());
      advance();
    }
  }
};

}  // namespace detail

}  // namespace tarnwick::runtime
