// Requests over a real nats-server into the wired probe: the probe task, the scheduler and the
// momo source with the fast test module, on a runtime of one thread per core, the probe task and
// the scheduler on one strand and the momo source on its own (as the process runs them), its
// results drained from the job-data queue. The load comes from a nats.c connection in this process.
// Printed, beside a trivial nats.c responder answering the same subjects (of another probe id) with
// the probe's own reply bytes in the same run:
//   - create requests/s (protocol 5, 20 settings, no passwords), closed loop with a window;
//   - information requests/s, closed loop with a window;
//   - the reply latency of creates sent at 5,000/s (p50, p99, p99.9 from the planned send time).
#include <nats/nats.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/figures.h"
#include "momo/load.h"
#include "momo/plugin_contexts.h"
#include "momo_source/momo_source.h"
#include "nats_client/connect.h"
#include "next.pb.h"
#include "probe/probe.h"
#include "probe/subject.h"
#include "probe/subscription.h"
#include "protobuf_messages/codec.h"
#include "publisher_queue/packed_element.h"
#include "runtime/run.h"
#include "runtime/runtime.h"
#include "scheduler/scheduler.h"
#include "support/nats_server.h"
#include "tarnwick/arbitrator.h"
#include "tarnwick/callback.h"
#include "test_modules/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string bytes_of(const google::protobuf::Message& message) {
  const std::vector<std::uint8_t> bytes = tarnwick::protobuf_messages::encode_to_vec(message);
  return std::string(bytes.begin(), bytes.end());
}

std::string create_request(int job) {
  autogen::next::CreateJobRequestV5 request;
  auto& data = *request.mutable_data();
  data.set_name("sensor" + std::to_string(job));
  auto& settings = *data.mutable_settings();
  settings["sensorkind"] = "test.fast.basic";
  settings["host"] = "10.0.0." + std::to_string(job % 250);
  for (int i = 0; i < 18; ++i) {
    settings["setting" + std::to_string(i)] = "value number " + std::to_string(i);
  }
  request.mutable_interval()->set_seconds(60);
  return bytes_of(request);
}

std::string info_request() {
  autogen::next::ProbeInfoRequest request;
  request.set_session_protocol_version(5);
  return bytes_of(request);
}

boost::asio::awaitable<void> drain(tarnwick::publisher_queue::JobDataReceiver rx) {
  std::vector<tarnwick::publisher_queue::PackedElement> batch;
  for (;;) {
    batch.clear();
    if (co_await rx.recv_many(batch, 1000) == 0) co_return;
  }
}

// The probe as the process wires it, on its own connection.
class WiredProbe {
 public:
  WiredProbe(const tarnwick::testing::NatsServer& server, tarnwick::runtime::Runtime& rt)
      : id_(boost::uuids::random_generator()()), path_(rt.make_strand()) {
    auto loaded = tarnwick::momo::load_modules(
        std::filesystem::path(test_modules::kFastDir) / "quenmark", &tarnwick::on_momo_message);
    if (!loaded || loaded->modules.empty()) {
      std::fprintf(stderr, "could not load the fast test module\n");
      std::abort();
    }
    tarnwick::momo::PLUGIN_CONTEXTS.append(loaded->keys);
    auto [job_tx, job_rx] = tarnwick::publisher_queue::ElementQueue::create(100'000);
    auto [fast_tx, fast_rx] = tarnwick::publisher_queue::ElementQueue::create(1024);
    fast_rx_.emplace(std::move(fast_rx));
    tasks_.push_back(rt.spawn(drain(std::move(job_rx))));
    tarnwick::ARBITRATOR.set(tarnwick::Arbitrator::create(job_tx, std::move(fast_tx)));
    auto [momo_tx, momo_rx] = tarnwick::momo_source::command_queue(4096);
    tarnwick::momo_source::MomoSource momo =
        tarnwick::momo_source::MomoSource::from_store(*loaded, std::chrono::seconds(60));
    momo.set_error_sender(std::move(job_tx));
    momo_task_.emplace(
        rt.spawn(tarnwick::momo_source::MomoSource::run(std::move(momo), std::move(momo_rx))));
    auto [scheduler_tx, scheduler_rx] =
        tarnwick::runtime::bounded_queue<tarnwick::scheduler::SchedulerCommand>(4096);
    scheduler_task_.emplace(tarnwick::runtime::spawn(
        path_, tarnwick::scheduler::Scheduler::run(tarnwick::scheduler::Scheduler(0),
                                                   std::move(scheduler_rx), std::move(momo_tx),
                                                   shutdown_)));

    tarnwick::config::NatsConfig nats;
    nats.url = *tarnwick::config::parse_nats_url(server.url());
    nats.client_name = "bench-probe";
    auto connected =
        tarnwick::runtime::testing::run(tarnwick::nats_client::connect(std::move(nats)));
    if (!connected) std::abort();
    tarnwick::nats_client::Client client = connected->client;
    auto info = tarnwick::runtime::testing::run(tarnwick::probe::subscribe_info(client, id_));
    auto jobs = tarnwick::runtime::testing::run(tarnwick::probe::subscribe_jobs(client, id_));
    if (!info || !jobs) std::abort();
    tarnwick::config::ProbeConfig config;
    config.id = id_;
    config.access_key = "key";
    config.name = "bench";
    config.heartbeat_interval = std::chrono::seconds(30);
    tarnwick::probe::ProbeParts parts{
        config,
        tarnwick::qmk_crypto::generate_key_pair(),
        std::make_shared<const tarnwick::momo::MomoStore>(std::move(*loaded)),
        client,
        std::move(scheduler_tx),
        std::move(*info),
        std::move(*jobs),
        shutdown_,
        boost::uuids::random_generator()(),
        &tarnwick::runtime::real_clock()};
    tasks_.push_back(
        tarnwick::runtime::spawn(path_, tarnwick::probe::Probe::run(std::move(parts))));
  }
  const boost::uuids::uuid& id() const { return id_; }

 private:
  boost::uuids::uuid id_;
  // As the process runs them: the probe task and the scheduler on one strand.
  tarnwick::runtime::Runtime::Strand path_;
  tarnwick::runtime::CancellationToken shutdown_;
  std::optional<tarnwick::publisher_queue::JobDataReceiver> fast_rx_;
  std::vector<tarnwick::runtime::TaskHandle<void>> tasks_;
  std::optional<tarnwick::runtime::TaskHandle<tarnwick::momo_source::MomoSource>> momo_task_;
  std::optional<tarnwick::runtime::TaskHandle<tarnwick::scheduler::Scheduler>> scheduler_task_;
};

// The peer: answers each request at once from nats.c's delivery thread with fixed bytes,
// buffered for the library's flusher as the probe's replies are.
class Responder {
 public:
  Responder(const std::string& url, const std::string& create_reply, const std::string& info_reply)
      : id_(boost::uuids::random_generator()()), create_(create_reply), info_(info_reply) {
    if (natsConnection_ConnectTo(&connection_, url.c_str()) != NATS_OK) std::abort();
    subscribe(tarnwick::probe::subject_jobs_create(id_), &create_);
    subscribe(tarnwick::probe::subject_info(id_), &info_);
    natsConnection_Flush(connection_);
  }
  ~Responder() {
    for (natsSubscription* s : subscriptions_) natsSubscription_Destroy(s);
    natsConnection_Destroy(connection_);
  }
  const boost::uuids::uuid& id() const { return id_; }

 private:
  struct Answer {
    Responder* self;
    const std::string* bytes;
  };
  static void on_message(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    const auto* answer = static_cast<const Answer*>(closure);
    natsConnection_Publish(nc, natsMsg_GetReply(msg), answer->bytes->data(),
                           static_cast<int>(answer->bytes->size()));
    natsMsg_Destroy(msg);
  }
  void subscribe(const std::string& subject, const std::string* bytes) {
    answers_.push_back(std::make_unique<Answer>(Answer{this, bytes}));
    natsSubscription* s = nullptr;
    if (natsConnection_Subscribe(&s, connection_, subject.c_str(), &on_message,
                                 answers_.back().get()) != NATS_OK) {
      std::abort();
    }
    natsSubscription_SetPendingLimits(s, -1, -1);
    subscriptions_.push_back(s);
  }
  boost::uuids::uuid id_;
  std::string create_, info_;
  natsConnection* connection_ = nullptr;
  std::vector<natsSubscription*> subscriptions_;
  std::vector<std::unique_ptr<Answer>> answers_;
};

// The core's side: requests out, replies back on "<inbox>.<n>".
class Core {
 public:
  Core(const std::string& url, bool send_at_once, std::string inbox) : inbox_(std::move(inbox)) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, url.c_str());
    natsOptions_SetSendAsap(options, send_at_once);
    if (natsConnection_Connect(&connection_, options) != NATS_OK) std::abort();
    natsOptions_Destroy(options);
    if (natsConnection_SubscribeSync(&replies_, connection_, (inbox_ + ".>").c_str()) != NATS_OK) {
      std::abort();
    }
    natsSubscription_SetPendingLimits(replies_, -1, -1);
    natsConnection_Flush(connection_);
  }
  ~Core() {
    natsSubscription_Destroy(replies_);
    natsConnection_Destroy(connection_);
  }
  // A request whose reply comes to "<inbox>.<n>".
  void send(const std::string& subject, long n, const std::string& payload) {
    char reply[64];
    std::snprintf(reply, sizeof reply, "%s.%ld", inbox_.c_str(), n);
    if (natsConnection_PublishRequest(connection_, subject.c_str(), reply, payload.data(),
                                      static_cast<int>(payload.size())) != NATS_OK) {
      std::abort();
    }
  }
  void flush() { natsConnection_Flush(connection_); }
  // The next reply's subject number and payload; nothing within `limit`.
  std::optional<std::pair<long, std::string>> next(std::chrono::milliseconds limit) {
    natsMsg* message = nullptr;
    if (natsSubscription_NextMsg(&message, replies_, limit.count()) != NATS_OK) return std::nullopt;
    std::pair<long, std::string> got{
        std::atol(natsMsg_GetSubject(message) + inbox_.size() + 1),
        std::string(natsMsg_GetData(message),
                    static_cast<std::size_t>(natsMsg_GetDataLength(message)))};
    natsMsg_Destroy(message);
    return got;
  }

 private:
  std::string inbox_;
  natsConnection* connection_ = nullptr;
  natsSubscription* replies_ = nullptr;
};

// The first reply to a request on `subject`, sent again until one comes.
std::string first_reply(Core& core, const std::string& subject, const std::string& payload) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    core.send(subject, 0, payload);
    core.flush();
    if (auto got = core.next(100ms)) {
      while (core.next(200ms)) {  // the answers to earlier attempts
      }
      return got->second;
    }
  }
  std::fprintf(stderr, "no reply on %s\n", subject.c_str());
  std::abort();
}

// Replies/s with `window` requests in flight for `seconds`; `subject_of(n)` and `payload_of(n)`
// give the n-th request.
template <typename Subject, typename Payload>
double closed_loop(Core& core, double seconds, int window, Subject subject_of, Payload payload_of) {
  long sent = 0, answered = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (sent < window) {
    core.send(subject_of(sent), 1, payload_of(sent));
    ++sent;
  }
  while (Clock::now() < end) {
    if (!core.next(10s)) {
      std::fprintf(stderr, "a request was not answered\n");
      std::abort();
    }
    ++answered;
    core.send(subject_of(sent), 1, payload_of(sent));
    ++sent;
  }
  const double rate = answered / std::chrono::duration<double>(Clock::now() - start).count();
  while (answered < sent && core.next(10s)) ++answered;  // the window drains before the next run
  return rate;
}

struct Latency {
  double p50 = 0, p99 = 0, p999 = 0;  // ms
};

// Requests at `rate`/s for `seconds` from a connection that sends each at once; the time from
// each request's planned send to its reply.
template <typename Subject, typename Payload>
Latency paced(Core& core, double rate, double seconds, Subject subject_of, Payload payload_of) {
  const long count = static_cast<long>(rate * seconds);
  std::vector<Clock::time_point> planned(static_cast<std::size_t>(count));
  std::vector<double> took;
  took.reserve(planned.size());
  const auto start = Clock::now() + 10ms;
  for (long n = 0; n < count; ++n) {
    planned[static_cast<std::size_t>(n)] =
        start + std::chrono::nanoseconds(static_cast<long>(1e9 * static_cast<double>(n) / rate));
  }
  std::thread receiver([&] {
    while (static_cast<long>(took.size()) < count) {
      auto got = core.next(10s);
      if (!got) break;
      const auto at = Clock::now();
      if (got->first < 0 || got->first >= count) continue;
      took.push_back(std::chrono::duration<double, std::milli>(
                         at - planned[static_cast<std::size_t>(got->first)])
                         .count());
    }
  });
  for (long n = 0; n < count; ++n) {
    std::this_thread::sleep_until(planned[static_cast<std::size_t>(n)]);
    core.send(subject_of(n), n, payload_of(n));
  }
  receiver.join();
  if (static_cast<long>(took.size()) < count) {
    std::fprintf(stderr, "%ld of %ld requests were not answered\n",
                 count - static_cast<long>(took.size()), count);
    std::abort();
  }
  std::sort(took.begin(), took.end());
  const auto at = [&](double q) { return took[static_cast<std::size_t>(q * (took.size() - 1))]; };
  return {at(0.5), at(0.99), at(0.999)};
}

}  // namespace

// The context switches of the whole process so far, voluntary and not.
long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

int main(int argc, char** argv) {
  // "--phase creates" (or "peer-creates") runs only that closed loop for "--seconds" seconds and
  // prints its rate and the process's context switches per request, for a profiler to watch one
  // phase alone. The load generator's own switches are in both phases. "--phase paced" runs only
  // the probe's creates at 5,000/s and prints their latency.
  std::string phase;
  double phase_seconds = 10;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--phase" && i + 1 < argc) {
      phase = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      phase_seconds = std::atof(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  const bench::Options options = bench::parse_options(static_cast<int>(rest.size()), rest.data());
  const double seconds = options.smoke ? 0.3 : 2.0;
  const double paced_seconds = options.smoke ? 0.3 : 4.0;
  constexpr int kWindow = 256;
  constexpr int kJobs = 1000;  // creates cycle over this many jobs, each replacing the last
  constexpr double kPacedRate = 5000;

  tarnwick::testing::NatsServer server;
  auto built = tarnwick::runtime::Runtime::build(false);
  if (!built) return 1;
  tarnwick::runtime::Runtime& rt = **built;
  WiredProbe probe(server, rt);
  Core core(server.url(), false, "_BENCH_LOOP");
  Core asap(server.url(), true, "_BENCH_PACED");

  std::vector<std::string> creates;
  for (int job = 0; job < kJobs; ++job) creates.push_back(create_request(job));
  const std::string info = info_request();
  const auto payload_of_create = [&](long n) -> const std::string& { return creates[n % kJobs]; };
  const auto payload_of_info = [&](long) -> const std::string& { return info; };
  const auto creates_of = [&](const boost::uuids::uuid& id) {
    std::vector<std::string> subjects;
    for (int job = 0; job < kJobs; ++job) {
      subjects.push_back(tarnwick::probe::subject_base(id) + ".jobs.sensor" + std::to_string(job) +
                         ".create");
    }
    return subjects;
  };

  const std::string info_reply = first_reply(core, tarnwick::probe::subject_info(probe.id()), info);
  const std::vector<std::string> probe_creates = creates_of(probe.id());
  const std::string create_reply = first_reply(core, probe_creates[0], creates[0]);
  Responder responder(server.url(), create_reply, info_reply);
  const std::vector<std::string> peer_creates = creates_of(responder.id());
  const std::string probe_info = tarnwick::probe::subject_info(probe.id());
  const std::string peer_info = tarnwick::probe::subject_info(responder.id());

  if (!phase.empty()) {
    if (phase == "paced") {
      const auto subject_of = [&](long n) -> const std::string& {
        return probe_creates[n % kJobs];
      };
      // As in the full run: after the closed loops, with every job's instance there and the
      // commands queued behind them served.
      closed_loop(core, 1.0, kWindow, subject_of, payload_of_create);
      std::this_thread::sleep_for(1s);
      const Latency got = paced(asap, kPacedRate, phase_seconds, subject_of, payload_of_create);
      std::printf("paced creates at 5,000/s: p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms\n", got.p50,
                  got.p99, got.p999);
      std::fflush(stdout);
      std::_Exit(0);
    }
    if (phase != "creates" && phase != "peer-creates") {
      std::fprintf(stderr, "--phase is creates, peer-creates or paced\n");
      return 2;
    }
    const std::vector<std::string>& subjects = phase == "creates" ? probe_creates : peer_creates;
    const auto subject_of = [&subjects](long n) -> const std::string& {
      return subjects[n % kJobs];
    };
    const long switches_before = context_switches();
    const auto start = Clock::now();
    const double rate = closed_loop(core, phase_seconds, kWindow, subject_of, payload_of_create);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const long switches = context_switches() - switches_before;
    std::printf("%s: %.4g /s, %.2f context switches per request\n", phase.c_str(), rate,
                static_cast<double>(switches) / (rate * took));
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::printf("requests: %zu runtime threads, window %d, %d jobs created over and over\n",
              rt.thread_count(), kWindow, kJobs);
  std::vector<double> probe_create_rate, peer_create_rate, probe_info_rate, peer_info_rate;
  std::vector<double> p50, p99, p999, peer_p50, peer_p99, peer_p999;
  for (int round = 0; round < options.rounds; ++round) {
    const auto on = [](const std::vector<std::string>& subjects) {
      return [&subjects](long n) -> const std::string& { return subjects[n % kJobs]; };
    };
    const auto one = [](const std::string& subject) {
      return [&subject](long) -> const std::string& { return subject; };
    };
    probe_create_rate.push_back(
        closed_loop(core, seconds, kWindow, on(probe_creates), payload_of_create));
    peer_create_rate.push_back(
        closed_loop(core, seconds, kWindow, on(peer_creates), payload_of_create));
    probe_info_rate.push_back(
        closed_loop(core, seconds, kWindow, one(probe_info), payload_of_info));
    peer_info_rate.push_back(closed_loop(core, seconds, kWindow, one(peer_info), payload_of_info));
    const Latency mine =
        paced(asap, kPacedRate, paced_seconds, on(probe_creates), payload_of_create);
    const Latency theirs =
        paced(asap, kPacedRate, paced_seconds, on(peer_creates), payload_of_create);
    p50.push_back(mine.p50);
    p99.push_back(mine.p99);
    p999.push_back(mine.p999);
    peer_p50.push_back(theirs.p50);
    peer_p99.push_back(theirs.p99);
    peer_p999.push_back(theirs.p999);
  }
  const char* peer = "trivial nats.c responder";
  bench::print_row("create requests/s, closed loop", "/s", probe_create_rate, peer,
                   peer_create_rate);
  bench::print_row("information requests/s, closed loop", "/s", probe_info_rate, peer,
                   peer_info_rate);
  bench::print_row("creates at 5,000/s, reply p50", "ms", p50, peer, peer_p50);
  bench::print_row("creates at 5,000/s, reply p99", "ms", p99, peer, peer_p99);
  bench::print_row("creates at 5,000/s, reply p99.9", "ms", p999, peer, peer_p999);
  // Process end as the probe does it: modules stay loaded, nothing is torn down.
  std::_Exit(0);
}
