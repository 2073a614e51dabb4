// Results to the acknowledged stream: 16 threads of a real test module report results through
// the probe's own callback, the arbitrator queues them, and the packed job-data publisher sends
// them in batches of 1,000 to a JetStream stream of a nats-server started here, counting a batch
// once the server has acknowledged storing it. Beside it, in the same run and on the same
// server, raw nats.c publishes the very batches the probe makes (the same results packed the
// same way, each with its own message id): synchronously with one batch in flight, as the probe
// does, and asynchronously with a window of batches in flight. A second figure takes the
// callback out: the same results queued before a publisher of their own starts, so that the
// publisher meets the transport without 16 module threads competing for the cores. A third
// peer puts the load back for the transport alone: raw nats.c publishes the same batches
// synchronously while the same module threads report the same results through the probe's
// callback into the queue (before the probe's publisher is started, so that nothing else
// publishes meanwhile). The module threads keep every core busy while they report, and slow the
// server and the client library as much as they slow the probe. Printed: results/s of each, as
// min/median/max over the rounds, and the ratios.
#include <nats/nats.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/figures.h"
#include "bench/e2e/flood_module.h"
#include "momo/monitoring_module.h"
#include "momo/plugin_contexts.h"
#include "nats_client/connect.h"
#include "publisher/byte_publisher.h"
#include "publisher/jetstream_publisher.h"
#include "publisher/pack.h"
#include "publisher_queue/packed_element.h"
#include "runtime/runtime.h"
#include "support/nats_server.h"
#include "tarnwick/arbitrator.h"
#include "tarnwick/callback.h"

namespace {

constexpr int kThreads = 16;
constexpr std::size_t kPerPack = 1000;
constexpr int kAsyncWindow = 16;
constexpr const char* kSubject = "probe.0123456789abcdef0123456789abcdef.jobs.data";
constexpr const char* kStream = "JOBDATA";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "publish_bench: %s\n", what.c_str());
  std::exit(1);
}

// The raw peer: a connection of the client library's own to the same server.
class Raw {
 public:
  explicit Raw(const std::string& url) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) fail("raw connect");
    jsOptions options;
    jsOptions_Init(&options);
    options.PublishAsync.MaxPending = kAsyncWindow;
    if (natsConnection_JetStream(&js_, nc_, &options) != NATS_OK) fail("raw JetStream context");
  }
  ~Raw() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }

  // Every batch stored, one acknowledgement awaited before the next send.
  void publish_sync(const std::vector<std::vector<std::uint8_t>>& batches) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = 5000;
    for (const auto& batch : batches) {
      natsMsg* msg = make(batch);
      jsPubAck* ack = nullptr;
      jsErrCode code{};
      if (js_PublishMsg(&ack, js_, msg, &options, &code) != NATS_OK) fail("raw sync publish");
      jsPubAck_Destroy(ack);
      natsMsg_Destroy(msg);
    }
  }

  // Every batch stored, up to the window in flight at once.
  void publish_async(const std::vector<std::vector<std::uint8_t>>& batches) {
    for (const auto& batch : batches) {
      natsMsg* msg = make(batch);
      // The library owns the message once it took it.
      if (js_PublishMsgAsync(js_, &msg, nullptr) != NATS_OK) fail("raw async publish");
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = 30000;
    if (js_PublishAsyncComplete(js_, &options) != NATS_OK) fail("raw async completion");
    natsMsgList failed{};
    if (js_PublishAsyncGetPendingList(&failed, js_) == NATS_OK) {
      natsMsgList_Destroy(&failed);
      fail("raw async publications left pending");
    }
  }

  // Empties the stream, so that the rounds do not fill the disk.
  void purge() {
    jsErrCode code{};
    if (js_PurgeStream(js_, kStream, nullptr, &code) != NATS_OK) fail("purge");
  }

 private:
  natsMsg* make(const std::vector<std::uint8_t>& batch) {
    natsMsg* msg = nullptr;
    if (natsMsg_Create(&msg, kSubject, nullptr, reinterpret_cast<const char*>(batch.data()),
                       static_cast<int>(batch.size())) != NATS_OK) {
      fail("raw message");
    }
    const std::string id = "raw-" + std::to_string(next_id_++);
    natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
    return msg;
  }

  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::uint64_t next_id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options = bench::parse_options(argc, argv);
  const long per_thread = options.smoke ? 1'000 : 25'000;
  const auto total = static_cast<std::uint64_t>(per_thread) * kThreads;

  tarnwick::testing::NatsServerOptions server_options;
  server_options.jetstream = true;
  server_options.streams.push_back({kStream, {"probe.*.jobs.data"}});
  tarnwick::testing::NatsServer server(server_options);

  auto built = tarnwick::runtime::Runtime::build(false, 4);
  if (!built) fail(built.error().display());
  std::unique_ptr<tarnwick::runtime::Runtime> rt = std::move(*built);

  // The probe's road: the module's context 0 is known by its key, the arbitrator queues into
  // the job-data queue, roomy enough for a whole round.
  auto probe_module = bench::load_test_module("alpha", 0, &tarnwick::on_momo_message);
  const std::string keys[] = {"test.alpha"};
  tarnwick::momo::PLUGIN_CONTEXTS.append(keys);
  auto [job_tx, job_rx] = tarnwick::publisher_queue::ElementQueue::create(2 * total + 1024);
  auto [fast_tx, fast_rx] = tarnwick::publisher_queue::ElementQueue::create(1024);
  tarnwick::ARBITRATOR.set(tarnwick::Arbitrator::create(std::move(job_tx), std::move(fast_tx)));
  // A result of the probe's usual size: a batch of 1,000 packs to about 189 KB.
  bench::create_flooder(*probe_module, "test.alpha.basic", 1, kThreads, per_thread,
                        {{"result.message", std::string(105, 'm')}});

  // The batches the peer sends: one round's results as the probe packs them.
  (void)tarnwick::momo::execute_sensor_scan(*probe_module, 1);
  std::vector<tarnwick::publisher_queue::PackedElement> elements;
  while (job_rx.try_recv_many(elements, total) != 0) {
  }
  if (elements.size() != total) fail("the first scan did not queue every result");
  std::vector<std::vector<std::uint8_t>> batches;
  std::size_t batch_bytes = 0;
  for (std::size_t at = 0; at < elements.size(); at += kPerPack) {
    const std::size_t n = std::min(kPerPack, elements.size() - at);
    batches.push_back(tarnwick::publisher::encode_batch(
        std::span<const tarnwick::publisher_queue::PackedElement>(elements.data() + at, n)));
    batch_bytes += batches.back().size();
  }
  // Kept for the rounds of the publisher alone.
  const std::vector<tarnwick::publisher_queue::PackedElement> queued = std::move(elements);

  Raw raw(server.url());
  // The transport under the load of the reporting threads, before anything of the probe's
  // publishes: the results they queue are dropped afterwards.
  std::vector<double> loaded_rate;
  // An untimed flood first: the memory its results take is then the allocator's to reuse, as it
  // is for the probe's own rounds.
  {
    (void)tarnwick::momo::execute_sensor_scan(*probe_module, 1);
    std::vector<tarnwick::publisher_queue::PackedElement> dropped;
    while (job_rx.try_recv_many(dropped, total) != 0) dropped.clear();
  }
  for (int round = 0; round < options.rounds; ++round) {
    std::thread reporting([&] { (void)tarnwick::momo::execute_sensor_scan(*probe_module, 1); });
    const double l0 = bench::now_seconds();
    raw.publish_sync(batches);
    loaded_rate.push_back(static_cast<double>(total) / (bench::now_seconds() - l0));
    reporting.join();
    raw.purge();
    std::vector<tarnwick::publisher_queue::PackedElement> dropped;
    while (job_rx.try_recv_many(dropped, total) != 0) dropped.clear();
  }

  tarnwick::config::NatsConfig nats_config;
  nats_config.url = tarnwick::config::parse_nats_url(server.url()).value();
  auto connected = rt->block_on(tarnwick::nats_client::connect(std::move(nats_config)));
  if (!connected || !*connected) fail("probe connect");
  tarnwick::nats_client::NatsClient nats = std::move(**connected);

  tarnwick::publisher::Config config{2 * total + 1024, kPerPack, std::chrono::seconds(5)};
  tarnwick::publisher::PackedBytesPublisher job_publisher(kSubject, config);
  auto metrics = job_publisher.subscribe_metrics();
  tarnwick::publisher::Drain drain;
  auto task = rt->spawn(tarnwick::publisher::PackedBytesPublisher::run(
      std::move(job_publisher), std::move(job_rx),
      std::make_unique<tarnwick::publisher::JetStreamPublisher>(nats.client), nats.events, drain));

  std::vector<double> probe_rate, sync_rate, async_rate, alone_rate;
  const double deadline_per_round = 60;
  for (int round = 0; round < options.rounds; ++round) {
    const std::uint64_t base = metrics.current().transmitted_messages;
    const double t0 = bench::now_seconds();
    (void)tarnwick::momo::execute_sensor_scan(*probe_module, 1);
    while (metrics.current().transmitted_messages - base < total) {
      if (bench::now_seconds() - t0 > deadline_per_round) fail("the probe did not publish a round");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    probe_rate.push_back(static_cast<double>(total) / (bench::now_seconds() - t0));
    raw.purge();

    const double s0 = bench::now_seconds();
    raw.publish_sync(batches);
    sync_rate.push_back(static_cast<double>(total) / (bench::now_seconds() - s0));
    raw.purge();

    const double a0 = bench::now_seconds();
    raw.publish_async(batches);
    async_rate.push_back(static_cast<double>(total) / (bench::now_seconds() - a0));
    raw.purge();

    // The publisher alone: a publisher of its own, started on a queue that holds the round.
    auto [alone_tx, alone_rx] = tarnwick::publisher_queue::ElementQueue::create(total + 1024);
    for (const auto& element : queued) {
      if (!alone_tx.try_send(element)) fail("could not queue the results of the publisher alone");
    }
    tarnwick::publisher::PackedBytesPublisher alone(kSubject, config);
    auto alone_metrics = alone.subscribe_metrics();
    const double q0 = bench::now_seconds();
    auto alone_task = rt->spawn(tarnwick::publisher::PackedBytesPublisher::run(
        std::move(alone), std::move(alone_rx),
        std::make_unique<tarnwick::publisher::JetStreamPublisher>(nats.client), nats.events));
    while (alone_metrics.current().transmitted_messages < total) {
      if (bench::now_seconds() - q0 > deadline_per_round)
        fail("the publisher alone did not finish");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    alone_rate.push_back(static_cast<double>(total) / (bench::now_seconds() - q0));
    // The last sender gone: the publisher ends with its queue.
    { auto closing = std::move(alone_tx); }
    (void)rt->block_on(alone_task.wait());
    raw.purge();
  }

  std::printf(
      "publish: %d module threads, %llu results per round in %zu batches of %zu (%.0f KB)\n",
      kThreads, static_cast<unsigned long long>(total), batches.size(), kPerPack,
      static_cast<double>(batch_bytes) / static_cast<double>(batches.size()) / 1000);
  bench::print_row("results/s to the acknowledged stream", "/s", probe_rate,
                   "raw nats.c sync, 1 in flight", sync_rate);
  bench::print_row("results/s to the acknowledged stream", "/s", probe_rate,
                   "raw nats.c async, window 16", async_rate);
  bench::print_row("results/s to the acknowledged stream", "/s", probe_rate,
                   "raw sync, 1 in flight, same threads reporting", loaded_rate);
  bench::print_row("the same queued first, publisher alone", "/s", alone_rate,
                   "raw nats.c sync, 1 in flight", sync_rate);
  bench::print_row("the same queued first, publisher alone", "/s", alone_rate,
                   "raw nats.c async, window 16", async_rate);

  // The stop's drain: everything was acknowledged, so the task ends at once.
  (void)rt->block_on(drain.run(tarnwick::runtime::real_clock(), std::chrono::seconds(10), {}));
  (void)rt->block_on(task.wait());
  rt->shutdown();
  return 0;
}
