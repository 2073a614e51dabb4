/*
 * Starts real nats-server processes for tests, alone or as a cluster, each with a temporary
 * directory for its config, log, keys and JetStream store. The constructor prepares certificates
 * and JWTs, writes the config, launches the server under a keeper shell and waits until it greets
 * under its own name; only then are streams created through the NATS client. pid_ and keeper_fd_
 * belong to the shell and are set and cleared together, so a positive pid_ means a child still to
 * be reaped. stop() keeps the directory, which lets restart() bring the server back on the same
 * port with its stored data.
 */
#include "support/nats_server.h"
#include "support/kept_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "nats_client/nkey.h"

namespace tarnwick::testing {

namespace {

constexpr const char* kServerBinary = "/usr/sbin/nats-server";

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-nats-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  return pattern;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The command goes through the shell, so callers wrap paths in single quotes; a path must not
// contain one itself.
void run_checked(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A self-signed CA (EC keys: quick to make) at <dir>/<name>.pem with its key.
void make_ca(const std::filesystem::path& dir, const std::string& name) {
  run_checked(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj '/CN=tarnwick test " +
      name + "' -keyout '" + (dir / (name + ".key")).string() + "' -out '" +
      (dir / (name + ".pem")).string() + "' 2>/dev/null");
}

void make_certificates(const std::filesystem::path& dir) {
  make_ca(dir, "ca");
  make_ca(dir, "other-ca");
  write_file(dir / "server.ext",
             "basicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  const std::string d = dir.string();
  run_checked(
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -subj '/CN=localhost' -keyout '" +
      d + "/server.key' -out '" + d + "/server.csr' 2>/dev/null");
  run_checked("openssl x509 -req -days 2 -in '" + d + "/server.csr' -CA '" + d +
              "/ca.pem' -CAkey '" + d + "/ca.key' -CAcreateserial -extfile '" + d +
              "/server.ext' -out '" + d + "/server.pem' 2>/dev/null");
}

// JSON escaping keeps a quote or backslash inside a value from ending the config string early.
std::string quote(const std::string& text) { return nlohmann::json(text).dump(); }

// Base64 with the URL alphabet and no padding, as JWTs write their parts.
std::string base64url(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    // Only the lowest `bits` bits are still to be written; older ones stay in the buffer until
    // they are shifted out, and the 0x3F mask hides them.
    buffer = (buffer << 8) | static_cast<std::uint8_t>(c);
    bits += 8;
    while (bits >= 6) {
      out += kAlphabet[(buffer >> (bits - 6)) & 0x3F];
      bits -= 6;
    }
  }
  // Pads the last 2 or 4 bits with zeros on the right. The single byte "M" (0x4D) gives index 19,
  // "T", in the loop, and the remaining bits 01 become 010000, index 16, so the result is "TQ".
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

nats_client::NkeyPair new_pair(config::KeyPairType type) {
  auto pair = nats_client::create_nkey(type);
  if (!pair) throw std::runtime_error(pair.error().display());
  return *pair;
}

// Signs with the Ed25519 key of an NKey seed of any type (the client library signs with user
// seeds only).
std::string ed25519_sign(const std::string& seed, const std::string& input) {
  auto raw = nats_client::base32_decode(seed);
  // The decoded seed is two prefix bytes, the 32-byte private key and a two-byte checksum, hence
  // 36 bytes and the offset of 2 below.
  if (!raw || raw->size() != 36) throw std::runtime_error("not an NKey seed");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw->data() + 2, 32);
  if (key == nullptr) throw std::runtime_error("cannot read an NKey seed");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // The chain stops at the first failure and leaves the result in `ok`, so that the context and
  // the key are freed once, on success and failure alike, before anything throws. No digest is
  // named because Ed25519 does its own hashing.
  const bool ok =
      md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(md, signature, &length, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot sign a JWT");
  return std::string(reinterpret_cast<const char*>(signature), length);
}

// A JWT of the server's decentralised logins: claims signed with the issuer's NKey seed.
std::string sign_jwt(nlohmann::json claims, const std::string& issuer_seed) {
  claims["iat"] = static_cast<std::int64_t>(std::time(nullptr));
  claims["jti"] = "";
  // The id is a hash of the claims themselves, so it is computed before jti gets its final value
  // and the claims are dumped a second time for the payload. iat has to be set by now, or the hash
  // would not cover it.
  const std::string unsigned_claims = claims.dump();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(unsigned_claims.data()), unsigned_claims.size(),
         digest);
  claims["jti"] = nats_client::base32_encode(std::span<const std::uint8_t>(digest, sizeof digest));
  const std::string signing_input =
      base64url(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." + base64url(claims.dump());
  // The signature covers the two encoded parts with the dot between them, exactly as sent, and not
  // the JSON behind them.
  const std::string sig = ed25519_sign(issuer_seed, signing_input);
  return signing_input + "." + base64url(sig);
}

// Whether the server greeting on `port` is the INFO line of the server named `name`. Anything
// else there (another test's server that took the port first) does not count as ours.
bool port_answers(std::uint16_t port, const std::string& name) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string line;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Without the timeout, a listener that accepts and says nothing would block recv() and keep
    // wait_ready() from reaching its deadline.
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[4096];
    // The greeting may arrive in pieces, so reading goes on until the line is complete. The size
    // bound ends the loop for a peer that never sends a line end.
    while (line.find("\r\n") == std::string::npos && line.size() < 64 * 1024) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      line.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  const auto end = line.find("\r\n");
  if (!line.starts_with("INFO ") || end == std::string::npos) return false;
  // Skips the five characters of "INFO " and leaves out the line end. The subtraction cannot wrap,
  // since a line that starts with "INFO " has its line end at position 5 or later.
  const auto info = nlohmann::json::parse(line.substr(5, end - 5), nullptr, false);
  return info.is_object() && info.value("server_name", std::string()) == name;
}

// The client port a server names in its ports file in `dir` ("nats://127.0.0.1:<port>"), or 0
// while there is none yet.
std::uint16_t port_from_ports_file(const std::filesystem::path& dir) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.path().extension() != ".ports") continue;
    std::ifstream in(entry.path());
    const auto ports = nlohmann::json::parse(in, nullptr, false);
    // A file caught half written fails to parse, gives a discarded value and is passed over like
    // one without client URLs. The caller then sees 0 and asks again on its next round.
    if (!ports.is_object() || !ports.contains("nats") || !ports["nats"].is_array()) continue;
    for (const auto& url : ports["nats"]) {
      if (!url.is_string()) continue;
      const std::string text = url.get<std::string>();
      const auto colon = text.rfind(':');
      if (colon == std::string::npos) continue;
      const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
      if (port > 0 && port <= 65535) return static_cast<std::uint16_t>(port);
    }
  }
  return 0;
}

// A name no other server started by any test process has.
std::string unique_server_name() {
  static std::atomic<unsigned> counter{0};
  return "tarnwick_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

}  // namespace

NkeyUser make_nkey_user() {
  const nats_client::NkeyPair pair = new_pair(config::KeyPairType::User);
  return NkeyUser{pair.seed, pair.public_key};
}

// Binding to port 0 makes the kernel pick a port, and getsockname() tells which. The socket is
// closed again before returning, so the port is not reserved: another process can take it before
// the caller's server binds it.
std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

NatsServer::NatsServer(NatsServerOptions options)
    : options_(std::move(options)), name_(unique_server_name()) {
  dir_ = make_temp_dir();
  // No destructor runs for a constructor that throws: what was made so far goes here.
  try {
    // Certificates and JWTs come before the config, which names the certificate files and contains
    // the JWTs.
    if (options_.tls) make_certificates(dir_);
    if (options_.operator_mode) {
      // Builds the chain of trust from the top: the operator signs its own JWT and the account's,
      // and write_user_creds() later signs users with the account's seed. The seeds stay in
      // memory; the config gets only the JWTs and the account's public key.
      const nats_client::NkeyPair op = new_pair(config::KeyPairType::Operator);
      const nats_client::NkeyPair account = new_pair(config::KeyPairType::Account);
      operator_seed_ = op.seed;
      account_seed_ = account.seed;
      account_public_ = account.public_key;
      operator_jwt_ = sign_jwt({{"iss", op.public_key},
                                {"sub", op.public_key},
                                {"name", "tarnwick-test-operator"},
                                {"nats", {{"type", "operator"}, {"version", 2}}}},
                               op.seed);
      nlohmann::json limits = {{"subs", -1},    {"data", -1},    {"payload", -1},
                               {"imports", -1}, {"exports", -1}, {"wildcards", true},
                               {"conn", -1},    {"leaf", -1}};
      account_jwt_ = sign_jwt({{"iss", op.public_key},
                               {"sub", account.public_key},
                               {"name", "tarnwick-test-account"},
                               {"nats", {{"limits", limits}, {"type", "account"}, {"version", 2}}}},
                              op.seed);
    }
    // Zero leaves the choice to the server: the first config asks for any port, start() learns the
    // real one from the ports file, and the second write pins it, so url() stays valid across
    // restarts.
    port_ = options_.port;
    write_config();
    start();
    // Later starts use the port the server took.
    write_config();
    // A cluster node alone has no JetStream leader yet: its launcher creates the streams.
    if (!options_.streams.empty() && !options_.cluster) create_streams();
  } catch (...) {
    // Ends a server that is still running before its directory is removed; when none was launched,
    // or wait_ready() has already reaped it, this does nothing.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

NatsServer::~NatsServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string NatsServer::url() const {
  return std::string(options_.tls ? "tls" : "nats") + "://127.0.0.1:" + std::to_string(port_);
}

std::filesystem::path NatsServer::ca_file() const { return dir_ / "ca.pem"; }
std::filesystem::path NatsServer::other_ca_file() const { return dir_ / "other-ca.pem"; }

// Rewrites the whole file from options_, port_ and the stored JWTs. Nothing tells a running server
// to reload it, so a change counts from the next launch.
void NatsServer::write_config() const {
  std::ostringstream conf;
  if (port_ == 0) {
    // The first start lets the server take a free port itself and name it in a ports file:
    // a port found free here could be taken by another test before the server binds it.
    conf << "listen: \"127.0.0.1:-1\"\n";
    conf << "ports_file_dir: " << quote(dir_.string()) << "\n";
  } else {
    conf << "listen: \"127.0.0.1:" << port_ << "\"\n";
  }
  conf << "server_name: " << name_ << "\n";
  conf << "pid_file: " << quote((dir_ / "server.pid").string()) << "\n";
  if (options_.max_payload) conf << "max_payload: " << *options_.max_payload << "\n";
  if (options_.cluster) {
    conf << "cluster {\n  name: " << quote(options_.cluster->name)
         << "\n  listen: \"127.0.0.1:" << options_.cluster->port << "\"\n  routes: [\n";
    for (const std::uint16_t route : options_.cluster->routes) {
      conf << "    \"nats-route://127.0.0.1:" << route << "\"\n";
    }
    conf << "  ]\n}\n";
  }
  if (options_.lame_duck_duration) {
    conf << "lame_duck_duration: " << quote(*options_.lame_duck_duration) << "\n";
  }
  if (options_.lame_duck_grace_period) {
    conf << "lame_duck_grace_period: " << quote(*options_.lame_duck_grace_period) << "\n";
  }
  if (options_.jetstream) {
    // The store lies in the server's own directory, which stop() leaves in place, so file-backed
    // streams survive a restart.
    conf << "jetstream {\n  store_dir: " << quote((dir_ / "jetstream").string())
         << "\n  max_memory_store: 64MB\n  max_file_store: 256MB\n}\n";
  }
  // The password user and the NKey users share one list, so the block is opened if either kind
  // exists. An empty publish_allow writes no permissions clause at all, rather than an empty allow
  // list.
  if (!options_.user.empty() || !options_.nkeys.empty()) {
    conf << "authorization {\n  users: [\n";
    if (!options_.user.empty()) {
      conf << "    {user: " << quote(options_.user) << ", password: " << quote(options_.password);
      if (!options_.publish_allow.empty()) {
        conf << ", permissions: {publish: {allow: [";
        for (std::size_t i = 0; i < options_.publish_allow.size(); ++i) {
          conf << (i > 0 ? ", " : "") << quote(options_.publish_allow[i]);
        }
        conf << "]}}";
      }
      conf << "}\n";
    }
    for (const std::string& key : options_.nkeys) conf << "    {nkey: " << quote(key) << "}\n";
    conf << "  ]\n}\n";
  }
  if (options_.tls) {
    conf << "tls {\n  cert_file: " << quote((dir_ / "server.pem").string())
         << "\n  key_file: " << quote((dir_ / "server.key").string()) << "\n  timeout: 5\n}\n";
  }
  if (options_.operator_mode) {
    conf << "operator: " << quote(operator_jwt_) << "\n";
    // The memory resolver knows just the accounts preloaded here, so the account's JWT must be in
    // the config for its users to be accepted.
    conf << "resolver: MEMORY\n";
    conf << "resolver_preload: {\n  " << account_public_ << ": " << quote(account_jwt_) << "\n}\n";
  }
  write_file(dir_ / "server.conf", conf.str());
}

void NatsServer::launch() {
  auto child =
      spawn_kept("tarnwick-nats-keeper", {kServerBinary, "-c", (dir_ / "server.conf").string()},
                 (dir_ / "server.log").string());
  if (!child) throw std::runtime_error("cannot start nats-server: " + child.error());
  // This is the shell's pid, good for waiting but not for signalling the server; server_pid()
  // finds that one. keeper_fd_ must stay open for as long as the server is to live.
  pid_ = child->pid;
  keeper_fd_ = child->keeper_fd;
}

void NatsServer::wait_ready(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Catches a server that gives up at once, for example over a bad config, without waiting out
    // the limit. Clearing both fields makes a later stop() a no-op, and the log goes into the
    // exception because the constructor's handler deletes the directory.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      close(keeper_fd_);
      keeper_fd_ = -1;
      std::ifstream in(dir_ / "server.log");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      throw std::runtime_error("nats-server ended at start:\n" + text);
    }
    // The ports file is consulted only until a port is known; later starts already have one. A
    // known port is not enough, as the server must also answer there under its own name.
    if (port_ == 0) port_ = port_from_ports_file(dir_);
    if (port_ != 0 && port_answers(port_, name_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  throw std::runtime_error("nats-server did not become ready");
}

void NatsServer::start() {
  if (pid_ > 0) return;
  launch();
  wait_ready(std::chrono::seconds(30));
}

// Signals go to the server itself, not to the shell that keeps it.
pid_t NatsServer::server_pid() const {
  // A pid file can outlast its server, so it is read only while the shell has not been reaped. A
  // file that is absent or still empty gives -1 too, and the callers then send no signal.
  if (pid_ <= 0) return -1;
  std::ifstream in(dir_ / "server.pid");
  pid_t server = -1;
  return in >> server && server > 0 ? server : -1;
}

void NatsServer::lame_duck() {
  // nats-server takes SIGUSR2 as the order to enter lame duck mode: it sheds its clients and then
  // exits by itself, which exited() can observe.
  if (const pid_t server = server_pid(); server > 0) kill(server, SIGUSR2);
}

void NatsServer::pause() {
  // The process freezes but its sockets stay open, so clients see a silent server and not a closed
  // connection.
  if (const pid_t server = server_pid(); server > 0) kill(server, SIGSTOP);
}

void NatsServer::resume() {
  if (const pid_t server = server_pid(); server > 0) kill(server, SIGCONT);
}

// Also true when no server was ever launched or it has already been reaped. Seeing the end here
// changes state: the shell is reaped and the fields cleared, so that start() will launch again and
// stop() has nothing to do.
bool NatsServer::exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  close(keeper_fd_);
  keeper_fd_ = -1;
  std::error_code ignored;
  std::filesystem::remove(dir_ / "server.pid", ignored);
  return true;
}

void NatsServer::restart(NatsServerOptions options) {
  stop();
  // Existing certificates are reused, so a client that loaded ca.pem earlier still accepts the
  // restarted server.
  if (options.tls && !std::filesystem::exists(dir_ / "server.pem")) make_certificates(dir_);
  // Operator mode is carried over whatever the caller passes, since its keys and JWTs are made
  // only in the constructor. The port is kept as well: options.port is not read here, and
  // write_config() uses port_. Streams named in the new options are not created.
  options.operator_mode = options_.operator_mode;
  options_ = std::move(options);
  write_config();
  start();
}

void NatsServer::stop() {
  if (pid_ <= 0) return;
  // A frozen server would take the kill only once it runs again.
  resume();
  // The keeper kills the server at the end of its input and ends once the server has.
  close(keeper_fd_);
  keeper_fd_ = -1;
  // Blocks until the shell has ended, which it does after the server, so on return the port and
  // the store are free for the next start.
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  std::error_code ignored;
  std::filesystem::remove(dir_ / "server.pid", ignored);
}

// Each call makes a new user key signed by the account. `name` is also the file name, so a second
// call with the same name replaces the first file.
std::filesystem::path NatsServer::write_user_creds(const std::string& name) const {
  if (!options_.operator_mode) throw std::logic_error("credentials files need operator mode");
  const nats_client::NkeyPair user = new_pair(config::KeyPairType::User);
  const std::string jwt = sign_jwt({{"iss", account_public_},
                                    {"sub", user.public_key},
                                    {"name", name},
                                    {"nats",
                                     {{"pub", nlohmann::json::object()},
                                      {"sub", nlohmann::json::object()},
                                      {"subs", -1},
                                      {"data", -1},
                                      {"payload", -1},
                                      {"type", "user"},
                                      {"version", 2}}}},
                                   account_seed_);
  const std::filesystem::path path = dir_ / (name + ".creds");
  write_file(path, "-----BEGIN NATS USER JWT-----\n" + jwt +
                       "\n------END NATS USER JWT------\n\n"
                       "************************* IMPORTANT *************************\n"
                       "NKEY Seed printed below can be used to sign and prove identity.\n"
                       "NKEYs are sensitive and should be treated as secrets.\n\n"
                       "-----BEGIN USER NKEY SEED-----\n" +
                       user.seed +
                       "\n------END USER NKEY SEED------\n\n"
                       "*************************************************************\n");
  return path;
}

// Retries because a fresh cluster refuses streams until it has elected a JetStream leader. There
// is at least one attempt, and the deadline is checked only after a failure, so a slow attempt can
// overrun the limit.
void NatsServer::create_streams(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      create_streams_once();
      return;
    } catch (const std::runtime_error&) {
      // Past the deadline the last attempt's own exception goes on to the caller, with the reason
      // it failed.
      if (std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void NatsServer::create_streams_once() {
  // Plain blocking client calls: this is test set-up on the test's own thread.
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url().c_str());
  if (!options_.user.empty()) {
    natsOptions_SetUserInfo(opts, options_.user.c_str(), options_.password.c_str());
  }
  if (options_.tls) {
    natsOptions_SetSecure(opts, true);
    natsOptions_LoadCATrustedCertificates(opts, ca_file().c_str());
  }
  natsConnection* nc = nullptr;
  natsStatus status = natsConnection_Connect(&nc, opts);
  // The options are not used after the connect, so they are released before the status check, on
  // both paths.
  natsOptions_Destroy(opts);
  if (status != NATS_OK) throw std::runtime_error("cannot connect to create streams");
  jsCtx* js = nullptr;
  status = natsConnection_JetStream(&js, nc, nullptr);
  for (const auto& stream : options_.streams) {
    // Checked at the top so that one test covers both a failed JetStream context and a failed
    // earlier stream. The loop ends without throwing, which lets the clean-up below run first.
    if (status != NATS_OK) break;
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = stream.name.c_str();
    // The config only points at these strings and at this array, so both have to stay alive and
    // unchanged until js_AddStream() returns.
    std::vector<const char*> subjects;
    for (const auto& subject : stream.subjects) subjects.push_back(subject.c_str());
    config.Subjects = subjects.data();
    config.SubjectsLen = static_cast<int>(subjects.size());
    config.Storage = js_FileStorage;
    config.Replicas = stream.replicas;
    jsStreamInfo* info = nullptr;
    status = js_AddStream(&info, js, &config, nullptr, nullptr);
    if (info != nullptr) jsStreamInfo_Destroy(info);
  }
  jsCtx_Destroy(js);
  natsConnection_Close(nc);
  natsConnection_Destroy(nc);
  if (status != NATS_OK) {
    throw std::runtime_error(std::string("cannot create a stream: ") + natsStatus_GetText(status));
  }
}

NatsCluster::NatsCluster(std::vector<NatsServerOptions::Stream> streams) {
  std::vector<std::uint16_t> client_ports;
  std::vector<std::uint16_t> route_ports;
  // All ports are picked before any node starts, because each node's config lists the route ports
  // of the others.
  for (std::size_t i = 0; i < kSize; ++i) {
    client_ports.push_back(free_port());
    route_ports.push_back(free_port());
  }
  static std::atomic<unsigned> counter{0};
  const std::string name =
      "tarnwick_cluster_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  for (std::size_t i = 0; i < kSize; ++i) {
    NatsServerOptions options;
    options.jetstream = true;
    options.port = client_ports[i];
    NatsServerOptions::Cluster cluster{name, route_ports[i], {}};
    for (std::size_t j = 0; j < kSize; ++j) {
      // A node is not given a route to itself: of three nodes, the one at index 1 gets the route
      // ports at 0 and 2.
      if (j != i) cluster.routes.push_back(route_ports[j]);
    }
    options.cluster = std::move(cluster);
    options.streams = streams;
    // Returns once this node greets, even while its peers are still down, so the nodes can be
    // started one after another. If a later one throws, those already in nodes_ are destroyed and
    // so stopped.
    nodes_.push_back(std::make_unique<NatsServer>(std::move(options)));
  }
  // Every node holds the stream list, but the constructor skips creation for cluster nodes, so it
  // is done once, through the first node, when all are up.
  nodes_.front()->create_streams(std::chrono::seconds(30));
}

}  // namespace tarnwick::testing
