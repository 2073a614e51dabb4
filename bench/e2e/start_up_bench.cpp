// Start-up: the real tarnwick binary started against a nats-server with JetStream that the
// benchmark runs, timed from just before the process is started to the first heartbeat that a
// plain nats.c subscriber receives on the heartbeat subject. Each round starts a fresh process
// and stops it with SIGTERM. Printed beside the peer measured in the same rounds: OpenSSL
// generating a 2048-bit RSA key (exponent 65537), as the probe does for its run key at start.
#include <nats/nats.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/e2e/figures.h"
#include "integration/start_up_process.h"
#include "support/nats_server.h"

namespace {

constexpr const char* kProbeId = "3d6f0b2e-8a41-4c97-b5e3-71c2a9d84f06";
constexpr const char* kBase = "probe.3d6f0b2e8a414c97b5e371c2a9d84f06";

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnwick_start_up_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Seconds to the first heartbeat of a freshly started probe, or a negative value if none came.
double start_to_heartbeat(const tarnwick::testing::NatsServer& server, natsSubscription* beats,
                          const TempDir& dir) {
  const double start = bench::now_seconds();
  tarnwick::RunningTarnwick probe(
      {"--id", kProbeId, "--momo-dir", (dir.path() / "modules").string(), "--nats-url",
       server.url(), "--heartbeat-interval", "1", "--enable-observability-endpoint", "false"},
      dir.path().string());
  natsMsg* beat = nullptr;
  const natsStatus got = natsSubscription_NextMsg(&beat, beats, 30'000);
  const double took = bench::now_seconds() - start;
  if (got == NATS_OK) natsMsg_Destroy(beat);
  probe.signal(SIGTERM);
  if (!probe.wait_exit(std::chrono::seconds(30))) std::fprintf(stderr, "the probe did not stop\n");
  if (got != NATS_OK) {
    std::fprintf(stderr, "no heartbeat within 30 s\n%s\n%s\n", probe.out().c_str(),
                 probe.err().c_str());
    return -1;
  }
  return took;
}

// Seconds OpenSSL takes to generate the probe's kind of key.
double openssl_key_generation() {
  const double start = bench::now_seconds();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
  const double took = bench::now_seconds() - start;
  if (key == nullptr) std::abort();
  EVP_PKEY_free(key);
  return took;
}

// Drops what an earlier process published after its first heartbeat.
void drain(natsConnection* connection, natsSubscription* beats) {
  natsConnection_Flush(connection);
  natsMsg* message = nullptr;
  while (natsSubscription_NextMsg(&message, beats, 50) == NATS_OK) natsMsg_Destroy(message);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options = bench::parse_options(argc, argv);
  tarnwick::testing::NatsServerOptions server_options;
  server_options.jetstream = true;
  server_options.streams = {{"JOBDATA", {std::string(kBase) + ".jobs.data"}}};
  tarnwick::testing::NatsServer server(server_options);
  natsConnection* connection = nullptr;
  natsSubscription* beats = nullptr;
  if (natsConnection_ConnectTo(&connection, server.url().c_str()) != NATS_OK ||
      natsConnection_SubscribeSync(&beats, connection,
                                   (std::string(kBase) + ".heartbeat").c_str()) != NATS_OK ||
      natsConnection_Flush(connection) != NATS_OK) {
    std::fprintf(stderr, "cannot subscribe to the heartbeat\n");
    return 1;
  }
  std::vector<double> probe_ms, openssl_ms;
  for (int round = 0; round < options.rounds; ++round) {
    TempDir dir;
    const double took = start_to_heartbeat(server, beats, dir);
    if (took < 0) return 1;
    probe_ms.push_back(took * 1000);
    openssl_ms.push_back(openssl_key_generation() * 1000);
    drain(connection, beats);
  }
  bench::print_row("start of the process to the first heartbeat", "ms", probe_ms,
                   "OpenSSL RSA-2048 key generation ms", openssl_ms);
  natsSubscription_Destroy(beats);
  natsConnection_Destroy(connection);
  return 0;
}
