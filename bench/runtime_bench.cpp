// The costs every component pays: a log call that no channel takes, and moving items through a
// bounded queue from plain producer threads to one consumer coroutine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <thread>
#include <vector>

#include "qmk_logger/log.h"
#include "runtime/bounded_queue.h"
#include "runtime/runtime.h"

namespace {

// Without init no channel exists, so a TRACE event is off: only the level check may run.
void BM_DisabledTrace(benchmark::State& state) {
  std::int64_t calls = 0;
  for (auto _ : state) {
    QMK_TRACE("bench::disabled", "Never formatted", tarnwick::qmk_logger::field("calls", ++calls));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledTrace);

constexpr std::size_t kCapacity = 1024;

// Tells the core that this is a spin-wait loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A producer that finds the queue full backs off by spinning, about a microsecond at first and
// twice as long each time, before it falls back to yielding. Retrying at once would only keep
// the consumer's cache line bouncing between the two cores (each retry reads the consumer's
// position, which the consumer writes for every item), and a yield on a busy machine can
// hand the core to another process for a whole time slice.
void back_off(int attempt) {
  constexpr int kSpinAttempts = 5;
  if (attempt < kSpinAttempts) {
    for (int i = 0; i < (32 << attempt); ++i) cpu_relax();
  } else {
    std::this_thread::yield();
  }
}

// `producers` plain threads each try_send their share (spinning while the queue is full); one
// consumer coroutine on a slim runtime receives until every sender is gone.
void queue_throughput(benchmark::State& state, bool batched) {
  const int producers = static_cast<int>(state.range(0));
  const std::int64_t per_producer = 1'000'000 / producers;
  auto runtime = std::move(*tarnwick::runtime::Runtime::build(/*slim=*/true));
  std::int64_t received_total = 0;
  // Sends refused as full tell whether the consumer (many) or the producers (few) set the pace.
  std::atomic<std::int64_t> refused_full{0};
  for (auto _ : state) {
    auto [tx, rx] = tarnwick::runtime::bounded_queue<std::int64_t>(kCapacity);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([sender = tx, per_producer, &refused_full]() mutable {
        std::int64_t refused = 0;
        for (std::int64_t i = 0; i < per_producer; ++i) {
          std::int64_t item = i;
          for (int attempt = 0;; ++attempt) {
            auto sent = sender.try_send(std::move(item));
            if (sent) break;
            item = std::move(sent.error().item);
            ++refused;
            back_off(attempt);
          }
        }
        refused_full.fetch_add(refused);
      });
    }
    { auto drop = std::move(tx); }
    auto consumer = [](tarnwick::runtime::Receiver<std::int64_t> receiver,
                       bool many) -> boost::asio::awaitable<std::int64_t> {
      std::int64_t count = 0;
      if (many) {
        std::vector<std::int64_t> items;
        while (true) {
          items.clear();
          co_await receiver.recv_many(items, 256);
          if (items.empty()) break;
          count += static_cast<std::int64_t>(items.size());
        }
      } else {
        while (auto item = co_await receiver.recv()) ++count;
      }
      co_return count;
    };
    auto received = runtime->block_on(consumer(std::move(rx), batched));
    for (auto& t : threads) t.join();
    received_total += *received;
    if (*received != per_producer * producers) state.SkipWithError("items lost");
  }
  state.SetItemsProcessed(received_total);
  state.counters["full_per_item"] =
      static_cast<double>(refused_full.load()) / static_cast<double>(received_total);
}

void BM_QueueRecv(benchmark::State& state) { queue_throughput(state, false); }
void BM_QueueRecvMany(benchmark::State& state) { queue_throughput(state, true); }
BENCHMARK(BM_QueueRecv)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueRecvMany)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
