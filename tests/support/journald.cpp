/*
 * Runs a private systemd-journald for a test and reads back, through journalctl, what was written
 * to it. start() makes a temporary directory and a fresh namespace name, launches the daemon under
 * a keeper shell and polls its socket until a datagram gets through. entries() runs journalctl on
 * that namespace and parses one JSON object per line; wait_for() repeats this until enough entries
 * show up. The namespace name ties the steps together: the socket path, the query and the journal
 * directories that stop() deletes are built from it.
 */
#include "support/journald.h"
#include "support/kept_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace tarnwick::testing {
namespace {

constexpr const char* kJournald = "/lib/systemd/systemd-journald";
constexpr const char* kJournalctl = "journalctl";

std::string machine_id() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  in >> id;
  return id;
}

// The pid separates test processes running at once and the counter separates calls within one:
// process 4242 gets tarnwick-test-4242-0, then tarnwick-test-4242-1.
std::string fresh_name() {
  static std::atomic<int> counter{0};
  return "tarnwick-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Whether an empty datagram reaches `path`.
bool socket_takes_entries(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte of sun_path must stay free for the terminating zero, which the zeroed struct
  // supplies.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Sending, rather than looking for the file, also shows that a process is bound to the socket.
  // Success for an empty datagram is 0, the number of bytes sent.
  const bool sent = ::sendto(fd, "", 0, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                             sizeof(address)) == 0;
  ::close(fd);
  return sent;
}

// Runs `args` with standard output in a pipe; what it wrote, or nothing when it failed.
std::expected<std::string, std::string> capture(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::unexpected(std::string("cannot run ") + args[0] + ": " + std::strerror(rc));
  }
  // Read to the end before waiting: a child with more output than the pipe holds would block on
  // its write and never exit. The end is seen only because the parent has closed its own write
  // end.
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(args[0] + " failed");
  }
  return text;
}

}  // namespace

std::expected<std::unique_ptr<Journald>, std::string> Journald::start() {
  if (geteuid() != 0) return std::unexpected("systemd-journald needs root to run without systemd");
  if (::access(kJournald, X_OK) != 0) {
    return std::unexpected(std::string("no ") + kJournald + " (the systemd package)");
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tarnwick-journald-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  }
  const std::filesystem::path dir = pattern;
  std::string name = fresh_name();

  const std::string log = (dir / "journald.log").string();
  auto child = spawn_kept("tarnwick-journald-keeper", {kJournald, name}, log);
  if (!child) return std::unexpected("cannot start systemd-journald: " + child.error());
  // From here on the object owns the shell and the directory, so both failing returns below clean
  // up through stop().
  std::unique_ptr<Journald> journald(
      new Journald(std::move(name), dir, child->pid, child->keeper_fd));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(journald->pid_, &status, WNOHANG) == journald->pid_) {
      // The shell has been reaped, so stop() must not wait for this pid again. The log is copied
      // into the message before the return destroys the object and, with it, the directory.
      journald->pid_ = -1;
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      return std::unexpected("systemd-journald ended at start: " + text.str());
    }
    if (socket_takes_entries(journald->socket_path())) return journald;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("systemd-journald did not open its socket");
}

Journald::~Journald() { stop(); }

void Journald::stop() {
  // Closing the pipe is what makes the shell kill the daemon, so it comes before the wait, which
  // would otherwise block for as long as the daemon ran. The directories go last, once the daemon
  // has ended.
  if (keeper_fd_ >= 0) {
    ::close(keeper_fd_);
    keeper_fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  std::error_code ignored;
  const std::string id = machine_id();
  if (!id.empty()) {
    std::filesystem::remove_all("/var/log/journal/" + id + "." + name_, ignored);
    std::filesystem::remove_all("/run/log/journal/" + id + "." + name_, ignored);
  }
  std::filesystem::remove_all("/run/systemd/journal." + name_, ignored);
  std::filesystem::remove_all(dir_, ignored);
}

std::string Journald::socket_path() const { return "/run/systemd/journal." + name_ + "/socket"; }

std::vector<nlohmann::json> Journald::entries(std::string_view match) const {
  const auto text = capture({kJournalctl, "--namespace=" + name_, "--output=json", "--all",
                             "--no-pager", "--quiet", std::string(match)});
  std::vector<nlohmann::json> out;
  // A failed journalctl run looks the same to the caller as no matches, so wait_for() simply tries
  // again.
  if (!text) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded()) out.push_back(std::move(entry));
  }
  return out;
}

// Queries at least once, even with a zero limit, and at the deadline returns whatever was found,
// so callers must check the size themselves.
std::vector<nlohmann::json> Journald::wait_for(std::string_view match, std::size_t count,
                                               std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto found = entries(match);
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tarnwick::testing
