// The results callback under load: 16 threads of a real test module report results at once
// through the probe's own callback (decode, qualify, stamp, arbitrate, enqueue into the job-data
// queue). Printed: CPU per result on the reporting threads, beside the same module threads
// calling a callback that only counts (what the module's own loop costs), and the rate of results
// through the queue.
//
// The queue is drained the way the packed publisher drains it: in batches, waiting through a
// select when it runs dry (so producers pay for waking it as they would in the probe), with the
// drained elements freed on another thread. The consumer must keep up, or a full queue drops
// results, which skip the enqueue and flatter the figure: the dropped row shows it is 0. The
// CPU of the draining and the freeing threads is not counted as the reporting threads'.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/e2e/figures.h"
#include "bench/e2e/flood_module.h"
#include "momo/monitoring_module.h"
#include "momo/plugin_contexts.h"
#include "publisher_queue/packed_element.h"
#include "runtime/cancellation_token.h"
#include "runtime/select.h"
#include "tarnwick/arbitrator.h"
#include "tarnwick/callback.h"

namespace {

int g_threads = 16;

std::atomic<std::uint64_t> g_counted{0};

extern "C" void count_only(std::uint64_t, const std::uint8_t*, std::uint32_t) noexcept {
  g_counted.fetch_add(1, std::memory_order_relaxed);
}

// Drains the job-data queue on a thread of its own and hands each batch to a second thread that
// frees it, as the packed publisher frees acknowledged elements on the blocking pool.
class Consumer {
 public:
  explicit Consumer(tarnwick::publisher_queue::JobDataReceiver rx)
      : rx_(std::move(rx)), freer_([this] { free_batches(); }), thread_([this] { run(); }) {}
  ~Consumer() {
    stop_.cancel();
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    freer_.join();
  }
  std::uint64_t received() const { return received_.load(std::memory_order_acquire); }
  // The CPU of both threads: the draining one and the freeing one.
  double cpu() {
    return bench::thread_cpu(thread_.native_handle()) + bench::thread_cpu(freer_.native_handle());
  }

 private:
  using Batch = std::vector<tarnwick::publisher_queue::PackedElement>;
  static constexpr std::size_t kBatch = 4096;

  void run() {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, drain(), boost::asio::detached);
    io.run();
  }

  // The publisher's receive: take what is there, else wait on the queue (or the stop).
  boost::asio::awaitable<void> drain() {
    tarnwick::runtime::Select select;
    select.add(rx_);
    select.add(stop_);
    Batch batch;
    batch.reserve(kBatch);
    while (!stop_.is_cancelled()) {
      const std::size_t got = rx_.try_recv_many(batch, kBatch);
      if (got == 0) {
        co_await select.next();
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        to_free_.push_back(std::move(batch));
      }
      ready_.notify_one();
      received_.fetch_add(got, std::memory_order_release);
      batch = Batch();
      batch.reserve(kBatch);
    }
  }

  void free_batches() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return done_ || !to_free_.empty(); });
      if (to_free_.empty()) return;
      std::vector<Batch> freeing;
      freeing.swap(to_free_);
      lock.unlock();
      freeing.clear();
      lock.lock();
    }
  }

  tarnwick::publisher_queue::JobDataReceiver rx_;
  tarnwick::runtime::CancellationToken stop_;
  std::atomic<std::uint64_t> received_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Batch> to_free_;
  bool done_ = false;
  std::thread freer_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options = bench::parse_options(argc, argv);
  if (options.threads > 0) g_threads = options.threads;
  const long per_thread = options.smoke ? 2'000 : 125'000;
  const auto total = static_cast<std::uint64_t>(per_thread) * g_threads;

  // The probe's road: the module's context 0 is known by its key, the arbitrator is set.
  auto probe_module = bench::load_test_module("alpha", 0, &tarnwick::on_momo_message);
  const std::string keys[] = {"test.alpha"};
  tarnwick::momo::PLUGIN_CONTEXTS.append(keys);
  auto [job_tx, job_rx] = tarnwick::publisher_queue::ElementQueue::create(1 << 20);
  auto [fast_tx, fast_rx] = tarnwick::publisher_queue::ElementQueue::create(1024);
  tarnwick::ARBITRATOR.set(tarnwick::Arbitrator::create(std::move(job_tx), std::move(fast_tx)));
  Consumer consumer(std::move(job_rx));
  bench::create_flooder(*probe_module, "test.alpha.basic", 1, g_threads, per_thread);

  // The peer: another library of the same module source, whose callback only counts.
  auto peer_module = bench::load_test_module("beta", 1, &count_only);
  bench::create_flooder(*peer_module, "test.beta.basic", 1, g_threads, per_thread);

  std::vector<double> probe_ns, peer_ns, probe_rate, peer_rate, lost;
  for (int round = 0; round < options.rounds; ++round) {
    const std::uint64_t start_received = consumer.received();
    const double cpu0 = bench::process_cpu();
    const double consumer0 = consumer.cpu();
    const double t0 = bench::now_seconds();
    (void)tarnwick::momo::execute_sensor_scan(*probe_module, 1);
    const double t1 = bench::now_seconds();
    const double reporting_cpu = (bench::process_cpu() - cpu0) - (consumer.cpu() - consumer0);
    // Whatever the queue did not take was dropped (and counted as lost).
    const double deadline = bench::now_seconds() + 5;
    while (consumer.received() - start_received < total && bench::now_seconds() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto got = consumer.received() - start_received;
    probe_ns.push_back(reporting_cpu / static_cast<double>(total) * 1e9);
    probe_rate.push_back(static_cast<double>(got) / (t1 - t0));
    lost.push_back(static_cast<double>(total - got));

    const std::uint64_t counted0 = g_counted.load();
    const double pcpu0 = bench::process_cpu();
    const double pconsumer0 = consumer.cpu();
    const double p0 = bench::now_seconds();
    (void)tarnwick::momo::execute_sensor_scan(*peer_module, 1);
    const double p1 = bench::now_seconds();
    const double peer_cpu = (bench::process_cpu() - pcpu0) - (consumer.cpu() - pconsumer0);
    peer_ns.push_back(peer_cpu / static_cast<double>(total) * 1e9);
    peer_rate.push_back(static_cast<double>(g_counted.load() - counted0) / (p1 - p0));
  }
  std::printf("callback: %d module threads, %llu results per round\n", g_threads,
              static_cast<unsigned long long>(total));
  bench::print_row("CPU per result on the module threads", "ns", probe_ns, "count-only callback",
                   peer_ns);
  bench::print_row("results per second (wall)", "/s", probe_rate, "count-only callback", peer_rate);
  bench::print_row("results dropped (queue full)", "", lost, "", {});
  return 0;
}
