// The momo source with the no-op test module ("fast"):
//  - scans per second through the whole road: a Scan command on the inbound queue, the plug-in
//    call on the blocking pool, its completion handled by the source's loop;
//  - the probe's own memory per idle sensor instance at 100,000 instances (heap bytes in use,
//    counted with every thread on one malloc arena, and the resident-set growth).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <unistd.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "momo/load.h"
#include "momo_source/momo_source.h"
#include "protobuf_messages/next.h"
#include "test_modules/paths.h"

namespace {

using namespace tarnwick::momo_source;

std::atomic<std::uint64_t> g_results{0};

extern "C" void count_result(std::uint64_t, const std::uint8_t*, std::uint32_t) {
  g_results.fetch_add(1, std::memory_order_relaxed);
}

const tarnwick::momo::MomoStore& fast_store() {
  static const tarnwick::momo::MomoStore store = [] {
    auto loaded = tarnwick::momo::load_modules(
        std::filesystem::path(test_modules::kFastDir) / "quenmark", count_result);
    if (!loaded || loaded->modules.empty()) {
      std::fprintf(stderr, "could not load the fast test module\n");
      std::abort();
    }
    return std::move(*loaded);
  }();
  return store;
}

// Five short entries, the kind among them.
tarnwick::momo::SensorSettings settings(int id) {
  autogen::next::SensorDataMessage message;
  message.set_name("sensor" + std::to_string(id));
  auto& s = *message.mutable_settings();
  s["sensorkind"] = "test.fast.basic";
  s["host"] = "10.0.0.1";
  s["port"] = "161";
  s["community"] = "public";
  s["interval"] = "60";
  return tarnwick::momo::SensorSettings::from_decrypted(std::move(message));
}

// A momo source task on its own thread, fed by a producer coroutine on a second thread.
class Rig {
 public:
  explicit Rig(std::size_t capacity, int io_threads = 2)
      : source_strand_(io_.get_executor()), producer_strand_(io_.get_executor()) {
    MomoSource source = MomoSource::from_store(fast_store(), std::chrono::seconds(60));
    metrics_.emplace(source.metrics());
    auto [tx, rx] = command_queue(capacity);
    tx_.emplace(std::move(tx));
    boost::asio::co_spawn(source_strand_, run(std::move(source), std::move(rx)),
                          boost::asio::detached);
    for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Rig() {
    tx_.reset();
    done_.get_future().wait();
    for (auto& t : threads_) t.join();
  }

  // Sends the commands made by `make(i)` for i in [0, n). When the queue is full the producer
  // pauses for a moment instead of waiting for each single free slot, so that it refills the
  // queue in bursts, as the scheduler's tick does: what is measured is the momo source, not a
  // hand-over between two threads for every command.
  template <typename Make>
  void send(int n, Make make) {
    auto future = boost::asio::co_spawn(
        producer_strand_,
        [&]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer pause(producer_strand_);
          for (int i = 0; i < n; ++i) {
            MomoSourceCommand command = make(i);
            for (;;) {
              auto offered = tx_->try_send(std::move(command));
              if (offered) break;
              if (offered.error().is_closed()) co_return;
              command = std::move(offered.error().item);
              pause.expires_after(std::chrono::microseconds(100));
              co_await pause.async_wait(boost::asio::use_awaitable);
            }
          }
        },
        boost::asio::use_future);
    future.get();
  }

  template <typename Pred>
  void wait_metrics(Pred pred) {
    tarnwick::runtime::WatchReceiver<tarnwick::momo_source::MomoSourceMetrics> rx = *metrics_;
    boost::asio::co_spawn(producer_strand_, rx.wait_for(pred), boost::asio::use_future).get();
  }

 private:
  boost::asio::awaitable<void> run(MomoSource source, CommandReceiver rx) {
    MomoSource back = co_await MomoSource::run(std::move(source), std::move(rx));
    done_.set_value();
  }

  boost::asio::io_context io_;
  boost::asio::strand<boost::asio::io_context::executor_type> source_strand_;
  boost::asio::strand<boost::asio::io_context::executor_type> producer_strand_;
  std::optional<CommandSender> tx_;
  std::optional<tarnwick::runtime::WatchReceiver<tarnwick::momo_source::MomoSourceMetrics>>
      metrics_;
  std::promise<void> done_;
  std::vector<std::thread> threads_;
};

// Scans keep arriving for `instances` sensors round robin; a scan that finds its sensor still
// scanning is refused by the state machine, so only the scans the module ran are counted.
void BM_ScansThroughTheSource(benchmark::State& state) {
  const int instances = static_cast<int>(state.range(0));
  Rig rig(1024, static_cast<int>(state.range(1)));
  rig.send(instances, [](int i) {
    return MomoSourceCommand{tarnwick::momo_source::CreateCommand{i, settings(i)}};
  });
  rig.wait_metrics([&](const tarnwick::momo_source::MomoSourceMetrics& m) {
    return m.instance_count == static_cast<std::uint64_t>(instances) && m.open_requests == 0;
  });

  constexpr int kBatch = 100'000;
  const std::uint64_t before = g_results.load();
  int next = 0;
  for (auto _ : state) {
    rig.send(kBatch, [&](int) {
      return MomoSourceCommand{tarnwick::momo_source::ScanCommand{next++ % instances}};
    });
  }
  const std::uint64_t scans = g_results.load() - before;
  state.counters["scans_per_s"] =
      benchmark::Counter(static_cast<double>(scans), benchmark::Counter::kIsRate);
  state.counters["scan_share"] =
      static_cast<double>(scans) / (static_cast<double>(state.iterations()) * kBatch);
}
// Arguments: sensors, threads of the io_context that runs the source and the producer.
BENCHMARK(BM_ScansThroughTheSource)
    ->ArgNames({"sensors", "io_threads"})
    ->Args({64, 1})
    ->Args({1024, 1})
    ->Args({1024, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

std::size_t heap_in_use() { return mallinfo2().uordblks; }

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Memory of 100,000 idle sensors: everything the probe holds for them once their creation has
// completed, the settings of the commands included while they were in flight.
void BM_IdleInstanceMemory(benchmark::State& state) {
  constexpr int kInstances = 100'000;
  for (auto _ : state) {
    Rig rig(1024);
    rig.wait_metrics(
        [](const tarnwick::momo_source::MomoSourceMetrics& m) { return m.instance_count == 0; });
    const std::size_t heap_before = heap_in_use();
    const std::size_t rss_before = resident_bytes();
    rig.send(kInstances, [](int i) {
      return MomoSourceCommand{tarnwick::momo_source::CreateCommand{i, settings(i)}};
    });
    rig.wait_metrics([](const tarnwick::momo_source::MomoSourceMetrics& m) {
      return m.instance_count == kInstances && m.open_requests == 0 && m.channel_load == 0;
    });
    const double heap_per = static_cast<double>(heap_in_use() - heap_before) / kInstances;
    const double rss_per =
        static_cast<double>(static_cast<std::int64_t>(resident_bytes() - rss_before)) / kInstances;
    state.counters["heap_bytes_per_instance"] = heap_per;
    state.counters["rss_bytes_per_instance"] = rss_per;
    state.counters["table_entry_bytes"] =
        static_cast<double>(sizeof(JobId) + sizeof(tarnwick::momo_source::instance::Instance));
    state.counters["settings_bytes"] =
        static_cast<double>(settings(kInstances).message().ByteSizeLong());
  }
}
BENCHMARK(BM_IdleInstanceMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // One arena for every thread, so that mallinfo2 sees what the worker and loop threads hold.
  mallopt(M_ARENA_MAX, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
