// The real binary against a real nats-server: once started, the probe task serves requests and
// publishes its heartbeat on the one connection, the monitoring endpoint answers over HTTP, and
// a termination signal still ends it in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "probe/core_peer.h"
#include "protobuf_messages/next.h"
#include "support/nats_server.h"
#include "tarnwick/start_up_process.h"
#include "test_modules/paths.h"

namespace {

using probe::testing::CorePeer;
using tarnwick_test::RunningTarnwick;
using testing::HasSubstr;

constexpr const char* kProbeId = "5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34";
constexpr const char* kBase = "probe.5f3c9a127b4e4d219c6a0e8b7d2f1a34";

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnwick_start_up_nats_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ProbeInfoRequest { session_protocol_version: 4 }, as the core encodes it.
const std::string kInfoRequest("\x08\x04", 2);

// One HTTP/1.1 GET on the loopback port; the whole answer, or nothing while nobody listens.
std::optional<std::string> http_get(std::uint16_t port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(40)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Sends information requests for session protocol 4 until the probe answers one: from then on
// it is subscribed and takes job requests.
bool negotiated(CorePeer& core, natsSubscription* inbox, const std::string& reply_to) {
  return eventually([&] {
    core.send(std::string(kBase) + ".info", reply_to, {}, kInfoRequest);
    return CorePeer::next(inbox, std::chrono::seconds(1)).has_value();
  });
}

TEST(StartUpNats, TheStartedProbeServesTheCoreAndStopsOnASignal) {
  tarnwick::testing::NatsServerOptions options;
  options.jetstream = true;
  options.streams = {{"JOBDATA", {std::string(kBase) + ".jobs.data"}}};
  tarnwick::testing::NatsServer server(options);
  TempDir dir;
  const std::uint16_t http_port = tarnwick::testing::free_port();
  CorePeer core(server.url());
  natsSubscription* heartbeat = core.subscribe(std::string(kBase) + ".heartbeat");
  natsSubscription* inbox = core.subscribe("_INBOX.core.*");

  RunningTarnwick probe(
      {"--id", kProbeId, "--momo-dir", (dir.path() / "modules").string(), "--nats-url",
       server.url(), "--heartbeat-interval", "1", "--enable-observability-endpoint", "true",
       "--observability-port", std::to_string(http_port)},
      dir.path().string());

  // The heartbeat comes once the connection is up.
  const auto beat = CorePeer::next(heartbeat, std::chrono::seconds(40));
  ASSERT_TRUE(beat.has_value()) << probe.out() << probe.err();

  // The information subjects are subscribed before the probe task starts; the first request
  // that reaches them is answered with the probe's ID.
  std::optional<probe::testing::Received> reply;
  ASSERT_TRUE(eventually([&] {
    core.send(std::string(kBase) + ".info", "_INBOX.core.1", {}, kInfoRequest);
    reply = CorePeer::next(inbox, std::chrono::seconds(1));
    return reply.has_value();
  })) << probe.out();
  EXPECT_THAT(reply->payload, HasSubstr(kProbeId));

  // The endpoint serves the metrics of every part.
  std::optional<std::string> metrics;
  ASSERT_TRUE(eventually([&] {
    metrics = http_get(http_port, "/v1/metrics");
    return metrics.has_value();
  }));
  EXPECT_THAT(*metrics, testing::StartsWith("HTTP/1.1 200"));
  for (const char* part : {"\"scheduler\"", "\"momos\"", "\"process\""}) {
    EXPECT_THAT(*metrics, HasSubstr(part)) << *metrics;
  }

  probe.signal(SIGTERM);
  const auto status = probe.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << probe.err();
  const std::string out = probe.out();
  EXPECT_THAT(out, HasSubstr("Received termination signal, shutting down tarnwick v3.6.1"));
  EXPECT_THAT(out, HasSubstr("Shutting down remaining momo operations: "));
}

// A one-off job of a real module, created by the core over NATS: the module's result goes
// through the plug-in callback and the arbitrator to the job-data publisher, which stores it in
// the stream.
TEST(StartUpNats, AJobCreatedOverNatsPublishesItsResult) {
  tarnwick::testing::NatsServerOptions options;
  options.jetstream = true;
  options.streams = {{"JOBDATA", {std::string(kBase) + ".jobs.data"}}};
  tarnwick::testing::NatsServer server(options);
  TempDir dir;
  CorePeer core(server.url());
  natsSubscription* heartbeat = core.subscribe(std::string(kBase) + ".heartbeat");
  natsSubscription* inbox = core.subscribe("_INBOX.core.*");
  natsSubscription* job_data = core.subscribe(std::string(kBase) + ".jobs.data");

  RunningTarnwick probe(
      {"--id", kProbeId, "--momo-dir", TEST_MODULES_FAST_DIR, "--nats-url", server.url(),
       "--heartbeat-interval", "1", "--enable-observability-endpoint", "false"},
      dir.path().string());
  ASSERT_TRUE(CorePeer::next(heartbeat, std::chrono::seconds(40)).has_value()) << probe.out();
  ASSERT_TRUE(negotiated(core, inbox, "_INBOX.core.1")) << probe.out();

  autogen::next::CreateJobRequest request;
  auto* source = request.add_sources();
  source->set_type("sensor");
  source->set_id("first");
  source->set_config("settings:\n  sensorkind: test.fast.basic\n  host: 127.0.0.1\n");
  request.mutable_singleshot();
  core.send(std::string(kBase) + ".jobs.sensor7.create", "_INBOX.core.2", {},
            request.SerializeAsString());
  const auto created = CorePeer::next(inbox, std::chrono::seconds(40));
  ASSERT_TRUE(created.has_value()) << probe.out();
  EXPECT_EQ(created->subject, "_INBOX.core.2");

  const auto published = CorePeer::next(job_data, std::chrono::seconds(40));
  ASSERT_TRUE(published.has_value()) << probe.out();
  autogen::next::PackedMessages packed;
  ASSERT_TRUE(packed.ParseFromString(published->payload));
  ASSERT_GE(packed.elements_size(), 1);
  EXPECT_EQ(packed.elements(0).job_id(), 7);
  autogen::next::JobDataMessage data;
  ASSERT_TRUE(data.ParseFromString(packed.elements(0).payload()));
  EXPECT_TRUE(data.has_sensor_result());

  probe.signal(SIGTERM);
  EXPECT_EQ(probe.wait_exit(), 0) << probe.err();
}

// A check's result takes the other road: the fastlane publisher, with a plain publication on the
// fastlane subject.
TEST(StartUpNats, ACheckCreatedOverNatsPublishesOnTheFastlane) {
  tarnwick::testing::NatsServer server;
  TempDir dir;
  CorePeer core(server.url());
  natsSubscription* inbox = core.subscribe("_INBOX.core.*");
  natsSubscription* fastlane = core.subscribe(std::string(kBase) + ".fastlane");
  RunningTarnwick probe({"--id", kProbeId, "--momo-dir", TEST_MODULES_BASIC_DIR, "--nats-url",
                         server.url(), "--enable-observability-endpoint", "false"},
                        dir.path().string());
  ASSERT_TRUE(negotiated(core, inbox, "_INBOX.core.1")) << probe.out();

  autogen::next::CreateJobRequest request;
  auto* source = request.add_sources();
  source->set_type("check");
  source->set_config("settings:\n  checkkind: test.alpha.connect\n  host: 127.0.0.1\n");
  core.send(std::string(kBase) + ".jobs.check3.create", "_INBOX.core.2", {},
            request.SerializeAsString());
  ASSERT_TRUE(CorePeer::next(inbox, std::chrono::seconds(40)).has_value()) << probe.out();

  const auto published = CorePeer::next(fastlane, std::chrono::seconds(40));
  ASSERT_TRUE(published.has_value()) << probe.out();
  autogen::next::PackedMessages packed;
  ASSERT_TRUE(packed.ParseFromString(published->payload));
  ASSERT_GE(packed.elements_size(), 1);
  EXPECT_EQ(packed.elements(0).job_id(), 3);
  autogen::next::JobDataMessage data;
  ASSERT_TRUE(data.ParseFromString(packed.elements(0).payload()));
  EXPECT_TRUE(data.has_check_result());

  probe.signal(SIGTERM);
  EXPECT_EQ(probe.wait_exit(), 0) << probe.err();
}

// Scans that hang for good leave zombie instances behind; at 19 the probe runs on, the 20th ends
// the process at once with status 5 and the reason in the log, without the stopping phase.
TEST(StartUpNats, TwentyHangingScansEndTheProcessWithStatusFive) {
  tarnwick::testing::NatsServer server;
  TempDir dir;
  const std::uint16_t http_port = tarnwick::testing::free_port();
  CorePeer core(server.url());
  natsSubscription* inbox = core.subscribe("_INBOX.core.*");
  RunningTarnwick probe({"--id", kProbeId, "--momo-dir", TEST_MODULES_BASIC_DIR, "--momo-timeout",
                         "1", "--nats-url", server.url(), "--enable-observability-endpoint", "true",
                         "--observability-port", std::to_string(http_port)},
                        dir.path().string());
  ASSERT_TRUE(negotiated(core, inbox, "_INBOX.core.0")) << probe.out();

  auto hang = [&](int job) {
    autogen::next::CreateJobRequest request;
    auto* source = request.add_sources();
    source->set_type("sensor");
    source->set_config(
        "settings:\n  sensorkind: test.alpha.basic\n  host: 127.0.0.1\n  scan.hang: forever\n");
    request.mutable_singleshot();
    core.send(std::string(kBase) + ".jobs.sensor" + std::to_string(job) + ".create",
              "_INBOX.core.job", {}, request.SerializeAsString());
    ASSERT_TRUE(CorePeer::next(inbox, std::chrono::seconds(40)).has_value()) << probe.out();
  };
  for (int job = 1; job <= 19; ++job) hang(job);
  std::optional<std::string> metrics;
  ASSERT_TRUE(eventually([&] {
    metrics = http_get(http_port, "/v1/metrics");
    return metrics && metrics->find("\"zombie_count\":19") != std::string::npos;
  })) << metrics.value_or("")
      << probe.out();
  EXPECT_EQ(probe.wait_exit(std::chrono::seconds(1)), std::nullopt);

  hang(20);
  const auto status = probe.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 5) << probe.err();
  const std::string out = probe.out();
  EXPECT_THAT(out, HasSubstr("ERROR ThreadId("));
  EXPECT_THAT(out, HasSubstr(" tarnwick: Hanging sensor threads limit reached; exiting probe "
                             "process"));
  EXPECT_THAT(out, testing::Not(HasSubstr("Shutting down remaining momo operations")));
}

// A plug-in call that never returns cannot keep the process alive after a termination signal:
// the stopping phase waits for it only until the time limit makes its instance a zombie (at once
// when it is one already), and the process ends with status 0.
TEST(StartUpNats, AScanThatNeverReturnsDoesNotHoldUpTheShutdown) {
  for (const bool zombie_first : {true, false}) {
    SCOPED_TRACE(zombie_first ? "zombie before the signal" : "call running at the signal");
    tarnwick::testing::NatsServer server;
    TempDir dir;
    const std::uint16_t http_port = tarnwick::testing::free_port();
    CorePeer core(server.url());
    natsSubscription* inbox = core.subscribe("_INBOX.core.*");
    RunningTarnwick probe({"--id", kProbeId, "--momo-dir", TEST_MODULES_BASIC_DIR, "--momo-timeout",
                           "2", "--nats-url", server.url(), "--enable-observability-endpoint",
                           "true", "--observability-port", std::to_string(http_port)},
                          dir.path().string());
    ASSERT_TRUE(negotiated(core, inbox, "_INBOX.core.0")) << probe.out();

    autogen::next::CreateJobRequest request;
    auto* source = request.add_sources();
    source->set_type("sensor");
    source->set_config(
        "settings:\n  sensorkind: test.alpha.basic\n  host: 127.0.0.1\n  scan.hang: forever\n");
    request.mutable_singleshot();
    core.send(std::string(kBase) + ".jobs.sensor1.create", "_INBOX.core.job", {},
              request.SerializeAsString());
    ASSERT_TRUE(CorePeer::next(inbox, std::chrono::seconds(40)).has_value()) << probe.out();
    if (zombie_first) {
      std::optional<std::string> metrics;
      ASSERT_TRUE(eventually([&] {
        metrics = http_get(http_port, "/v1/metrics");
        return metrics && metrics->find("\"zombie_count\":1") != std::string::npos;
      })) << metrics.value_or("")
          << probe.out();
    }

    probe.signal(SIGTERM);
    const auto status = probe.wait_exit();
    ASSERT_TRUE(status.has_value()) << probe.out();
    EXPECT_EQ(*status, 0) << probe.err();
    const std::string out = probe.out();
    EXPECT_THAT(out, HasSubstr("Received termination signal, shutting down tarnwick v3.6.1"));
    EXPECT_THAT(out, HasSubstr("Shutting down remaining momo operations: "));
  }
}

TEST(StartUpNats, WithoutTheEndpointNothingListens) {
  tarnwick::testing::NatsServer server;
  TempDir dir;
  const std::uint16_t http_port = tarnwick::testing::free_port();
  CorePeer core(server.url());
  natsSubscription* heartbeat = core.subscribe(std::string(kBase) + ".heartbeat");
  RunningTarnwick probe(
      {"--id", kProbeId, "--momo-dir", (dir.path() / "modules").string(), "--nats-url",
       server.url(), "--heartbeat-interval", "1", "--enable-observability-endpoint", "false",
       "--observability-port", std::to_string(http_port)},
      dir.path().string());
  // Started through to the probe task: its heartbeat arrives.
  ASSERT_TRUE(CorePeer::next(heartbeat, std::chrono::seconds(40)).has_value()) << probe.out();
  EXPECT_EQ(http_get(http_port, "/v1/metrics"), std::nullopt);
  probe.signal(SIGINT);
  EXPECT_EQ(probe.wait_exit(), 0) << probe.err();
}

}  // namespace
