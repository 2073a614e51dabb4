// The test server launcher itself: no server outlives the process that started it, and a port
// that something else holds is not taken for a server of ours.

#include "support/nats_server.h"
#include "support/eventually.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarnwick::testing {
namespace {

using tarnwick::testing::eventually;

// Alive and not a zombie (an orphan may wait as one until init reaps it).
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

TEST(NatsServer, GoesWithAProcessThatDiesWithoutStoppingIt) {
  int channel[2];
  // Close-on-exec: the server must not hold the child's end open.
  ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A test process that dies without running a destructor, as one that crashes does.
    close(channel[0]);
    std::string dir;
    try {
      dir = (new NatsServer())->dir().string();
    } catch (...) {
    }
    const ssize_t written = write(channel[1], dir.data(), dir.size());
    _exit(written == static_cast<ssize_t>(dir.size()) ? 0 : 1);
  }
  close(channel[1]);
  std::string dir;
  char buffer[512];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) dir.append(buffer, got);
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(dir.empty()) << "the child could not start a server";

  pid_t server = -1;
  std::ifstream(std::filesystem::path(dir) / "server.pid") >> server;
  ASSERT_GT(server, 0);
  const bool gone = eventually([&] { return !process_alive(server); });
  if (!gone) kill(server, SIGKILL);
  EXPECT_TRUE(gone) << "nats-server " << server << " outlived its test process";
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The keeper shells that are children of this process now.
int keeper_children() {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(text.substr(paren + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != getpid() || state == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)),
                           std::istreambuf_iterator<char>());
    if (args.find("tarnwick-nats-keeper") != std::string::npos) ++count;
  }
  return count;
}

TEST(NatsServer, AFailedSetUpLeavesNoServerBehind) {
  ASSERT_EQ(keeper_children(), 0);
  NatsServerOptions options;
  options.jetstream = true;
  options.streams = {{"NOT A VALID NAME", {"a.>"}}};
  EXPECT_THROW(NatsServer{options}, std::runtime_error);
  EXPECT_EQ(keeper_children(), 0);
}

// Something that is not our server, holding a port and greeting like a server does.
class Squatter {
 public:
  explicit Squatter(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // As a server does: the connections it leaves closing do not keep the port from the next.
    const int on = 1;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot hold the port");
    }
    timeval timeout{0, 100'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    thread_ = std::thread([this] {
      static constexpr std::string_view kGreeting = "INFO {\"server_name\":\"someone else\"}\r\n";
      while (!done_) {
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        (void)!write(client, kGreeting.data(), kGreeting.size());
        close(client);
      }
    });
  }
  ~Squatter() {
    done_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(NatsServer, StartFailsOnAPortSomethingElseHolds) {
  NatsServer server;
  server.stop();
  {
    Squatter squatter(server.port());
    EXPECT_THROW(server.start(), std::runtime_error);
    EXPECT_FALSE(server.running());
  }
  server.start();
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace tarnwick::testing
