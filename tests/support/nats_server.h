#pragma once

// A real nats-server for tests, on a free loopback port, with its files in a temporary
// directory that is removed with it.
//
//   tarnwick::testing::NatsServer server({.jetstream = true});
//   config::NatsConfig nats;
//   nats.url = *config::parse_nats_url(server.url());
//   server.stop();   // and later, on the same port:
//   server.start();
//
// Certificates (for TLS) are made with OpenSSL when the server is built: a CA, a server
// certificate signed by it for 127.0.0.1 and localhost, and a second, unrelated CA.

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

// A user known to the server by its NKey.
struct NkeyUser {
  std::string seed;        // "SU..."
  std::string public_key;  // "U..."
};

// Makes a fresh user NKey pair.
NkeyUser make_nkey_user();

struct NatsServerOptions {
  bool jetstream = false;
  bool tls = false;  // the server then demands TLS of every client
  // user + password logins; empty user: no password login.
  std::string user;
  std::string password;
  // When not empty, the subjects the password user may publish to (all others are refused).
  std::vector<std::string> publish_allow;
  // NKey logins (public keys).
  std::vector<std::string> nkeys;
  // Operator mode: the server trusts a generated operator and knows one account; credentials
  // files for users of that account come from `write_user_creds`.
  bool operator_mode = false;
  std::optional<std::uint64_t> max_payload;
  // Streams created once the server is up: each listens to its subjects (wildcards allowed),
  // with file storage and the server's default window for de-duplicating message ids.
  struct Stream {
    std::string name;
    std::vector<std::string> subjects;
    int replicas = 1;
  };
  std::vector<Stream> streams;
  // The client port; 0: one the server picks itself on its first start (kept for restarts).
  std::uint16_t port = 0;
  // Membership of a cluster: its name, this node's route port and the route ports of the others.
  struct Cluster {
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::uint16_t> routes;
  };
  std::optional<Cluster> cluster;
  // Lame duck mode: how long the server takes to close its clients before it ends, and how long
  // it waits before it starts closing them (the server's defaults are minutes).
  std::optional<std::string> lame_duck_duration;
  std::optional<std::string> lame_duck_grace_period;
};

class NatsServer {
 public:
  // Starts the server and waits until it takes connections; throws when it does not.
  explicit NatsServer(NatsServerOptions options = {});
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  // Stops the server and removes the directory. A server whose test process dies without
  // getting here is stopped too: it goes with the process.
  ~NatsServer();

  // "nats://127.0.0.1:<port>" (or "tls://..." with TLS).
  std::string url() const;
  std::uint16_t port() const { return port_; }
  // Whether the server runs now.
  bool running() const { return pid_ > 0; }

  // Stops the server and waits until its process has ended.
  void stop();
  // Starts it again on the same port (streams kept, since the store stays in the directory).
  void start();
  // Puts the server into lame duck mode: it tells its clients so, then closes them one by one
  // over the next minutes.
  void lame_duck();
  // Stops it and starts it again on the same port with other logins, TLS or limits.
  void restart(NatsServerOptions options);
  // Freezes the server process (SIGSTOP): its sockets stay open but nothing answers; and lets it
  // run on (SIGCONT).
  void pause();
  void resume();
  // Whether the server has ended on its own (as it does at the end of lame duck mode).
  bool exited();
  // Creates the options' streams, retrying while the server cannot take them yet (a cluster
  // that has not elected its JetStream leader); throws after `limit`.
  void create_streams(std::chrono::seconds limit = std::chrono::seconds(0));

  // Files of the TLS set-up: the CA that signed the server certificate, and an unrelated one.
  std::filesystem::path ca_file() const;
  std::filesystem::path other_ca_file() const;

  // Operator mode: writes a credentials file (user JWT + seed) for a new user of the account.
  std::filesystem::path write_user_creds(const std::string& name) const;

  // The temporary directory (also a place for a test's own files).
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void write_config() const;
  void launch();
  void wait_ready(std::chrono::seconds limit);
  pid_t server_pid() const;
  void create_streams_once();

  NatsServerOptions options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::string name_;    // the server's name, unique to this instance
  pid_t pid_ = -1;      // the shell that keeps the server
  int keeper_fd_ = -1;  // the write end of its input: closing it stops the server
  // Operator mode: the keys and JWTs of the operator and the account.
  std::string operator_seed_;
  std::string operator_jwt_;
  std::string account_seed_;
  std::string account_public_;
  std::string account_jwt_;
};

// Three servers on loopback joined by routes into one cluster, each with JetStream, and the
// given streams created once the cluster can take them (at `replicas` each, 3 by default).
//
//   tarnwick::testing::NatsCluster cluster({{"JOBDATA", {"probe.x.jobs.data"}, 3}});
//   cluster.node(0).stop();   // the others carry on; cluster.node(0).start() brings it back
class NatsCluster {
 public:
  static constexpr std::size_t kSize = 3;
  explicit NatsCluster(std::vector<NatsServerOptions::Stream> streams);
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  NatsServer& node(std::size_t index) { return *nodes_.at(index); }
  std::string url(std::size_t index) const { return nodes_.at(index)->url(); }

 private:
  std::vector<std::unique_ptr<NatsServer>> nodes_;
};

// A loopback TCP port nobody listens on at the moment of the call.
std::uint16_t free_port();

}  // namespace tarnwick::testing
