#include "runtime/laned_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/queue_checks.h"
#include "runtime/run.h"
#include "runtime/runtime.h"
#include "runtime/select.h"

namespace tarnwick::runtime {
namespace {

using testing::expect_complete;
using testing::expect_dropped_receiver_destroys_every_item_once;
using testing::expect_never_overfilled_at_the_limit;
using testing::Item;
using testing::run;

// Sends `per_producer` items from each of `producers` plain threads, retrying while full.
std::vector<std::thread> flood(LanedSender<Item> tx, int producers, int per_producer) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([p, per_producer, tx = tx]() mutable {
      for (int i = 0; i < per_producer;) {
        auto sent = tx.try_send(Item{p, i});
        if (sent) {
          ++i;
        } else {
          ASSERT_TRUE(sent.error().is_full());
          std::this_thread::yield();
        }
      }
    });
  }
  return threads;
}

// Sixteen plain threads against one consumer that waits for items (on the queue's own bell
// with recv, on a select's with recv_many), on both kinds of runtime; the large capacity has
// the lanes lease places, the small ones keep the producers at the limit.
TEST(LanedQueue, SixteenThreadsAgainstOneWaitingConsumerLoseDuplicateAndReorderNothing) {
  constexpr int kProducers = 16;
  constexpr int kPerProducer = 10'000;
  for (const std::size_t capacity : {1u, 16u, 100'000u}) {
    for (const bool slim : {true, false}) {
      for (const bool by_select : {false, true}) {
        SCOPED_TRACE(::testing::Message() << capacity << (slim ? " slim" : " multi-thread")
                                          << (by_select ? " select" : " recv"));
        auto [tx, rx] = laned_queue<Item>(capacity);
        auto producers = flood(std::move(tx), kProducers, kPerProducer);
        auto received = run(
            [](LanedReceiver<Item> rx,
               bool by_select) -> boost::asio::awaitable<std::vector<Item>> {
              std::vector<Item> items;
              if (!by_select) {
                while (auto item = co_await rx.recv()) items.push_back(*item);
                co_return items;
              }
              Select select;
              select.add(rx);
              for (;;) {
                if (rx.try_recv_many(items, 1000) > 0) continue;
                if (rx.is_closed() && rx.empty()) break;
                co_await select.next();
              }
              co_return items;
            }(std::move(rx), by_select),
            slim);
        for (auto& thread : producers) thread.join();
        EXPECT_EQ(received.size(), std::size_t{kProducers} * kPerProducer);
        expect_complete(received, kProducers, kPerProducer);
      }
    }
  }
}

// Sixteen threads at the limit (see expect_never_overfilled_at_the_limit): the large capacity
// has the lanes lease places, and take them back near the limit.
TEST(LanedQueue, SixteenThreadsAtTheLimitNeverOverfill) {
  for (const std::size_t capacity : {1u, 7u, 257u, 5'000u}) {
    SCOPED_TRACE(capacity);
    expect_never_overfilled_at_the_limit(laned_queue<Item>, capacity, 2'000);
  }
}

// Places leased by threads that then fell silent are not lost: another thread still fills the
// queue to exactly its capacity, and once it is drained, to exactly its capacity again.
TEST(LanedQueue, PlacesLeasedByIdleThreadsStillFillTheQueueExactly) {
  constexpr std::size_t kCapacity = 20'000;
  auto [tx, rx] = laned_queue<Item>(kCapacity);
  std::vector<std::thread> one_each;
  for (int p = 0; p < 16; ++p) {
    one_each.emplace_back([p, &tx] { ASSERT_TRUE(tx.try_send(Item{p, 0})); });
  }
  for (auto& thread : one_each) thread.join();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = rx.size();
    std::size_t accepted = 0;
    while (tx.try_send(Item{100, static_cast<int>(accepted)})) ++accepted;
    EXPECT_EQ(before + accepted, kCapacity);
    EXPECT_EQ(rx.size(), kCapacity);
    auto refused = tx.try_send(Item{100, -1});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_full());
    EXPECT_EQ(refused.error().item.sequence, -1) << "the refused item comes back";
    std::vector<Item> drained;
    EXPECT_EQ(rx.try_recv_many(drained, 2 * kCapacity), kCapacity);
    EXPECT_TRUE(rx.empty());
  }
}

TEST(LanedQueue, ClosingEnds) {
  // The last sender gone: the buffer is still received, then the end.
  {
    auto [tx, rx] = laned_queue<int>(4);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    EXPECT_FALSE(rx.ready());
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    EXPECT_FALSE(rx.ready());
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(run(rx.recv()), std::optional<int>(2));
    EXPECT_EQ(run(rx.recv()), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
    EXPECT_TRUE(rx.ready()) << "a closed and drained queue is ready: it tells its end";
  }
  // The receiver closed: sends are refused with their item, the buffer stays drainable.
  {
    auto [tx, rx] = laned_queue<int>(4);
    ASSERT_TRUE(tx.try_send(1));
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    auto refused = tx.try_send(7);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_closed());
    EXPECT_EQ(refused.error().item, 7);
    std::vector<int> rest;
    EXPECT_EQ(run(rx.recv_many(rest, 10)), 1u);
    EXPECT_EQ(run(rx.recv_many(rest, 10)), 0u);
  }
  // The receiver destroyed: every send is refused.
  {
    auto [tx, rx] = laned_queue<int>(4);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.try_send(1).error().is_closed());
  }
}

// Producers on sixteen threads race the receiver's close: every item whose send succeeded is
// received exactly once and in its producer's order, and later sends are refused as closed.
TEST(LanedQueue, CloseRacingProducersLosesNoAcceptedItem) {
  for (const std::size_t capacity : {1u, 64u, 100'000u}) {
    SCOPED_TRACE(capacity);
    constexpr int kProducers = 16;
    auto [tx, rx] = laned_queue<Item>(capacity);
    std::vector<std::atomic<int>> accepted(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, &accepted, tx = tx]() mutable {
        for (int i = 0;;) {
          auto sent = tx.try_send(Item{p, i});
          if (sent) {
            accepted[static_cast<std::size_t>(p)].store(++i);
          } else if (sent.error().is_closed()) {
            return;
          } else {
            std::this_thread::yield();
          }
        }
      });
    }
    { auto last = std::move(tx); }
    auto received = run([](LanedReceiver<Item> rx) -> boost::asio::awaitable<std::vector<Item>> {
      std::vector<Item> items;
      while (items.size() < 20'000) items.push_back(*co_await rx.recv());
      rx.close();
      while (auto item = co_await rx.recv()) items.push_back(*item);
      co_return items;
    }(std::move(rx)));
    for (auto& thread : producers) thread.join();
    std::vector<int> next(kProducers, 0);
    for (const Item& item : received) {
      ASSERT_EQ(item.sequence, next[static_cast<std::size_t>(item.producer)]++);
    }
    for (int p = 0; p < kProducers; ++p) {
      EXPECT_EQ(next[static_cast<std::size_t>(p)], accepted[static_cast<std::size_t>(p)].load());
    }
  }
}

// See expect_dropped_receiver_destroys_every_item_once; the large capacity has the lanes lease
// places.
TEST(LanedQueue, ReceiverDroppedUnderRacingProducersDestroysEveryItemOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    expect_dropped_receiver_destroys_every_item_once(laned_queue<testing::Tracked>,
                                                     round % 2 == 0 ? 300 : 100'000, 8);
  }
}

}  // namespace
}  // namespace tarnwick::runtime
