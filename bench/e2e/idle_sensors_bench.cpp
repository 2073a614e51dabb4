// Idle sensors: 10,000 and then 100,000 periodic sensors at a 60 s interval on the fast test
// module, through the real scheduler and momo source on a runtime of one thread per core, their
// results through the real callback into the job-data queue (drained by a task). Printed: the
// CPU of the whole process in percent of one core while the sensors only scan, beside a plain
// thread that calls the same module's scans at the same rate (once a second, the sixtieth of
// the sensors that is due) and does nothing else, measured on that thread alone.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/e2e/figures.h"
#include "momo/load.h"
#include "momo/plugin_contexts.h"
#include "momo_source/momo_source.h"
#include "protobuf_messages/next.h"
#include "publisher_queue/packed_element.h"
#include "runtime/runtime.h"
#include "scheduler/scheduler.h"
#include "tarnwick/arbitrator.h"
#include "tarnwick/callback.h"
#include "test_modules/paths.h"

namespace {

tarnwick::momo::SensorSettings settings(int id) {
  autogen::next::SensorDataMessage message;
  message.set_name("sensor" + std::to_string(id));
  auto& s = *message.mutable_settings();
  s["sensorkind"] = "test.fast.basic";
  s["host"] = "10.0." + std::to_string(id / 250 % 250) + "." + std::to_string(id % 250);
  s["interval"] = "60";
  return tarnwick::momo::SensorSettings::from_decrypted(std::move(message));
}

boost::asio::awaitable<void> drain(tarnwick::publisher_queue::JobDataReceiver rx,
                                   std::atomic<std::uint64_t>& n) {
  std::vector<tarnwick::publisher_queue::PackedElement> batch;
  for (;;) {
    batch.clear();
    const std::size_t got = co_await rx.recv_many(batch, 1000);
    if (got == 0) co_return;
    n.fetch_add(got, std::memory_order_relaxed);
  }
}

// The % of one core the process uses over `seconds`.
double cpu_percent(double seconds) {
  const double cpu0 = bench::process_cpu();
  const double t0 = bench::now_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return (bench::process_cpu() - cpu0) / (bench::now_seconds() - t0) * 100;
}

// The peer: what calling the scans alone costs at this rate, on one plain thread.
double peer_percent(const tarnwick::momo::MonitoringModule& module, int sensors, double seconds) {
  for (int id = 0; id < sensors; ++id) {
    (void)tarnwick::momo::create_sensor_instance(module, 1'000'000 + id, settings(id));
  }
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; !stop.load(); ++tick) {
      for (int id = tick % 60; id < sensors; id += 60) {
        (void)tarnwick::momo::execute_sensor_scan(module, 1'000'000 + id);
      }
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
    }
  });
  // Only the calling thread's own CPU: the probe's tasks run on in the same process meanwhile.
  const double cpu0 = bench::thread_cpu(caller.native_handle());
  const double t0 = bench::now_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double percent =
      (bench::thread_cpu(caller.native_handle()) - cpu0) / (bench::now_seconds() - t0) * 100;
  stop.store(true);
  caller.join();
  for (int id = 0; id < sensors; ++id) {
    (void)tarnwick::momo::destroy_sensor_instance(module, 1'000'000 + id);
  }
  return percent;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options = bench::parse_options(argc, argv);
  const double window = options.smoke ? 1.0 : 10.0;
  const int sizes[] = {options.smoke ? 1'000 : 10'000, options.smoke ? 2'000 : 100'000};

  std::atomic<std::uint64_t> results{0};
  auto loaded = tarnwick::momo::load_modules(
      std::filesystem::path(test_modules::kFastDir) / "quenmark", &tarnwick::on_momo_message);
  if (!loaded || loaded->modules.empty()) {
    std::fprintf(stderr, "could not load the fast test module\n");
    return 1;
  }
  tarnwick::momo::PLUGIN_CONTEXTS.append(loaded->keys);
  const std::shared_ptr<tarnwick::momo::MonitoringModule> module = loaded->modules.front();

  auto built = tarnwick::runtime::Runtime::build(false);
  if (!built) return 1;
  tarnwick::runtime::Runtime& rt = **built;

  auto [job_tx, job_rx] = tarnwick::publisher_queue::ElementQueue::create(100'000);
  auto [fast_tx, fast_rx] = tarnwick::publisher_queue::ElementQueue::create(1024);
  auto drained = rt.spawn(drain(std::move(job_rx), results));
  tarnwick::ARBITRATOR.set(tarnwick::Arbitrator::create(job_tx, std::move(fast_tx)));

  auto [momo_tx, momo_rx] = tarnwick::momo_source::command_queue(4096);
  tarnwick::momo_source::MomoSource momo =
      tarnwick::momo_source::MomoSource::from_store(*loaded, std::chrono::seconds(60));
  momo.set_error_sender(std::move(job_tx));
  auto momo_metrics = momo.metrics();
  auto momo_task =
      rt.spawn(tarnwick::momo_source::MomoSource::run(std::move(momo), std::move(momo_rx)));
  auto [scheduler_tx, scheduler_rx] =
      tarnwick::runtime::bounded_queue<tarnwick::scheduler::SchedulerCommand>(4096);
  tarnwick::runtime::CancellationToken stop;
  auto scheduler_task = rt.spawn(tarnwick::scheduler::Scheduler::run(
      tarnwick::scheduler::Scheduler(0), std::move(scheduler_rx), std::move(momo_tx), stop));

  int created = 0;
  std::printf("idle sensors: 60 s interval, fast test module, %zu runtime threads\n",
              rt.thread_count());
  for (const int sensors : sizes) {
    // Creates come in as the probe task would hand them over: waiting for room.
    auto sent = boost::asio::co_spawn(
        rt.make_strand(),
        [&, from = created, to = sensors]() -> boost::asio::awaitable<void> {
          for (int id = from; id < to; ++id) {
            tarnwick::scheduler::SchedulerCommand command = tarnwick::scheduler::CreateCommand{
                id, settings(id), tarnwick::scheduler::IntervalTrigger{60}};
            (void)co_await scheduler_tx.send(std::move(command));
          }
        },
        boost::asio::use_future);
    sent.get();
    created = sensors;
    tarnwick::runtime::WatchReceiver<tarnwick::momo_source::MomoSourceMetrics> rx = momo_metrics;
    const auto all = [&](const tarnwick::momo_source::MomoSourceMetrics& m) {
      return m.instance_count == static_cast<std::uint64_t>(sensors);
    };
    boost::asio::co_spawn(rt.make_strand(), rx.wait_for(all), boost::asio::use_future).get();
    std::this_thread::sleep_for(std::chrono::seconds(options.smoke ? 1 : 3));  // creates settle

    std::vector<double> probe, peer;
    for (int round = 0; round < options.rounds; ++round) {
      probe.push_back(cpu_percent(window));
      peer.push_back(peer_percent(*module, sensors, window));
    }
    const std::string what = std::to_string(sensors) + " idle sensors, CPU";
    bench::print_row(what, "% of a core", probe, "plain thread calling the scans", peer);
  }
  std::printf("results through the callback: %llu\n",
              static_cast<unsigned long long>(results.load()));
  std::fflush(stdout);
  // Process end as the probe does it: modules stay loaded, nothing is torn down.
  std::_Exit(0);
}
