// The scheduler's hot paths on a large table: 1,000,000 periodic jobs on 10,000 hosts with
// intervals from 10 s to one hour.
//   assign_offsets  - one re-phasing of the whole table (after an add)
//   tolvan tick     - the due walk alone
//   on_tick         - a whole tick: walk, metrics, and a Scan forwarded for every due job to a
//                     momo source queue with room for all of them
//   walk only       - the due walk over the table BM_OnTick uses; the difference to on_tick is
//                     the cost of forwarding the due scans
//   on_tick all due - every job due on every tick, to show the cost per forwarded scan

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "momo/sensor_settings.h"
#include "protobuf_messages/next.h"
#include "runtime/bounded_queue.h"
#include "runtime/cancellation_token.h"
#include "runtime/manual_clock.h"
#include "scheduler/scheduler.h"

namespace {

constexpr std::int32_t kJobs = 1'000'000;
constexpr std::int32_t kHosts = 10'000;
constexpr std::uint64_t kIntervals[] = {10, 30, 60, 120, 300, 600, 3600};

std::uint64_t interval_of(std::int32_t id) {
  // Spread without a pattern that lines up with the host numbering.
  return kIntervals[(static_cast<std::uint32_t>(id) * 2654435761u >> 7) % std::size(kIntervals)];
}

std::string host_of(std::int32_t id, std::int32_t hosts) {
  return "host-" + std::to_string(id % hosts);
}

tarnwick::scheduler::Periodic make_periodic(std::int32_t jobs, std::int32_t hosts) {
  tarnwick::scheduler::Periodic periodic;
  for (std::int32_t id = 0; id < jobs; ++id) {
    (void)periodic.add(host_of(id, hosts),
                       tarnwick::scheduler::Job{id, std::chrono::seconds{interval_of(id)}, 0});
  }
  return periodic;
}

void BM_AssignOffsets(benchmark::State& state) {
  tarnwick::scheduler::Periodic periodic = make_periodic(kJobs, kHosts);
  tarnwick::scheduler::Tolvan tolvan{0};
  for (auto _ : state) {
    tolvan.assign_offsets(periodic);
    benchmark::ClobberMemory();
    ++tolvan.action_counter;
  }
  state.counters["jobs"] = kJobs;
}
BENCHMARK(BM_AssignOffsets)->Unit(benchmark::kMillisecond);

void BM_TolvanTick(benchmark::State& state) {
  tarnwick::scheduler::Periodic periodic = make_periodic(kJobs, kHosts);
  tarnwick::scheduler::Tolvan tolvan{0};
  tolvan.assign_offsets(periodic);
  std::vector<std::int32_t> due;
  due.reserve(kJobs);
  std::uint64_t found = 0;
  for (auto _ : state) {
    due.clear();
    tolvan.tick_into(periodic, due);
    found += due.size();
    benchmark::DoNotOptimize(due.data());
  }
  state.counters["due_per_tick"] =
      benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TolvanTick)->Unit(benchmark::kMillisecond);

using MomoQueue = tarnwick::runtime::BoundedQueue<tarnwick::momo_source::MomoSourceCommand>;

// A scheduler holding the table, filled through its own commands as the probe would fill it.
struct Loaded {
  tarnwick::runtime::ManualClock clock;
  std::unique_ptr<tarnwick::scheduler::Scheduler> scheduler;
  MomoQueue::Sender momo_tx;
  MomoQueue::Receiver momo_rx;
  boost::asio::io_context io;

  Loaded(std::int32_t jobs, std::int32_t hosts, bool all_due, std::size_t capacity)
      : scheduler(std::make_unique<tarnwick::scheduler::Scheduler>(0, clock)),
        momo_tx(MomoQueue::create(capacity).first),
        momo_rx(MomoQueue::create(1).second) {
    auto [tx, rx] = MomoQueue::create(capacity);
    momo_tx = std::move(tx);
    momo_rx = std::move(rx);
    std::vector<tarnwick::momo_source::MomoSourceCommand> drained;
    for (std::int32_t id = 0; id < jobs; ++id) {
      autogen::next::SensorDataMessage message;
      (*message.mutable_settings())["host"] = host_of(id, hosts);
      auto settings = tarnwick::momo::SensorSettings::from_decrypted(std::move(message));
      run(scheduler->on_command(
          tarnwick::scheduler::CreateCommand{
              id, std::move(settings),
              tarnwick::scheduler::IntervalTrigger{all_due ? 1 : interval_of(id)}},
          momo_tx));
      if (momo_rx.size() + 1 >= capacity) drain();
    }
    drain();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    io.restart();
    return result.get();
  }

  std::size_t drain() {
    std::vector<tarnwick::momo_source::MomoSourceCommand> out;
    std::size_t total = 0;
    while (momo_rx.try_recv_many(out, 65536) > 0) {
      total += out.size();
      out.clear();
    }
    return total;
  }
};

void run_ticks(benchmark::State& state, Loaded& loaded) {
  tarnwick::runtime::CancellationToken stop;
  // The first tick re-phases after the adds; it is not what a steady second costs.
  loaded.run(loaded.scheduler->on_tick(0, loaded.momo_tx, stop));
  loaded.drain();
  std::uint64_t forwarded = 0;
  for (auto _ : state) {
    loaded.run(loaded.scheduler->on_tick(0, loaded.momo_tx, stop));
    state.PauseTiming();
    forwarded += loaded.drain();
    state.ResumeTiming();
  }
  if (stop.is_cancelled()) state.SkipWithError("the momo source queue was closed");
  state.counters["due_per_tick"] =
      benchmark::Counter(static_cast<double>(forwarded), benchmark::Counter::kAvgIterations);
  state.counters["scans_per_s"] =
      benchmark::Counter(static_cast<double>(forwarded), benchmark::Counter::kIsRate);
}

void BM_OnTick(benchmark::State& state) {
  Loaded loaded(kJobs, kHosts, false, 1 << 20);
  run_ticks(state, loaded);
}
BENCHMARK(BM_OnTick)->Unit(benchmark::kMillisecond)->Iterations(200);

// The due walk alone over the scheduler's own table (built through its commands, as in BM_OnTick):
// BM_OnTick minus this is what the forwarding of the due scans costs.
void BM_OnTickWalkOnly(benchmark::State& state) {
  Loaded loaded(kJobs, kHosts, false, 1 << 20);
  tarnwick::runtime::CancellationToken stop;
  loaded.run(loaded.scheduler->on_tick(0, loaded.momo_tx, stop));
  loaded.drain();
  tarnwick::scheduler::Tolvan tolvan = loaded.scheduler->algorithm();
  std::vector<std::int32_t> due;
  std::uint64_t found = 0;
  for (auto _ : state) {
    due.clear();
    tolvan.tick_into(loaded.scheduler->periodic(), due);
    found += due.size();
    benchmark::DoNotOptimize(due.data());
  }
  state.counters["due_per_tick"] =
      benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OnTickWalkOnly)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_OnTickAllDue(benchmark::State& state) {
  const auto jobs = static_cast<std::int32_t>(state.range(0));
  Loaded loaded(jobs, jobs / 100, true, static_cast<std::size_t>(jobs) + 1);
  run_ticks(state, loaded);
}
BENCHMARK(BM_OnTickAllDue)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
