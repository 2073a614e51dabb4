#include "runtime/bounded_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/queue_checks.h"
#include "runtime/run.h"
#include "runtime/runtime.h"

namespace tarnwick::runtime {
namespace {

using testing::expect_complete;
using testing::expect_dropped_receiver_destroys_every_item_once;
using testing::expect_never_overfilled_at_the_limit;
using testing::Item;
using testing::run;
using testing::yield;

template <typename T>
std::size_t waiting_senders(const Sender<T>& tx) {
  return tx.waiting_senders();
}

template <typename T>
bool waiting_for_room(const Sender<T>& tx) {
  return tx.waiting_senders() > 0;
}

boost::asio::awaitable<std::vector<Item>> collect(Receiver<Item> rx) {
  std::vector<Item> received;
  while (auto item = co_await rx.recv()) received.push_back(*item);
  co_return received;
}

class ManyProducers : public ::testing::TestWithParam<bool> {};

TEST_P(ManyProducers, PlainThreadsAgainstOneConsumerLoseAndDuplicateNothing) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 20'000;
  auto [tx, rx] = bounded_queue<Item>(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kPerProducer;) {
        auto sent = tx.try_send(Item{p, i});
        if (sent) {
          ++i;
        } else {
          EXPECT_TRUE(sent.error().is_full());
          std::this_thread::yield();
        }
      }
    });
  }
  { auto last = std::move(tx); }  // the threads now hold the only senders
  auto received = run(collect(std::move(rx)), GetParam());
  for (auto& thread : producers) thread.join();
  EXPECT_EQ(received.size(), std::size_t{kProducers} * kPerProducer);
  expect_complete(received, kProducers, kPerProducer);
}

INSTANTIATE_TEST_SUITE_P(Runtime, ManyProducers, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Slim" : "MultiThread"; });

// Sixteen plain threads at the limit: see expect_never_overfilled_at_the_limit.
TEST(BoundedQueue, SixteenProducersAtTheLimitNeverOverfillLoseOrReorder) {
  for (const std::size_t capacity : {1u, 2u, 7u, 255u, 256u, 257u}) {
    SCOPED_TRACE(capacity);
    expect_never_overfilled_at_the_limit(bounded_queue<Item>, capacity, 4'000);
  }
}

// Plain threads that try_send without pause and coroutines that wait for room share a queue of
// one or two places: a place handed back by a try_send that found the queue full is never left
// unused while a sender waits (the waiting senders would then wait for ever), and everything
// arrives in each producer's order.
TEST(BoundedQueue, WaitingSendersAmongTrySendersAtTheLimitAllGetThrough) {
  constexpr int kTrying = 8;
  constexpr int kWaiting = 4;
  constexpr int kPerProducer = 3'000;
  for (const std::size_t capacity : {1u, 2u}) {
    SCOPED_TRACE(capacity);
    auto built = Runtime::build(false, 4);
    ASSERT_TRUE(built);
    Runtime& rt = **built;
    auto [tx, rx] = bounded_queue<Item>(capacity);
    std::vector<std::thread> trying;
    for (int p = 0; p < kTrying; ++p) {
      trying.emplace_back([p, tx = tx]() mutable {
        for (int i = 0; i < kPerProducer;) {
          if (tx.try_send(Item{p, i})) ++i;
        }
      });
    }
    std::vector<TaskHandle<void>> waiting;
    for (int p = kTrying; p < kTrying + kWaiting; ++p) {
      waiting.push_back(rt.spawn([](Sender<Item> tx, int p) -> boost::asio::awaitable<void> {
        for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(co_await tx.send(Item{p, i}));
      }(tx, p)));
    }
    { auto last = std::move(tx); }
    auto received = rt.block_on(collect(std::move(rx)));
    for (auto& thread : trying) thread.join();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->size(), std::size_t{kTrying + kWaiting} * kPerProducer);
    expect_complete(*received, kTrying + kWaiting, kPerProducer);
  }
}

TEST(BoundedQueue, WaitingSendersOnTheRuntimeAgainstRecvMany) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 5'000;
  auto built = Runtime::build(false, 4);
  ASSERT_TRUE(built);
  Runtime& rt = **built;
  auto [tx, rx] = bounded_queue<Item>(3);
  std::vector<TaskHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(rt.spawn([](Sender<Item> tx, int p) -> boost::asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        auto sent = co_await tx.send(Item{p, i});
        EXPECT_TRUE(sent);
      }
    }(tx, p)));
  }
  { auto last = std::move(tx); }
  auto received = rt.block_on([](Receiver<Item> rx) -> boost::asio::awaitable<std::vector<Item>> {
    std::vector<Item> all;
    std::vector<Item> batch;
    while (co_await rx.recv_many(batch, 5) > 0) {
      EXPECT_LE(batch.size(), 5u);
      all.insert(all.end(), batch.begin(), batch.end());
      batch.clear();
    }
    co_return all;
  }(std::move(rx)));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size(), std::size_t{kProducers} * kPerProducer);
  expect_complete(*received, kProducers, kPerProducer);
}

TEST(BoundedQueue, TrySendHandsTheItemBackWhenFullOrClosed) {
  auto [tx, rx] = bounded_queue<std::unique_ptr<int>>(2);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)));
  EXPECT_EQ(tx.size(), 2u);

  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().display(), "channel full");
  ASSERT_TRUE(full.error().item);
  EXPECT_EQ(*full.error().item, 3);

  { auto gone = std::move(rx); }
  auto closed = tx.try_send(std::make_unique<int>(4));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(closed.error().display(), "channel closed");
  ASSERT_TRUE(closed.error().item);
  EXPECT_EQ(*closed.error().item, 4);
  EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedQueue, ReceiverDrainsAfterTheLastSenderIsGone) {
  auto [tx, rx] = bounded_queue<int>(8);
  auto second = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(second.try_send(2));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed()) << "one sender is left";
  ASSERT_TRUE(second.try_send(3));
  { auto gone = std::move(second); }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.size(), 3u);

  auto drained = run([](Receiver<int> rx) -> boost::asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto item = co_await rx.recv()) out.push_back(*item);
    auto after = co_await rx.recv();
    EXPECT_FALSE(after);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(drained, (std::vector<int>{1, 2, 3}));
}

TEST(BoundedQueue, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = bounded_queue<int>(2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  EXPECT_FALSE(rx.ready());
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_recv().value(), 7);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.ready()) << "closed and drained counts as ready: the consumer must learn it";
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(BoundedQueue, RecvManyHonoursTheLimitAndEndsEmptyWhenClosed) {
  auto [tx, rx] = bounded_queue<int>(10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.try_send(i));
  { auto gone = std::move(tx); }
  auto batches = run([](Receiver<int> rx) -> boost::asio::awaitable<std::vector<std::vector<int>>> {
    std::vector<std::vector<int>> out;
    for (;;) {
      auto batch = co_await rx.recv_many(4);
      out.push_back(batch);
      if (batch.empty()) break;
    }
    std::vector<int> into;
    EXPECT_EQ(co_await rx.recv_many(into, 0), 0u);
    co_return out;
  }(std::move(rx)));
  const std::vector<std::vector<int>> expected{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}, {}};
  EXPECT_EQ(batches, expected);
}

// The consumer drops its receiver while three coroutines wait for room: each gets its own item
// back, and the buffered item is released with the receiver.
TEST(BoundedQueue, ReceiverDroppedWhileSendersWaitHandsEveryItemBack) {
  auto result = run([]() -> boost::asio::awaitable<std::vector<int>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = bounded_queue<std::unique_ptr<int>>(1);
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(0)));
    std::vector<TaskHandle<int>> waiting;
    for (int i = 1; i <= 3; ++i) {
      waiting.push_back(spawn(
          executor, [](Sender<std::unique_ptr<int>> tx, int i) -> boost::asio::awaitable<int> {
            auto sent = co_await tx.send(std::make_unique<int>(i));
            if (sent) co_return -1;
            co_return sent.error().item ? *sent.error().item : -2;
          }(tx, i)));
    }
    // Let the three senders run up to their wait.
    while (waiting_senders(tx) != 3) co_await yield();
    { auto gone = std::move(rx); }
    std::vector<int> returned;
    for (auto& handle : waiting) {
      auto value = co_await handle.wait();
      returned.push_back(value ? *value : -3);
    }
    co_return returned;
  }());
  EXPECT_EQ(result, (std::vector<int>{1, 2, 3}));
}

TEST(BoundedQueue, CloseWhileASenderWaitsReleasesItAndKeepsTheBufferDrainable) {
  auto result = run([]() -> boost::asio::awaitable<std::pair<int, std::vector<int>>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = bounded_queue<int>(2);
    EXPECT_TRUE(tx.try_send(10));
    EXPECT_TRUE(tx.try_send(11));
    auto waiting = spawn(executor, [](Sender<int> tx) -> boost::asio::awaitable<int> {
      auto sent = co_await tx.send(12);
      co_return sent ? -1 : sent.error().item;
    }(tx));
    while (!waiting_for_room(tx)) co_await yield();
    rx.close();
    auto back = co_await waiting.wait();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send(13));
    std::vector<int> drained;
    while (auto item = co_await rx.recv()) drained.push_back(*item);
    co_return std::pair{back ? *back : -3, drained};
  }());
  EXPECT_EQ(result.first, 12);
  EXPECT_EQ(result.second, (std::vector<int>{10, 11}));
}

// Items of waiting senders enter the queue in the order the senders started waiting, and a
// later try_send cannot overtake them.
TEST(BoundedQueue, WaitingSendersAreAdmittedInArrivalOrder) {
  auto result = run([]() -> boost::asio::awaitable<std::vector<int>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = bounded_queue<int>(1);
    EXPECT_TRUE(tx.try_send(0));
    std::vector<TaskHandle<void>> waiting;
    for (int i = 1; i <= 3; ++i) {
      waiting.push_back(spawn(executor, [](Sender<int> tx, int i) -> boost::asio::awaitable<void> {
        EXPECT_TRUE(co_await tx.send(i));
      }(tx, i)));
      // Each sender must be parked before the next one starts, to fix the arrival order.
      while (waiting_senders(tx) != static_cast<std::size_t>(i)) co_await yield();
    }
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) {
      auto item = rx.try_recv();
      EXPECT_TRUE(item);
      if (!item) break;
      order.push_back(*item);
      if (i == 0) {
        EXPECT_TRUE(tx.try_send(99).error().is_full()) << "must not overtake";
      }
    }
    for (auto& handle : waiting) EXPECT_TRUE(co_await handle.wait());
    co_return order;
  }());
  EXPECT_EQ(result, (std::vector<int>{0, 1, 2, 3}));
}

// A consumer on a strand is resumed on that strand, whatever thread sent the item.
TEST(BoundedQueue, ConsumerResumesOnItsOwnStrand) {
  auto built = Runtime::build(false, 4);
  ASSERT_TRUE(built);
  Runtime& rt = **built;
  auto [tx, rx] = bounded_queue<int>(4);
  auto strand = rt.make_strand();
  auto consumer =
      spawn(strand, [](Receiver<int> rx, Runtime::Strand strand) -> boost::asio::awaitable<int> {
        int on_strand = 0;
        for (int i = 0; i < 50; ++i) {
          auto item = co_await rx.recv();
          if (item && strand.running_in_this_thread()) ++on_strand;
        }
        co_return on_strand;
      }(std::move(rx), strand));
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 50;) {
      if (tx.try_send(i))
        ++i;
      else
        std::this_thread::yield();
    }
  });
  auto result = rt.block_on(consumer.wait());
  producer.join();
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, 50);
}

// Items not yet handed out occupy their slots however the receiver takes them, and each one
// handed out frees exactly one slot at once.
TEST(BoundedQueue, CapacityStaysExactWhileTheReceiverHoldsABatch) {
  auto result = run([]() -> boost::asio::awaitable<std::vector<int>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = bounded_queue<int>(4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(tx.try_send(i));
    EXPECT_EQ(rx.try_recv().value_or(-1), 0);
    EXPECT_EQ(tx.size(), 3u);
    EXPECT_TRUE(tx.try_send(4)) << "one slot was freed";
    EXPECT_TRUE(tx.try_send(5).error().is_full());
    EXPECT_EQ(rx.size(), 4u);
    // A sender waiting for room is admitted by the next item handed out from the batch.
    auto waiting = spawn(executor, [](Sender<int> tx) -> boost::asio::awaitable<bool> {
      co_return (co_await tx.send(6)).has_value();
    }(tx));
    while (waiting_senders(tx) != 1) co_await yield();
    EXPECT_EQ(rx.try_recv().value_or(-1), 1);
    EXPECT_EQ(waiting_senders(tx), 0u);
    EXPECT_TRUE(co_await waiting.wait());
    EXPECT_EQ(rx.size(), 4u);
    EXPECT_TRUE(tx.try_send(7).error().is_full());
    std::vector<int> rest;
    { auto gone = std::move(tx); }
    while (auto item = co_await rx.recv()) rest.push_back(*item);
    co_return rest;
  }());
  EXPECT_EQ(result, (std::vector<int>{2, 3, 4, 6}));
}

// Many times around a queue far larger than one storage block, with the receiver alternating
// between single takes and batches, while the queue is kept full: order and capacity hold
// across every block boundary.
TEST(BoundedQueue, OrderAndCapacityHoldAcrossStorageBlocks) {
  constexpr int kCapacity = 1000;  // several blocks, and not a multiple of the block size
  constexpr int kItems = 20'000;
  auto [tx, rx] = bounded_queue<int>(kCapacity);
  int next_in = 0;
  int next_out = 0;
  std::vector<int> batch;
  while (next_out < kItems) {
    while (next_in < kItems && tx.try_send(next_in)) ++next_in;
    if (next_in < kItems) {
      ASSERT_EQ(tx.size(), std::size_t{kCapacity});
    }
    // Take an amount that drifts against the block size.
    const std::size_t take = 1 + static_cast<std::size_t>(next_out % 397);
    if (next_out % 2 == 0) {
      for (std::size_t i = 0; i < take && next_out < next_in; ++i) {
        auto item = rx.try_recv();
        ASSERT_TRUE(item);
        ASSERT_EQ(*item, next_out++);
      }
    } else {
      batch.clear();
      const std::size_t got = rx.try_recv_many(batch, take);
      ASSERT_EQ(got, batch.size());
      for (int item : batch) ASSERT_EQ(item, next_out++);
    }
    ASSERT_EQ(rx.size(), static_cast<std::size_t>(next_in - next_out));
  }
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

// Items still buffered when the receiver goes are destroyed with it, those taken are destroyed
// by their taker, and none twice: every item's lifetime is counted.
TEST(BoundedQueue, EveryItemIsDestroyedExactlyOnce) {
  auto alive = std::make_shared<int>(0);
  struct Tracked {
    std::shared_ptr<int> alive;
    explicit Tracked(std::shared_ptr<int> counter) : alive(std::move(counter)) { ++*alive; }
    Tracked(Tracked&& other) noexcept : alive(other.alive) { ++*alive; }
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() { --*alive; }
  };
  {
    auto [tx, rx] = bounded_queue<Tracked>(700);
    for (int i = 0; i < 650; ++i) ASSERT_TRUE(tx.try_send(Tracked(alive)));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(rx.try_recv());
    std::vector<Tracked> batch;
    EXPECT_EQ(rx.try_recv_many(batch, 100), 100u);
    EXPECT_EQ(*alive, 350);
    batch.clear();
    EXPECT_EQ(*alive, 250);
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(tx.try_send(Tracked(alive)));
    EXPECT_EQ(*alive, 650);
    { auto gone = std::move(rx); }
    EXPECT_EQ(*alive, 0) << "the receiver took the buffered items with it";
    auto refused = tx.try_send(Tracked(alive));
    ASSERT_FALSE(refused);
    EXPECT_EQ(*alive, 1) << "a refused item comes back alive";
  }
  EXPECT_EQ(*alive, 0);
}

void close_racing_producers(std::size_t capacity, int producer_count) {
  const int kProducers = producer_count;
  auto [tx, rx] = bounded_queue<Item>(capacity);
  std::atomic<std::int64_t> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, &accepted, tx = tx]() mutable {
      for (int i = 0;;) {
        auto sent = tx.try_send(Item{p, i});
        if (sent) {
          ++i;
          accepted.fetch_add(1);
        } else if (sent.error().is_closed()) {
          return;
        }
      }
    });
  }
  { auto last = std::move(tx); }
  auto received = run([](Receiver<Item> rx) -> boost::asio::awaitable<std::vector<Item>> {
    std::vector<Item> items;
    while (items.size() < 5000) items.push_back(*co_await rx.recv());
    rx.close();
    while (auto item = co_await rx.recv()) items.push_back(*item);
    co_return items;
  }(std::move(rx)));
  for (auto& thread : producers) thread.join();
  EXPECT_EQ(static_cast<std::int64_t>(received.size()), accepted.load());
  std::vector<int> next(kProducers, 0);
  for (const Item& item : received) {
    ASSERT_EQ(item.sequence, next[static_cast<std::size_t>(item.producer)]++);
  }
}

// Producers on plain threads race the receiver's close: every item whose try_send succeeded
// is received exactly once, later sends are refused as closed, and the receiver still ends.
TEST(BoundedQueue, CloseRacingPlainThreadProducersLosesNoAcceptedItem) {
  // Small capacities keep the producers at the limit, where credits are given back; 255 to
  // 257 put the close near the linking of a block of 256 places.
  for (const std::size_t capacity : {1u, 3u, 64u, 255u, 256u, 257u}) {
    SCOPED_TRACE(capacity);
    close_racing_producers(capacity, 16);
  }
}

// See expect_dropped_receiver_destroys_every_item_once.
TEST(BoundedQueue, ReceiverDroppedUnderRacingProducersDestroysEveryItemOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    expect_dropped_receiver_destroys_every_item_once(bounded_queue<testing::Tracked>, 300, 6);
  }
}

// A buffered item may own a sender of its own queue: dropping the receiver destroys it, which
// releases that sender, without the queue deadlocking on itself.
TEST(BoundedQueue, DroppingTheReceiverReleasesSendersHeldByItems) {
  struct Carrier {
    std::unique_ptr<Sender<Carrier>> inner;
  };
  auto [tx, rx] = bounded_queue<Carrier>(4);
  ASSERT_TRUE(tx.try_send(Carrier{std::make_unique<Sender<Carrier>>(tx)}));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(tx.try_send(Carrier{}).error().is_closed());
}

// The capacity is a limit, not an allocation: a practically unbounded queue costs nothing up
// front and works like any other.
TEST(BoundedQueue, HugeCapacityAllocatesOnlyWhatIsQueued) {
  auto [tx, rx] = bounded_queue<int>(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(tx.capacity(), std::numeric_limits<std::size_t>::max());
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(tx.try_send(i));
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(rx.try_recv().value_or(-1), i);
}

// A batch larger than the capacity keeps collecting from waiting senders as it frees slots,
// still in their arrival order.
TEST(BoundedQueue, RecvManyAboveTheCapacityCollectsWaitingSenders) {
  auto result = run([]() -> boost::asio::awaitable<std::vector<int>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = bounded_queue<int>(2);
    EXPECT_TRUE(tx.try_send(0));
    EXPECT_TRUE(tx.try_send(1));
    std::vector<TaskHandle<void>> waiting;
    for (int i = 2; i <= 5; ++i) {
      waiting.push_back(spawn(executor, [](Sender<int> tx, int i) -> boost::asio::awaitable<void> {
        EXPECT_TRUE(co_await tx.send(i));
      }(tx, i)));
      while (waiting_senders(tx) != static_cast<std::size_t>(i - 1)) co_await yield();
    }
    std::vector<int> batch;
    EXPECT_EQ(co_await rx.recv_many(batch, 10), 6u);
    EXPECT_EQ(waiting_senders(tx), 0u);
    for (auto& handle : waiting) EXPECT_TRUE(co_await handle.wait());
    co_return batch;
  }());
  EXPECT_EQ(result, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// An item whose move constructor throws when told to, as any type without a noexcept move may.
struct Fragile {
  int producer = 0;
  int sequence = 0;
  bool throws = false;
  Fragile(int p, int s, bool t) : producer(p), sequence(s), throws(t) {}
  Fragile(Fragile&& other)
      : producer(other.producer), sequence(other.sequence), throws(other.throws) {
    if (throws) throw std::runtime_error("move failed");
  }
  Fragile& operator=(Fragile&&) = default;
};

// A send whose item fails to move in gives its place up: the waiting receiver is woken to step
// over it, and the place counts as free again once the receiver has done so.
TEST(BoundedQueue, AThrowingMoveLosesNeitherTheWakeUpNorThePlace) {
  for (const std::size_t capacity : {1u, 2u, 7u, 300u}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = bounded_queue<Fragile>(capacity);
    for (int round = 0; round < 3; ++round) {
      auto bell = make_doorbell();
      rx.attach(bell);  // the receiver found nothing and waits for the bell
      EXPECT_THROW((void)tx.try_send(Fragile(0, -1, true)), std::runtime_error);
      EXPECT_TRUE(bell->is_rung()) << "the receiver must hear of the given-up place";
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
      for (std::size_t i = 0; i < capacity; ++i) {
        ASSERT_TRUE(tx.try_send(Fragile(0, static_cast<int>(i), false))) << i;
      }
      EXPECT_TRUE(tx.try_send(Fragile(0, -3, false)).error().is_full());
      for (std::size_t i = 0; i < capacity; ++i) {
        EXPECT_EQ(rx.try_recv().value_or(Fragile(0, -2, false)).sequence, static_cast<int>(i));
      }
    }
  }
}

// A place given up while nobody waits rings no bell; a receiver that then steps over it while
// it starts waiting must hand it back, or producers find the queue full and never ring.
TEST(BoundedQueue, APlaceGivenUpBeforeTheReceiverWaitsIsHandedBack) {
  auto [tx, rx] = bounded_queue<Fragile>(1);
  EXPECT_THROW((void)tx.try_send(Fragile(0, -1, true)), std::runtime_error);
  auto bell = make_doorbell();
  rx.attach(bell);
  EXPECT_FALSE(bell->is_rung());
  ASSERT_TRUE(tx.try_send(Fragile(0, 1, false)));
  EXPECT_TRUE(bell->is_rung());
  EXPECT_EQ(rx.try_recv().value_or(Fragile(0, -2, false)).sequence, 1);
}

// Producers on plain threads whose every fifth item fails to move in, against a consumer that
// waits on the bell: every item that went in arrives once and in order, and the consumer ends.
TEST(BoundedQueue, ThrowingMovesAmongPlainThreadProducersLoseNoItemAndNoWakeUp) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 4'000;
  for (const std::size_t capacity : {1u, 3u, 64u}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = bounded_queue<Fragile>(capacity);
    std::atomic<std::int64_t> accepted{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, &accepted, tx = tx]() mutable {
        for (int i = 0; i < kPerProducer;) {
          const bool throws = i % 5 == 0;
          try {
            auto sent = tx.try_send(Fragile(p, i, throws));
            if (sent) {
              accepted.fetch_add(1);
            } else {
              std::this_thread::yield();
              continue;
            }
          } catch (const std::runtime_error&) {
            EXPECT_TRUE(throws);
          }
          ++i;
        }
      });
    }
    { auto last = std::move(tx); }
    auto received = run([](Receiver<Fragile> rx) -> boost::asio::awaitable<std::vector<Fragile>> {
      std::vector<Fragile> items;
      while (auto item = co_await rx.recv()) items.push_back(std::move(*item));
      co_return items;
    }(std::move(rx)));
    for (auto& thread : producers) thread.join();
    ASSERT_EQ(static_cast<std::int64_t>(received.size()), accepted.load());
    EXPECT_EQ(accepted.load(), std::int64_t{kProducers} * (kPerProducer - kPerProducer / 5));
    std::vector<int> next(kProducers, 1);
    for (const Fragile& item : received) {
      int& expected = next[static_cast<std::size_t>(item.producer)];
      ASSERT_EQ(item.sequence, expected) << item.producer;
      expected += expected % 5 == 4 ? 2 : 1;
    }
  }
}

// A sender parks on a full queue while producers on plain threads keep trying to send: the
// place the receiver frees next is the parked sender's, never theirs, however their sends
// interleave with its parking.
TEST(BoundedQueue, TrySendRacingAParkingSenderNeverTakesItsPlace) {
  constexpr int kRounds = 3000;
  auto built = Runtime::build(false, 2);
  ASSERT_TRUE(built);
  Runtime& rt = **built;
  auto [tx, rx] = bounded_queue<Item>(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> racers;
  for (int p = 0; p < 3; ++p) {
    racers.emplace_back([p, &stop, tx = tx]() mutable {
      for (int i = 0; !stop.load(std::memory_order_relaxed);) {
        if (tx.try_send(Item{p, i})) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  auto parker = rt.spawn([](Sender<Item> tx) -> boost::asio::awaitable<void> {
    for (int j = 0;; ++j) {
      if (!co_await tx.send(Item{-1, j})) co_return;  // the receiver is gone
    }
  }(tx));
  int overtaken = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Once the sender is seen parked, the item after the one taken now must be its own
    // (unless the one taken is already its own: a racer that claimed a place handed it over).
    while (waiting_senders(tx) == 0) std::this_thread::yield();
    std::expected<Item, TryRecvError> taken = std::unexpected(TryRecvError::Empty);
    while (!(taken = rx.try_recv())) std::this_thread::yield();
    if (taken->producer == -1) continue;
    std::expected<Item, TryRecvError> next = std::unexpected(TryRecvError::Empty);
    while (!(next = rx.try_recv())) std::this_thread::yield();
    if (next->producer != -1) ++overtaken;
  }
  stop.store(true);
  for (auto& thread : racers) thread.join();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(rt.block_on(parker.wait()));
  EXPECT_EQ(overtaken, 0);
}

// An item of `Bytes` bytes whose every byte is derived from its producer and sequence.
template <std::size_t Bytes>
struct Wide {
  int producer = 0;
  int sequence = 0;
  std::array<unsigned char, Bytes> payload{};

  static Wide make(int p, int s) {
    Wide item{p, s, {}};
    for (std::size_t i = 0; i < Bytes; ++i) item.payload[i] = pattern(p, s, i);
    return item;
  }
  static unsigned char pattern(int p, int s, std::size_t i) {
    return static_cast<unsigned char>(p * 131 + s * 7 + static_cast<int>(i));
  }
  bool intact() const {
    for (std::size_t i = 0; i < Bytes; ++i) {
      if (payload[i] != pattern(producer, sequence, i)) return false;
    }
    return true;
  }
};

// Plain-thread producers through queues of several capacities, with items from a few bytes to
// several cache lines (which changes how places are laid out in a block): every item arrives
// once, whole and in its producer's order.
template <std::size_t Bytes>
void expect_wide_items_arrive_whole() {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3'000;
  for (const std::size_t capacity : {1u, 3u, 100u, 1000u}) {
    SCOPED_TRACE(::testing::Message() << Bytes << " bytes, capacity " << capacity);
    auto [tx, rx] = bounded_queue<Wide<Bytes>>(capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, tx = tx]() mutable {
        for (int i = 0; i < kPerProducer;) {
          if (tx.try_send(Wide<Bytes>::make(p, i))) {
            ++i;
          } else {
            std::this_thread::yield();
          }
        }
      });
    }
    { auto last = std::move(tx); }
    auto received = run([](Receiver<Wide<Bytes>> rx) -> boost::asio::awaitable<std::vector<int>> {
      std::vector<int> next(kProducers, 0);
      std::vector<Wide<Bytes>> batch;
      while (co_await rx.recv_many(batch, 7) > 0) {
        for (const auto& item : batch) {
          EXPECT_TRUE(item.intact()) << item.producer << "/" << item.sequence;
          EXPECT_EQ(item.sequence, next[static_cast<std::size_t>(item.producer)]++);
        }
        batch.clear();
      }
      co_return next;
    }(std::move(rx)));
    for (auto& thread : producers) thread.join();
    EXPECT_EQ(received, std::vector<int>(kProducers, kPerProducer));
  }
}

TEST(BoundedQueue, ItemsOfEverySizeArriveWholeAcrossBlocks) {
  expect_wide_items_arrive_whole<1>();
  expect_wide_items_arrive_whole<24>();
  expect_wide_items_arrive_whole<56>();
  expect_wide_items_arrive_whole<200>();
  expect_wide_items_arrive_whole<5000>();
}

TEST(BoundedQueue, ZeroCapacityIsTakenAsOne) {
  auto [tx, rx] = bounded_queue<int>(0);
  EXPECT_EQ(tx.capacity(), 1u);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2).error().is_full());
}

}  // namespace
}  // namespace tarnwick::runtime
