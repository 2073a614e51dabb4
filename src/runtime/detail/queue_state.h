#pragma once

// The inside of "runtime/bounded_queue.h": the places, their blocks and the state both ends
// share. Nothing here is for use outside the queue.
//
// How it is built: `try_send` takes no lock. A producer claims a place with one
// compare-and-swap on the tail counter (which also checks the capacity), moves its item in and
// marks the place filled; the receiver empties places in order and wakes only through the
// bell when it found nothing. Items live in blocks of places that are linked as the queue
// grows and reused once emptied, so a large capacity costs nothing until it is used. The lock
// guards only the rare paths: senders waiting for room, closing, and waking the receiver.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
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
  // Set by the producer that filled the block's last place, before it filled it: the receiver
  // follows it after taking that place.
  std::atomic<QueueBlock*> next{nullptr};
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
  // The low bit of `tail`: the producer that took a block's last place is linking the next
  // block; nobody claims a place until it is done.
  static constexpr std::uint64_t kLinking = 1;

  explicit QueueState(std::size_t cap)
      : capacity(cap == 0 ? 1 : cap),
        block_size(queue_block_size<T>(capacity)),
        block_mask(block_size - 1),
        line_shift(block_size * sizeof(Slot) <= kQueueLine
                       ? 0
                       : std::min(static_cast<unsigned>(std::countr_zero(block_size)),
                                  static_cast<unsigned>(std::countr_zero(std::bit_ceil(
                                      (kQueueLine + sizeof(Slot) - 1) / sizeof(Slot)))))),
        rotate_back(static_cast<unsigned>(std::countr_zero(block_size)) - line_shift) {
    Block* first = new Block(block_size);
    tail_block.store(first, std::memory_order_relaxed);
    head_block = first;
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

  // Read by every send, written rarely: a line of their own.
  // Changed under the mutex only.
  alignas(kQueueLine) std::atomic<bool> receiver_open{true};
  // Mirrors !waiting_senders.empty(). The receiver stores `head` and then reads this flag, a
  // parking sender sets it and then reads `head` (both sequentially consistent), so a freed
  // place and a parked sender always meet.
  std::atomic<bool> senders_waiting{false};

  // The receiver found nothing and may wait: the next producer to fill a place rings the bell.
  // The receiver sets it and then looks at its next place again, a producer fills a place and
  // then reads it (both sequentially consistent), so an item and a waiting receiver always
  // meet. While the receiver is busy, items go in without touching the bell at all. The
  // receiver writes it each time it runs dry: on the line above, every such write would take
  // the flags that every send reads away from all producers.
  alignas(kQueueLine) std::atomic<bool> wake_needed{false};

  // The producers' side: every successful send claims a place here.
  // Places ever claimed, shifted left by one, | kLinking.
  alignas(kQueueLine) std::atomic<std::uint64_t> tail{0};
  // The block the next claimed place lies in. Changes only while kLinking is set.
  std::atomic<Block*> tail_block{nullptr};

  // A recent value of `head`. It only ever lags, so it can only make the queue look fuller
  // than it is; the real `head` (on the receiver's line) is read only then.
  alignas(kQueueLine) std::atomic<std::uint64_t> head_seen{0};

  // The slow paths: sender count, waiting senders, the bell, closing.
  alignas(kQueueLine) mutable AdaptiveMutex mutex;
  std::size_t senders = 1;
  std::deque<WaitingSender> waiting_senders;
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

  static std::uint64_t claimed(std::uint64_t word) { return word >> 1; }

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
    // The block to link after a block's last place, got before that place is claimed: a
    // failing allocation then leaves nothing claimed and no producer held off.
    Block* next = nullptr;
    std::uint64_t word = tail.load(std::memory_order_acquire);
    for (int spins = 0;;) {
      if (word & kLinking) {
        queue_back_off(spins);
        word = tail.load(std::memory_order_acquire);
        continue;
      }
      const std::uint64_t position = claimed(word);
      if (!has_room(position)) {
        if (next != nullptr) recycle(next);
        return std::nullopt;
      }
      Block* block = tail_block.load(std::memory_order_acquire);
      const bool last_in_block = (position & block_mask) == block_mask;
      if (last_in_block && next == nullptr) next = take_block();
      const std::uint64_t next_word = ((position + 1) << 1) | (last_in_block ? kLinking : 0);
      // `tail` only grows, so an unchanged word means `tail_block` did not change since it
      // was read: the block is the one of `position`.
      if (tail.compare_exchange_weak(word, next_word, std::memory_order_seq_cst,
                                     std::memory_order_acquire)) {
        if (last_in_block) {
          link_next_block(block, std::exchange(next, nullptr), position + 1);
        } else if (next != nullptr) {
          recycle(next);
        }
        return std::pair{position, block};
      }
    }
  }

  bool has_room(std::uint64_t position) {
    const std::uint64_t seen = head_seen.load(std::memory_order_acquire);
    if (below_capacity(position, seen)) return true;
    const std::uint64_t now = head.load();
    if (now != seen) head_seen.store(now, std::memory_order_release);
    return below_capacity(position, now);
  }

  // A stale `position` may lie below a newer head: that counts as room (the claim then fails
  // and retries with the current tail).
  bool below_capacity(std::uint64_t position, std::uint64_t taken_out) const {
    return position < taken_out || position - taken_out < capacity;
  }

  // The claimer of a block's last place links the next block and lets the others claim again.
  void link_next_block(Block* full, Block* next, std::uint64_t next_position) {
    full->next.store(next, std::memory_order_release);
    tail_block.store(next, std::memory_order_release);
    tail.store(next_position << 1, std::memory_order_release);
  }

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
    return new Block(block_size);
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

  void ring() {
    DoorbellPtr current;
    {
      std::lock_guard lock(mutex);
      current = bell;
    }
    current->ring();
  }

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
    return {};
  }

  // Fills a claimed place with the oldest waiting sender's item and fails with ours as full,
  // or fills it with ours when nobody waits any more.
  std::expected<void, TrySendError<T>> give_to_waiting(std::uint64_t position, Block* block,
                                                       T& item, bool& wake) {
    std::optional<Parked<std::optional<T>>> admitted;
    {
      std::lock_guard lock(mutex);
      if (!waiting_senders.empty()) {
        auto& front = waiting_senders.front();
        wake = fill(position, block, std::move(front.item), true);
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
      // The producer of the block's last place linked the next block before filling it.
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
  bool drained() const { return claimed(tail.load()) == taken; }

  // Destroys every buffered item, waiting for producers that are still filling a place they
  // claimed; nothing new can be claimed any more (the receiver is closed).
  void discard_buffered() {
    const std::uint64_t end = claimed(tail.load());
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
    const std::uint64_t end = claimed(tail.load());
    while (taken < end) {
      Slot& slot = head_block->slots[slot_index(taken)];
      if (slot.state.load() == slot_filled(taken)) std::destroy_at(slot.item());
      advance();
    }
  }
};

}  // namespace detail

}  // namespace tarnwick::runtime
