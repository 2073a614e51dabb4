#include "tarnwick/start_up.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "momo/plugin_contexts.h"
#include "momo_source/hanging_threads_watcher.h"
#include "monitoring_endpoint/metrics.h"
#include "monitoring_endpoint/process_info.h"
#include "monitoring_endpoint/server.h"
#include "nats_client/connect.h"
#include "probe/probe.h"
#include "probe/subject.h"
#include "probe/subscription.h"
#include "publisher/byte_publisher.h"
#include "publisher/jetstream_publisher.h"
#include "publisher/nats_publisher.h"
#include "qmk_crypto/crypto.h"
#include "qmk_logger/init.h"
#include "qmk_logger/log.h"
#include "qmk_logger/start_up.h"
#include "runtime/bounded_queue.h"
#include "tarnwick/arbitrator.h"
#include "tarnwick/callback.h"
#include "tarnwick/momo_directories.h"
#include "tarnwick/one_shot.h"
#include "tarnwick/revision.h"
#include "tarnwick/run_phase.h"
#include "tarnwick/signals.h"

namespace tarnwick {
namespace {

constexpr const char* kTarget = "tarnwick";

// Starts each task on a strand of its own on the runtime the sequence runs on.
class Spawner {
 public:
  explicit Spawner(boost::asio::io_context& io) : io_(&io) {}

  template <typename R>
  runtime::TaskHandle<R> spawn(boost::asio::awaitable<R> work) {
    return runtime::spawn(boost::asio::make_strand(*io_), std::move(work));
  }

  // The probe task hands every job command to the scheduler: on one strand the scheduler takes
  // it on the thread that queued it, once the probe yields, instead of waking another thread for
  // each command. Both do short steps; decryptions leave the strand for the blocking pool. The
  // momo source keeps a strand of its own: it looks for call outcomes for a few microseconds
  // before it sleeps, which would hold up the other two.
  template <typename R>
  runtime::TaskHandle<R> spawn_on_request_path(boost::asio::awaitable<R> work) {
    return runtime::spawn(request_path_, std::move(work));
  }

 private:
  boost::asio::io_context* io_;
  boost::asio::strand<boost::asio::io_context::executor_type> request_path_ =
      boost::asio::make_strand(*io_);
};

boost::asio::awaitable<Spawner> this_spawner() {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  co_return Spawner(static_cast<boost::asio::io_context&>(context));
}

// A publisher of packed elements on a queue of its own: what the program keeps once its task runs.
struct StartedPublisher {
  publisher_queue::ElementQueue::Sender queue;
  runtime::WatchReceiver<publisher::PublisherMetrics> metrics;
  PublisherTask task;
};

StartedPublisher start_publisher(Spawner& spawner, std::string subject,
                                 const config::PublisherConfig& settings,
                                 std::unique_ptr<publisher::PublishBackend> backend,
                                 nats_client::NatsEventReceiver events, publisher::Drain drain) {
  auto [tx, rx] = publisher_queue::ElementQueue::create(settings.channel_size);
  publisher::PackedBytesPublisher self(std::move(subject), settings);
  auto metrics = self.subscribe_metrics();
  PublisherTask task = spawner.spawn(publisher::PackedBytesPublisher::run(
      std::move(self), std::move(rx), std::move(backend), std::move(events), std::move(drain)));
  return StartedPublisher{std::move(tx), std::move(metrics), std::move(task)};
}

// Before the hanging-threads exit the publishers get about as long as the logs: what they cannot
// publish in that time is counted in their log lines, which the flush that follows still writes.
constexpr std::chrono::seconds kExitFlushBound{1};

boost::asio::awaitable<void> flush_publishers(publisher::Drain drain) {
  co_await drain.run(runtime::real_clock(), kExitFlushBound, runtime::CancellationToken{},
                     publisher::Drain::Kind::Flush);
}

boost::asio::ip::tcp::endpoint endpoint_address(const config::Endpoint& endpoint) {
  return {endpoint.interface.bind_address(), endpoint.port};
}

}  // namespace

std::string revision_info() {
  return std::string(source_revision()) + std::string(revision_suffix());
}

void print_banner(const config::Config& config) {
  qmk_logger::log_start_up(config, kProgramName, kVersion);
  QMK_INFO(kTarget, "Revision info: " + revision_info());
  if (config.probe.slim) QMK_INFO(kTarget, "Slim mode activated");
}

boost::asio::awaitable<MainError> start_up_and_run(config::Config config,
                                                   config::Subcommand subcommand) {
  runtime::CancellationToken shutdown;
  TerminationTokens signals{shutdown, {}, {}};
  if (auto installed = install_termination_signal_handler(signals); !installed) {
    co_return MainError::signal_handler(installed.error());
  }
  // Kept until the sequence returns; dropping it shuts the logging outputs down.
  qmk_logger::Guard guard = qmk_logger::init(config.logging);

  if (auto ended = serve_one_shot(config, subcommand, stdout)) co_return std::move(*ended);

  if (config.probe.id.is_nil()) {
    co_return MainError::invalid_probe_id(boost::uuids::random_generator()());
  }
  print_banner(config);
  Spawner spawner = co_await this_spawner();

  // The momo source and its modules.
  auto [momo_tx, momo_rx] = momo_source::command_queue(config.momo.channel_size);
  auto loaded = prepare_momo_directories(config.momo, &on_momo_message);
  if (!loaded) co_return MainError::load_modules(loaded.error().display());
  auto store = std::make_shared<const momo::MomoStore>(std::move(*loaded));
  momo::PLUGIN_CONTEXTS.append(store->keys);
  momo_source::MomoSource momo = momo_source::MomoSource::from_store(*store, config.momo.timeout);
  auto momo_metrics = momo.metrics();
  // Both publishers take part in every drain: at a stop and before the hanging-threads exit.
  publisher::Drain drain;
  spawner.spawn(momo_source::watch_hanging_threads(momo.metrics(), nullptr,
                                                   [drain] { return flush_publishers(drain); }));

  // The connection: never waits for the server.
  auto connected = co_await nats_client::connect(config.nats);
  if (!connected) co_return MainError::nats(connected.error().display());
  nats_client::NatsClient nats = std::move(*connected);

  const std::string jobs_data_subject = probe::subject_jobs_data(config.probe.id);
  const std::string fastlane_subject = probe::subject_fastlane(config.probe.id);

  // Job data: acknowledged stream publication; fastlane: plain publish.
  StartedPublisher job = start_publisher(
      spawner, jobs_data_subject, config.job_data_publisher,
      std::make_unique<publisher::JetStreamPublisher>(nats.client), nats.events, drain);
  StartedPublisher fastlane = start_publisher(
      spawner, fastlane_subject, config.fastlane_publisher,
      std::make_unique<publisher::NatsPublisher>(nats.client), std::move(nats.events), drain);
  ARBITRATOR.set(Arbitrator::create(job.queue, std::move(fastlane.queue), jobs_data_subject,
                                    fastlane_subject));

  momo.set_error_sender(std::move(job.queue));
  runtime::TaskHandle<momo_source::MomoSource> momo_task =
      spawner.spawn(momo_source::MomoSource::run(std::move(momo), std::move(momo_rx)));

  auto [scheduler_tx, scheduler_rx] =
      runtime::bounded_queue<scheduler::SchedulerCommand>(config.scheduler.channel_size);
  scheduler::Scheduler scheduler(0);
  auto scheduler_metrics = scheduler.metrics();
  runtime::TaskHandle<scheduler::Scheduler> scheduler_task =
      spawner.spawn_on_request_path(scheduler::Scheduler::run(
          std::move(scheduler), std::move(scheduler_rx), std::move(momo_tx), shutdown));

  qmk_crypto::PrivateKey key = qmk_crypto::generate_key_pair();

  // First the information subjects, then the job subjects.
  auto info_subscriptions = co_await probe::subscribe_info(nats.client, config.probe.id);
  if (!info_subscriptions) co_return MainError::probe_actor(info_subscriptions.error().display());
  auto job_subscriptions = co_await probe::subscribe_jobs(nats.client, config.probe.id);
  if (!job_subscriptions) co_return MainError::probe_actor(job_subscriptions.error().display());

  probe::ProbeParts parts{
      .config = config.probe,
      .key = std::move(key),
      .store = store,
      .client = nats.client,
      .scheduler = std::move(scheduler_tx),
      .info_subscriptions = std::move(*info_subscriptions),
      .job_subscriptions = std::move(*job_subscriptions),
      .shutdown = shutdown,
      // New at every start; the heartbeat carries it.
      .instance_id = boost::uuids::random_generator()(),
  };
  runtime::TaskHandle<void> probe_task =
      spawner.spawn_on_request_path(probe::Probe::run(std::move(parts)));

  // The refresher and the endpoint are never waited for; they end with the runtime.
  monitoring_endpoint::ProcessInfo process(runtime::real_clock());
  monitoring_endpoint::MetricsWatcher watcher{
      .scheduler = std::move(scheduler_metrics),
      .momos = std::move(momo_metrics),
      .process = process.subscribe(),
      .job_publisher = std::move(job.metrics),
      .fastlane_publisher = std::move(fastlane.metrics),
  };
  spawner.spawn(monitoring_endpoint::refresh_loop(std::move(process)));
  if (config.observability.enable_endpoint) {
    spawner.spawn(monitoring_endpoint::serve(endpoint_address(config.observability.endpoint),
                                             std::move(watcher), std::string(kEndpointTitle),
                                             std::string(kVersion)));
  }

  MainTasks tasks;
  tasks.probe.emplace(std::move(probe_task));
  tasks.momo_source = &momo_task;
  tasks.scheduler.emplace(std::move(scheduler_task));
  tasks.job_data_publisher.emplace(std::move(job.task));
  tasks.fastlane_publisher.emplace(std::move(fastlane.task));
  Stops stops;
  stops.shutdown = shutdown;
  stops.requested = signals.requested;
  stops.hurry = signals.repeated;
  stops.drain = drain;
  Ending ending = co_await run_until_stopped(std::move(tasks), std::move(stops));
  if (ending.failure) exit_after_failure(guard, *ending.failure);
  co_return MainError::success();
}

}  // namespace tarnwick
