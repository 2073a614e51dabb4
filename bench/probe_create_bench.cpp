// Creates over a real nats-server into the real probe task, with the core's side on nats.c.
//
//   probe_create_bench rate [rounds] [creates]   creates with 3 encrypted passwords per second,
//                                                 a window of 512 in flight, beside OpenSSL's
//                                                 private-key operations/s on 1 and on all cores
//                                                 (plain, and in its fastest form), and the ratio
//   probe_create_bench --smoke | --rounds N      the rate: one round of 500, or N of 20,000
//   probe_create_bench one <kind>                 one hostile create: its reply time, the longest
//                                                 time without a heartbeat and a modules request's
//                                                 wait meanwhile, and the process's peak memory
//
// Kinds: aliases2000 (protocol 4, one 256 KiB scalar and 2,000 aliases of it), aliases8000 (the
// same with 8,000 aliases, 348 KiB), encrypted80000 (protocol 4, 80,000 aliases of one encrypted
// value in 1 MiB), distinct2800 (protocol 5, 2,800 distinct encrypted values in 975 KiB).
#include <nats/nats.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nats_client/connect.h"
#include "next.pb.h"
#include "probe/probe.h"
#include "probe/subject.h"
#include "probe/subscription.h"
#include "protobuf_messages/codec.h"
#include "qmk_crypto/base64.h"
#include "qmk_crypto/testing.h"
#include "runtime/bounded_queue.h"
#include "runtime/run.h"
#include "runtime/runtime.h"
#include "support/nats_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string bytes_of(const google::protobuf::Message& message) {
  const std::vector<std::uint8_t> bytes = tarnwick::protobuf_messages::encode_to_vec(message);
  return std::string(bytes.begin(), bytes.end());
}

// CPU seconds of the whole process so far.
double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Reads the peak resident memory that Linux reports for this process. The figure never falls, so a
// second reading shows just what rose above the earlier peak.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmHWM:" is six characters long, so atol starts behind it and skips the blanks: "VmHWM:
    // 20480 kB" gives 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  // Without that line the result is -1, which the division by 1024 in the report turns into 0 MiB.
  return -1;
}

// The probe task with its client, subscriptions and a scheduler queue that a thread empties.
class Probe {
 public:
  // Any step that fails aborts the process. When the constructor returns, the task has been
  // spawned but may not answer yet; negotiate() waits for that.
  Probe(const tarnwick::testing::NatsServer& server, const tarnwick::qmk_crypto::PrivateKey& key)
      : id_(boost::uuids::random_generator()()) {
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
    auto [tx, rx] = tarnwick::runtime::bounded_queue<tarnwick::scheduler::SchedulerCommand>(1024);
    // The thread owns the receiving end and reads stop_ through this, so it has to be joined
    // before the object goes away.
    drain_ = std::thread([rx = std::move(rx), this]() mutable {
      while (!stop_) {
        if (auto command = rx.try_recv()) {
          ++commands_;
        } else {
          // Sleeping on an empty queue keeps this poller from using up a core, which would show in
          // the CPU time that rate() reports for the probe.
          std::this_thread::sleep_for(50us);
        }
      }
    });
    tarnwick::config::ProbeConfig config;
    config.id = id_;
    config.access_key = "key";
    config.name = "bench";
    // one() relies on this second: its 5 s wait for a first heartbeat, its closing pause of 1.1 s
    // and the "interval 1 s" in its report have to change along with it.
    config.heartbeat_interval = std::chrono::seconds(1);
    tarnwick::probe::ProbeParts parts{config,
                                      key,
                                      std::make_shared<const tarnwick::momo::MomoStore>(),
                                      client,
                                      std::move(tx),
                                      std::move(*info),
                                      std::move(*jobs),
                                      shutdown_,
                                      boost::uuids::random_generator()(),
                                      &tarnwick::runtime::real_clock()};
    auto built = tarnwick::runtime::Runtime::build(false, std::thread::hardware_concurrency());
    if (!built) std::abort();
    runtime_ = std::move(*built);
    task_.emplace(runtime_->spawn(tarnwick::probe::Probe::run(std::move(parts))));
  }
  // The order matters: the task is cancelled and waited for while the drain thread still empties
  // the queue, so a command sent during shutdown still finds a reader. Then the drain thread is
  // stopped and joined.
  ~Probe() {
    shutdown_.cancel();
    while (!task_->is_finished()) std::this_thread::sleep_for(1ms);
    stop_ = true;
    drain_.join();
  }
  const boost::uuids::uuid& id() const { return id_; }

 private:
  boost::uuids::uuid id_;
  tarnwick::runtime::CancellationToken shutdown_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> commands_{0};
  std::thread drain_;
  std::unique_ptr<tarnwick::runtime::Runtime> runtime_;
  // Declared after runtime_, so the handle is destroyed before the runtime that its task ran on.
  std::optional<tarnwick::runtime::TaskHandle<void>> task_;
};

// The core's side: requests out with replies to one wildcard inbox.
class Core {
 public:
  // The wildcard catches each reply subject used below, such as _BENCH.info and _BENCH.modules, so
  // one subscription serves all requests and next() returns the subject to tell them apart.
  explicit Core(const std::string& url) {
    if (natsConnection_ConnectTo(&connection_, url.c_str()) != NATS_OK) std::abort();
    if (natsConnection_SubscribeSync(&replies_, connection_, "_BENCH.>") != NATS_OK) std::abort();
    // -1 lifts the limits on waiting messages and bytes. With a limit, the client would drop
    // replies while the bench is busy sending, and rate() would wait for an answer that is gone.
    natsSubscription_SetPendingLimits(replies_, -1, -1);
    // Waits for a round trip to the server, so the subscription is in place there before the first
    // request can be answered.
    natsConnection_Flush(connection_);
  }
  ~Core() {
    natsSubscription_Destroy(replies_);
    natsConnection_Destroy(connection_);
  }
  // Publishes without waiting for the reply, which is what lets rate() keep many creates in
  // flight. The payload may contain zero bytes, as its length is passed along.
  void send(const std::string& subject, const std::string& reply, const std::string& payload) {
    if (natsConnection_PublishRequest(connection_, subject.c_str(), reply.c_str(), payload.data(),
                                      static_cast<int>(payload.size())) != NATS_OK) {
      std::abort();
    }
  }
  void flush() { natsConnection_Flush(connection_); }
  // The next reply: its subject and payload, or nothing within `limit`.
  std::optional<std::pair<std::string, std::string>> next(std::chrono::milliseconds limit) {
    natsMsg* message = nullptr;
    // A timeout and any other failure look the same to the caller: no reply.
    if (natsSubscription_NextMsg(&message, replies_, limit.count()) != NATS_OK) return std::nullopt;
    // Subject and data point into the message, so both are copied out before it is destroyed.
    std::pair<std::string, std::string> got{
        natsMsg_GetSubject(message),
        std::string(natsMsg_GetData(message),
                    static_cast<std::size_t>(natsMsg_GetDataLength(message)))};
    natsMsg_Destroy(message);
    return got;
  }
  // Lets one() add a subscription of its own. The caller has to destroy that one while this Core
  // still exists.
  natsConnection* connection() { return connection_; }

 private:
  natsConnection* connection_ = nullptr;
  natsSubscription* replies_ = nullptr;
};

std::string info_request(std::uint32_t version) {
  autogen::next::ProbeInfoRequest request;
  request.set_session_protocol_version(version);
  return bytes_of(request);
}

// Repeats the info request until something arrives on the inbox, and so also waits for the probe
// to come up. The version has to fit the create message sent afterwards: 5 for
// create_with_passwords, 4 for create_with_yaml. With nothing arriving, it gives up after 200
// waits of 100 ms, about 20 s.
void negotiate(Core& core, const boost::uuids::uuid& id, std::uint32_t version) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    core.send(tarnwick::probe::subject_info(id), "_BENCH.info", info_request(version));
    core.flush();
    if (core.next(100ms)) return;
  }
  std::fprintf(stderr, "the probe never answered\n");
  std::abort();
}

std::string create_with_passwords(const tarnwick::qmk_crypto::PrivateKey& key, std::size_t count) {
  autogen::next::CreateJobRequestV5 request;
  (*request.mutable_data()->mutable_settings())["host"] = "a";
  (*request.mutable_data()->mutable_settings())["sensorkind"] = "quenmark.ping.ping";
  // Each password has its own text and its own encryption, so no two values are equal: a count of
  // 3 gives password0 to password2 with "secret number 0" to "secret number 2".
  for (std::size_t i = 0; i < count; ++i) {
    (*request.mutable_data()->mutable_passwords())["password" + std::to_string(i)] =
        tarnwick::qmk_crypto::testing::encrypt_rsa(key, "secret number " + std::to_string(i));
  }
  request.mutable_interval()->set_seconds(60);
  return bytes_of(request);
}

std::string create_with_yaml(const std::string& yaml) {
  autogen::next::CreateJobRequest request;
  request.add_sources()->set_config(yaml);
  // Calling the mutable accessor is what selects this trigger; the message inside stays empty.
  request.mutable_singleshot();
  return bytes_of(request);
}

// Builds a small text that stands for a large one. With key "passwords" and count 2, the last line
// reads: passwords: {p0: *v, p1: *v}. The scalar goes between single quotes, so it must not
// contain one itself.
std::string alias_yaml(const std::string& key, const std::string& scalar, std::size_t count) {
  std::string yaml = "settings: {host: a}\nbase: &v '" + scalar + "'\n" + key + ": {";
  for (std::size_t i = 0; i < count; ++i) {
    yaml += (i == 0 ? "p" : ", p") + std::to_string(i) + ": *v";
  }
  return yaml + "}\n";
}

// OpenSSL's private-key operations per second with `threads` threads. Plain: the one key shared
// and a context made per operation. Best: each thread on its own copy of the key (a blinding
// state of its own rather than the one every other thread shares under a lock) with one context.
enum class Form { Plain, Best };
// `cores` gets the processor time used per second: on a loaded machine, what was had.
double openssl_rate(const tarnwick::qmk_crypto::PrivateKey& key, unsigned threads, Form form,
                    double* cores = nullptr) {
  const std::string text = tarnwick::qmk_crypto::testing::encrypt_rsa(key, "secret number 1");
  const std::vector<std::uint8_t> cipher = *tarnwick::qmk_crypto::base64_decode(text);
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    // The workers use the locals of this function by reference, which holds because they are
    // joined before it returns.
    workers.emplace_back([&] {
      // Room for the result of an RSA key of up to 4096 bits.
      std::uint8_t out[512];
      auto make = [&](EVP_PKEY* pkey) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        return ctx;
      };
      EVP_PKEY* copy = form == Form::Best ? EVP_PKEY_dup(key.get()) : nullptr;
      EVP_PKEY_CTX* kept = form == Form::Best ? make(copy) : nullptr;
      while (!stop) {
        EVP_PKEY_CTX* ctx = kept != nullptr ? kept : make(key.get());
        // The call reads the buffer's size from this variable and writes the plaintext's length
        // back, so it is set anew for each operation.
        std::size_t size = sizeof(out);
        if (EVP_PKEY_decrypt(ctx, out, &size, cipher.data(), cipher.size()) <= 0) std::abort();
        // A context made for this one operation is freed here; the kept one lives until the loop
        // ends.
        if (ctx != kept) EVP_PKEY_CTX_free(ctx);
        ++done;
      }
      // In the plain form both pointers are null, which these two functions accept.
      EVP_PKEY_CTX_free(kept);
      EVP_PKEY_free(copy);
    });
  }
  const auto start = Clock::now();
  const double cpu_start = process_cpu();
  std::this_thread::sleep_for(1s);
  stop = true;
  // The clock is read again after the joins, so operations that were still running at the stop are
  // counted together with the time they took.
  for (auto& worker : workers) worker.join();
  // CPU time over elapsed time: 7.6 CPU seconds within 1.0 s means 7.6 cores were had.
  if (cores != nullptr) *cores = (process_cpu() - cpu_start) / seconds_since(start);
  return static_cast<double>(done) / seconds_since(start);
}

// Takes the values by copy because it sorts them: rate() later pairs its vectors by round, and
// sorting the originals would mix the rounds. It needs at least one value. With an even number the
// median is the upper of the two middle ones, such as the third of four.
void print_stats(const char* what, std::vector<double> values, int decimals = 0) {
  std::sort(values.begin(), values.end());
  std::printf("%-52s min %10.*f  median %10.*f  max %10.*f\n", what, decimals, values.front(),
              decimals, values[values.size() / 2], decimals, values.back());
}

int rate(int rounds, int creates) {
  const tarnwick::qmk_crypto::PrivateKey key = tarnwick::qmk_crypto::generate_key_pair();
  tarnwick::testing::NatsServer server;
  // Declared after the server and before the core, so on return the core disconnects first and the
  // probe shuts down while its server still runs.
  Probe probe(server, key);
  Core core(server.url());
  negotiate(core, probe.id(), 5);
  const std::string payload = create_with_passwords(key, 3);
  const std::string subject = tarnwick::probe::subject_base(probe.id()) + ".jobs.sensor1.create";
  constexpr int kWindow = 512;
  std::vector<double> probe_rates, one_core, all_plain, all_best, probe_cores, best_cores;
  const unsigned cores = std::thread::hardware_concurrency();
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    const double cpu_start = process_cpu();
    int sent = 0, answered = 0;
    while (answered < creates) {
      // Fills the window, after which each reply makes room for one more create. With 500 creates,
      // fewer than the window, all go out before the first reply is read.
      while (sent < creates && sent - answered < kWindow) {
        core.send(subject, "_BENCH.c", payload);
        ++sent;
      }
      // Replies are counted, not matched to their requests: the creates are identical and share
      // one reply subject.
      if (!core.next(10s)) {
        std::fprintf(stderr, "a create was not answered\n");
        return 1;
      }
      ++answered;
    }
    probe_rates.push_back(creates / seconds_since(start));
    probe_cores.push_back((process_cpu() - cpu_start) / seconds_since(start));
    // By now each create of the round has its reply, so OpenSSL is not measured against creates
    // still in flight.
    one_core.push_back(openssl_rate(key, 1, Form::Best));
    all_plain.push_back(openssl_rate(key, cores, Form::Plain));
    double had = 0;
    all_best.push_back(openssl_rate(key, cores, Form::Best, &had));
    best_cores.push_back(had);
  }
  print_stats("probe: creates with 3 passwords /s", probe_rates);
  print_stats("probe: private-key operations /s", [&] {
    std::vector<double> ops;
    for (const double rate : probe_rates) ops.push_back(3 * rate);
    return ops;
  }());
  print_stats("OpenSSL private-key operations /s, 1 core", one_core);
  print_stats("OpenSSL, all cores, shared key, context per op", all_plain);
  print_stats("OpenSSL, all cores, key copy + context per thread", all_best);
  std::vector<double> ratio, ratio_plain;
  for (int round = 0; round < rounds; ++round) {
    // One create takes three private-key operations: 5,000 creates/s against 20,000 operations/s
    // gives 3 * 5,000 / 20,000 = 0.75.
    ratio.push_back(3 * probe_rates[round] / all_best[round]);
    ratio_plain.push_back(3 * probe_rates[round] / all_plain[round]);
  }
  print_stats("ratio: probe's operations / OpenSSL best, all cores", ratio, 2);
  print_stats("ratio: probe's operations / OpenSSL plain, all cores", ratio_plain, 2);
  // The bench's own core side and nats-server's share are in the probe's figure too (the
  // server is another process: not counted).
  print_stats("cores used: probe (with the core side's thread)", probe_cores, 2);
  print_stats("cores used: OpenSSL best, all cores", best_cores, 2);
  std::printf("(%u cores; each round's ratio is taken against the peer measured right after it)\n",
              cores);
  return 0;
}

int one(const std::string& kind) {
  const tarnwick::qmk_crypto::PrivateKey key = tarnwick::qmk_crypto::generate_key_pair();
  tarnwick::testing::NatsServer server;
  Probe probe(server, key);
  Core core(server.url());
  std::uint32_t version = 4;
  std::string payload;
  const std::string encrypted = tarnwick::qmk_crypto::testing::encrypt_rsa(key, "secret");
  if (kind == "aliases2000") {
    // If each alias were expanded into a copy, 2,000 times 256 KiB would come to 500 MiB; with
    // 8,000 aliases it would be 2,000 MiB.
    payload = create_with_yaml(alias_yaml("persistent", std::string(256 * 1024, 'x'), 2000));
  } else if (kind == "aliases8000") {
    payload = create_with_yaml(alias_yaml("persistent", std::string(256 * 1024, 'x'), 8000));
  } else if (kind == "encrypted80000") {
    payload = create_with_yaml(alias_yaml("passwords", encrypted, 80000));
  } else if (kind == "distinct2800") {
    version = 5;
    payload = create_with_passwords(key, 2800);
  } else {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    return 2;
  }
  negotiate(core, probe.id(), version);
  // Heartbeats get their own subscription, so the listener thread can time them while this thread
  // waits for the replies.
  natsSubscription* beats = nullptr;
  natsConnection_SubscribeSync(&beats, core.connection(),
                               tarnwick::probe::subject_heartbeat(probe.id()).c_str());
  natsConnection_Flush(core.connection());
  natsMsg* beat = nullptr;
  // Measuring starts from a heartbeat that was seen, so the probe's start-up does not count as a
  // gap.
  if (natsSubscription_NextMsg(&beat, beats, 5000) != NATS_OK) std::abort();
  natsMsg_Destroy(beat);
  std::atomic<bool> done{false};
  // Not atomic: the listener alone writes it, and it is read after the join.
  double widest = 0;
  std::thread listener([&] {
    auto last = Clock::now();
    while (!done) {
      natsMsg* message = nullptr;
      // The short timeout lets the loop notice done even when no heartbeat comes.
      if (natsSubscription_NextMsg(&message, beats, 100) == NATS_OK) {
        natsMsg_Destroy(message);
        widest = std::max(widest, seconds_since(last));
        last = Clock::now();
      }
    }
    // Counts the gap still open at the end, so a stall that no later heartbeat closed is not lost.
    widest = std::max(widest, seconds_since(last));
  });

  // Read after the payload was built, so the bench's own copy of it is already in the first
  // figure.
  const long rss_before = peak_rss_kib();
  const auto start = Clock::now();
  core.send(tarnwick::probe::subject_base(probe.id()) + ".jobs.sensor1.create", "_BENCH.create",
            payload);
  // Sent right behind the create and timed from the same start, so its wait shows how far the
  // create holds up other requests.
  core.send(tarnwick::probe::subject_info_modules(probe.id()), "_BENCH.modules", "");
  core.flush();
  double create_took = -1, modules_took = -1;
  std::string answer;
  // -1 marks a reply that has not come. They may arrive in either order; after 60 s without one
  // the loop ends, and the missing time is printed as -1.000.
  while (create_took < 0 || modules_took < 0) {
    auto got = core.next(60s);
    if (!got) break;
    if (got->first == "_BENCH.create") {
      create_took = seconds_since(start);
      auto response =
          tarnwick::protobuf_messages::decode<autogen::next::CreateJobResponse>(got->second);
      answer = !response ? "undecodable" : response->has_ok() ? "ok" : response->error().message();
    } else if (got->first == "_BENCH.modules") {
      modules_took = seconds_since(start);
    }
  }
  // Slightly longer than the heartbeat interval, so a heartbeat held up by the create can still
  // arrive and be measured.
  std::this_thread::sleep_for(1100ms);
  done = true;
  // The listener has to end before its result is printed and before the subscription it reads from
  // is destroyed.
  listener.join();
  std::printf(
      "%s: %zu bytes, reply \"%s\" after %.3f s, modules after %.3f s, longest without "
      "heartbeat %.2f s (interval 1 s), peak RSS %ld MiB -> %ld MiB\n",
      kind.c_str(), payload.size(), answer.c_str(), create_took, modules_took, widest,
      rss_before / 1024, peak_rss_kib() / 1024);
  natsSubscription_Destroy(beats);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "rate";
  // The end-to-end benchmarks' common options: one short round, or N rounds of the rate.
  if (mode == "--smoke") return rate(1, 500);
  // atoi gives 0 for text that is no number, which max turns into one round.
  if (mode == "--rounds" && argc > 2) return rate(std::max(1, std::atoi(argv[2])), 20000);
  if (mode == "rate") {
    return rate(argc > 2 ? std::atoi(argv[2]) : 5, argc > 3 ? std::atoi(argv[3]) : 20000);
  }
  if (mode == "one" && argc > 2) return one(argv[2]);
  std::fprintf(stderr,
               "usage: probe_create_bench rate [rounds] [creates] | one <kind> | --smoke | "
               "--rounds N\n");
  return 2;
}
