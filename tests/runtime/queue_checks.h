#pragma once

// What the tests of every kind of queue check alike: numbered items from many producers,
// sixteen producers at the limit of a queue, and a receiver dropped under racing producers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/bounded_queue.h"

namespace tarnwick::runtime::testing {

struct Item {
  int producer;
  int sequence;
};

// Every producer's items arrive exactly once and in the producer's order.
inline void expect_complete(const std::vector<Item>& received, int producers, int per_producer) {
  std::vector<int> next(static_cast<std::size_t>(producers), 0);
  for (const Item& item : received) {
    ASSERT_GE(item.producer, 0);
    ASSERT_LT(item.producer, producers);
    ASSERT_EQ(item.sequence, next[static_cast<std::size_t>(item.producer)]) << item.producer;
    ++next[static_cast<std::size_t>(item.producer)];
  }
  for (int p = 0; p < producers; ++p) EXPECT_EQ(next[static_cast<std::size_t>(p)], per_producer);
}

// Sixteen plain threads send `per_producer` items each into the queue `make(capacity)` makes,
// which the receiver keeps at its limit (it pauses until the producers have filled it): the
// queue never holds more than its capacity, nothing accepted is lost or duplicated, and each
// producer's items keep their order. A send counts as accepted only once try_send returned, and
// an item as taken as soon as try_recv returned it, so accepted - taken can only understate
// what the queue holds.
template <typename Make>
void expect_never_overfilled_at_the_limit(Make make, std::size_t capacity, int per_producer) {
  constexpr int kProducers = 16;
  auto [tx, rx] = make(capacity);
  std::atomic<std::int64_t> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, per_producer, &accepted, tx = tx]() mutable {
      for (int i = 0; i < per_producer;) {
        auto sent = tx.try_send(Item{p, i});
        if (sent) {
          ++i;
          accepted.fetch_add(1);
        } else {
          ASSERT_TRUE(sent.error().is_full());
          // Sixteen threads that never let go of their cores would starve the receiver, and
          // every other test that runs meanwhile.
          std::this_thread::yield();
        }
      }
    });
  }
  { auto last = std::move(tx); }
  const auto limit = static_cast<std::int64_t>(capacity);
  std::vector<Item> received;
  std::int64_t overfilled = 0;
  std::size_t largest = 0;
  for (;;) {
    // Let the producers fill the queue up to its limit before taking the next item, but not
    // for ever: a producer preempted between its send and counting it (the machine busy with
    // other tests) would hold the receiver for its whole time slice, every item.
    const std::int64_t want = std::min<std::int64_t>(
        static_cast<std::int64_t>(received.size()) + limit, kProducers * per_producer);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (accepted.load() < want && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    largest = std::max(largest, rx.size());
    auto item = rx.try_recv();
    if (!item) {
      if (item.error() == TryRecvError::Closed) break;
      continue;
    }
    received.push_back(*item);
    if (accepted.load() - static_cast<std::int64_t>(received.size()) > limit) ++overfilled;
  }
  for (auto& thread : producers) thread.join();
  EXPECT_EQ(overfilled, 0);
  EXPECT_LE(largest, capacity);
  EXPECT_EQ(received.size(), std::size_t{kProducers} * static_cast<std::size_t>(per_producer));
  expect_complete(received, kProducers, per_producer);
}

// An item that counts how many of its kind are alive.
struct Tracked {
  std::shared_ptr<std::atomic<int>> alive;
  explicit Tracked(std::shared_ptr<std::atomic<int>> counter) : alive(std::move(counter)) {
    alive->fetch_add(1);
  }
  Tracked(Tracked&& other) noexcept : alive(other.alive) { alive->fetch_add(1); }
  Tracked& operator=(Tracked&& other) noexcept {
    alive = other.alive;
    return *this;
  }
  ~Tracked() {
    if (alive) alive->fetch_sub(1);
  }
};

// The receiver of the queue `make(capacity)` makes goes while `producers` plain threads are
// still filling places: every item is destroyed exactly once, whether it was buffered, in
// flight or handed back.
template <typename Make>
void expect_dropped_receiver_destroys_every_item_once(Make make, std::size_t capacity,
                                                      int producers) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  {
    auto [tx, rx] = make(capacity);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([alive, tx = tx]() mutable {
        for (;;) {
          auto sent = tx.try_send(Tracked(alive));
          if (!sent && sent.error().is_closed()) return;
          if (!sent) std::this_thread::yield();
        }
      });
    }
    for (int taken = 0; taken < 1000;) {
      if (rx.try_recv()) ++taken;
    }
    { auto gone = std::move(rx); }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(alive->load(), 0);
}

}  // namespace tarnwick::runtime::testing
