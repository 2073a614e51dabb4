// The real binary against a real nats-server: once started, the probe task serves requests and
// publishes its heartbeat on the one connection, the monitoring endpoint answers over HTTP, and
// a termination signal still ends it in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/start_up_process.h"
#include "protobuf_messages/next.h"
#include "support/core_side.h"
#include "support/http_get.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "test_modules/paths.h"

namespace {

using tarnwick::RunningTarnwick;
using tarnwick::testing::CoreSide;
using tarnwick::testing::eventually;
using tarnwick::testing::http_get;
using tarnwick::testing::kBase;
using tarnwick::testing::kBinaryPatience;
using tarnwick::testing::kProbeId;
using tarnwick::testing::TempDir;
using testing::HasSubstr;
using namespace std::chrono_literals;

TEST(StartUpNats, TheStartedProbeServesTheCoreAndStopsOnASignal) {
  tarnwick::testing::NatsServerOptions options;
  options.jetstream = true;
  options.streams = {{"JOBDATA", {std::string(kBase) + ".jobs.data"}}};
  tarnwick::testing::NatsServer server(options);
  TempDir dir;
  const std::uint16_t http_port = tarnwick::testing::free_port();
  CoreSide core(server.url());
  natsSubscription* heartbeat = core.subscribe(std::string(kBase) + ".heartbeat");

  RunningTarnwick probe(
      {"--id", kProbeId, "--momo-dir", (dir.path() / "modules").string(), "--nats-url",
       server.url(), "--heartbeat-interval", "1", "--enable-observability-endpoint", "true",
       "--observability-port", std::to_string(http_port)},
      dir.path().string());

  // The heartbeat comes once the connection is up.
  const auto beat = CoreSide::next(heartbeat, std::chrono::seconds(40));
  ASSERT_TRUE(beat.has_value()) << probe.out() << probe.err();

  // The information subjects are subscribed before the probe task starts; the first request
  // that reaches them is answered with the probe's ID.
  std::optional<tarnwick::probe::testing::Received> reply;
  ASSERT_TRUE(eventually(
      [&] {
        reply = core.ask_info("_INBOX.core.1");
        return reply.has_value();
      },
      kBinaryPatience))
      << probe.out();
  EXPECT_THAT(reply->payload, HasSubstr(kProbeId));

  // The endpoint serves the metrics of every part.
  std::optional<std::string> metrics;
  ASSERT_TRUE(eventually(
      [&] {
        metrics = http_get(http_port, "/v1/metrics");
        return metrics.has_value();
      },
      kBinaryPatience));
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
  CoreSide core(server.url());
  natsSubscription* heartbeat = core.subscribe(std::string(kBase) + ".heartbeat");
  natsSubscription* job_data = core.subscribe(std::string(kBase) + ".jobs.data");

  RunningTarnwick probe(
      {"--id", kProbeId, "--momo-dir", TEST_MODULES_FAST_DIR, "--nats-url", server.url(),
       "--heartbeat-interval", "1", "--enable-observability-endpoint", "false"},
      dir.path().string());
  ASSERT_TRUE(CoreSide::next(heartbeat, std::chrono::seconds(40)).has_value()) << probe.out();
  ASSERT_TRUE(core.negotiated("_INBOX.core.1")) << probe.out();

  autogen::next::CreateJobRequest request;
  auto* source = request.add_sources();
  source->set_type("sensor");
  source->set_id("first");
  source->set_config("settings:\n  sensorkind: test.fast.basic\n  host: 127.0.0.1\n");
  request.mutable_singleshot();
  const auto created = core.create("sensor7", request, "_INBOX.core.2");
  ASSERT_TRUE(created.has_value()) << probe.out();
  EXPECT_EQ(created->subject, "_INBOX.core.2");

  const auto published = CoreSide::next(job_data, std::chrono::seconds(40));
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
  CoreSide core(server.url());
  natsSubscription* fastlane = core.subscribe(std::string(kBase) + ".fastlane");
  RunningTarnwick probe({"--id", kProbeId, "--momo-dir", TEST_MODULES_BASIC_DIR, "--nats-url",
                         server.url(), "--enable-observability-endpoint", "false"},
                        dir.path().string());
  ASSERT_TRUE(core.negotiated("_INBOX.core.1")) << probe.out();

  autogen::next::CreateJobRequest request;
  auto* source = request.add_sources();
  source->set_type("check");
  source->set_config("settings:\n  checkkind: test.alpha.connect\n  host: 127.0.0.1\n");
  ASSERT_TRUE(core.create("check3", request, "_INBOX.core.2").has_value()) << probe.out();

  const auto published = CoreSide::next(fastlane, std::chrono::seconds(40));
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
  CoreSide core(server.url());
  RunningTarnwick probe({"--id", kProbeId, "--momo-dir", TEST_MODULES_BASIC_DIR, "--momo-timeout",
                         "1", "--nats-url", server.url(), "--enable-observability-endpoint", "true",
                         "--observability-port", std::to_string(http_port)},
                        dir.path().string());
  ASSERT_TRUE(core.negotiated("_INBOX.core.0")) << probe.out();

  auto hang = [&](int job) {
    const auto request = CoreSide::one_off_scan("test.alpha.basic", "  scan.hang: forever\n");
    ASSERT_TRUE(core.create("sensor" + std::to_string(job), request, "_INBOX.core.job").has_value())
        << probe.out();
  };
  for (int job = 1; job <= 19; ++job) hang(job);
  std::optional<std::string> metrics;
  ASSERT_TRUE(eventually(
      [&] {
        metrics = http_get(http_port, "/v1/metrics");
        return metrics && metrics->find("\"zombie_count\":19") != std::string::npos;
      },
      kBinaryPatience))
      << metrics.value_or("") << probe.out();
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
    CoreSide core(server.url());
    RunningTarnwick probe({"--id", kProbeId, "--momo-dir", TEST_MODULES_BASIC_DIR, "--momo-timeout",
                           "2", "--nats-url", server.url(), "--enable-observability-endpoint",
                           "true", "--observability-port", std::to_string(http_port)},
                          dir.path().string());
    ASSERT_TRUE(core.negotiated("_INBOX.core.0")) << probe.out();

    const auto request = CoreSide::one_off_scan("test.alpha.basic", "  scan.hang: forever\n");
    ASSERT_TRUE(core.create("sensor1", request, "_INBOX.core.job").has_value()) << probe.out();
    if (zombie_first) {
      std::optional<std::string> metrics;
      ASSERT_TRUE(eventually(
          [&] {
            metrics = http_get(http_port, "/v1/metrics");
            return metrics && metrics->find("\"zombie_count\":1") != std::string::npos;
          },
          kBinaryPatience))
          << metrics.value_or("") << probe.out();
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
  CoreSide core(server.url());
  natsSubscription* heartbeat = core.subscribe(std::string(kBase) + ".heartbeat");
  RunningTarnwick probe(
      {"--id", kProbeId, "--momo-dir", (dir.path() / "modules").string(), "--nats-url",
       server.url(), "--heartbeat-interval", "1", "--enable-observability-endpoint", "false",
       "--observability-port", std::to_string(http_port)},
      dir.path().string());
  // Started through to the probe task: its heartbeat arrives.
  ASSERT_TRUE(CoreSide::next(heartbeat, std::chrono::seconds(40)).has_value()) << probe.out();
  EXPECT_EQ(http_get(http_port, "/v1/metrics"), std::nullopt);
  probe.signal(SIGINT);
  EXPECT_EQ(probe.wait_exit(), 0) << probe.err();
}

}  // namespace

namespace {

// The per-start instance ID of the heartbeat: a fresh version-4 UUID at every start, and not the
// probe ID.
TEST(StartUpNats, EveryStartDrawsANewInstanceId) {
  tarnwick::testing::NatsServer server;
  CoreSide core(server.url());
  natsSubscription* heartbeat = core.subscribe(std::string(kBase) + ".heartbeat");
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::vector<std::string> ids;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    TempDir dir;
    RunningTarnwick probe(
        {"--id", kProbeId, "--momo-dir", (dir.path() / "modules").string(), "--nats-url",
         server.url(), "--heartbeat-interval", "1", "--enable-observability-endpoint", "false"},
        dir.path().string());
    std::optional<tarnwick::probe::testing::Received> beat;
    // Beats of the earlier start may still be on their way; this start's id is the one that
    // repeats from its second beat on.
    autogen::next::HeartbeatMessage message;
    for (int tries = 0; tries < 40; ++tries) {
      beat = CoreSide::next(heartbeat, std::chrono::seconds(40));
      ASSERT_TRUE(beat.has_value()) << probe.out();
      ASSERT_TRUE(message.ParseFromString(beat->payload));
      if (ids.empty() || message.probe_id() != ids.back()) break;
    }
    probe.signal(SIGTERM);
    EXPECT_EQ(probe.wait_exit(), 0) << probe.err();
    EXPECT_TRUE(std::regex_match(message.probe_id(), v4)) << message.probe_id();
    EXPECT_NE(message.probe_id(), kProbeId);
    EXPECT_EQ(message.min_session_protocol_version(), 3u);
    EXPECT_EQ(message.max_session_protocol_version(), 5u);
    ids.push_back(message.probe_id());
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

// Each publisher takes its own section. Every setting differs between the two, so the two
// start lines show both sections; and the job-data publisher, whose stream is missing here,
// retries after its own delay (1 s), not the fastlane's hour.
TEST(StartUpNats, EachPublisherTakesItsOwnSection) {
  tarnwick::testing::NatsServerOptions options;
  options.jetstream = true;  // but no stream for the job data: every publication there fails
  tarnwick::testing::NatsServer server(options);
  TempDir dir;
  CoreSide core(server.url());
  RunningTarnwick probe({"--id", kProbeId, "--momo-dir", TEST_MODULES_FAST_DIR, "--nats-url",
                         server.url(), "--enable-observability-endpoint", "false"},
                        dir.path().string(),
                        {"TARNWICK__JOB_DATA_PUBLISHER__CHANNEL_SIZE=101",
                         "TARNWICK__JOB_DATA_PUBLISHER__MAXIMUM_MESSAGES_PER_PACK=11",
                         "TARNWICK__JOB_DATA_PUBLISHER__RETRY_PUBLICATION_DELAY=1",
                         "TARNWICK__FASTLANE_PUBLISHER__CHANNEL_SIZE=202",
                         "TARNWICK__FASTLANE_PUBLISHER__MAXIMUM_MESSAGES_PER_PACK=22",
                         "TARNWICK__FASTLANE_PUBLISHER__RETRY_PUBLICATION_DELAY=3600"});
  ASSERT_TRUE(core.negotiated("_INBOX.core.1")) << probe.out();

  const std::string out_at_start = probe.out();
  const std::regex start_line("Starting packed publisher config=([^\n]*)\n");
  std::vector<std::string> configs;
  for (std::sregex_iterator it(out_at_start.begin(), out_at_start.end(), start_line), end;
       it != end; ++it) {
    configs.push_back((*it)[1]);
  }
  ASSERT_EQ(configs.size(), 2u) << out_at_start;
  std::ranges::sort(configs);
  EXPECT_THAT(configs[0], HasSubstr("channel_size: 101, maximum_messages_per_pack: 11, "
                                    "retry_publication_delay: 1s"));
  EXPECT_THAT(configs[1], HasSubstr("channel_size: 202, maximum_messages_per_pack: 22, "
                                    "retry_publication_delay: 3600s"));

  const auto request = CoreSide::one_off_scan("test.fast.basic");
  ASSERT_TRUE(core.create("sensor7", request, "_INBOX.core.2").has_value()) << probe.out();
  // Two failed attempts of the one batch, a second apart.
  EXPECT_TRUE(eventually(
      [&] {
        const std::string out = probe.out();
        std::size_t n = 0;
        for (std::size_t at = out.find("Publication failed"); at != std::string::npos;
             at = out.find("Publication failed", at + 1)) {
          ++n;
        }
        return n >= 2;
      },
      std::chrono::seconds(30)))
      << probe.out();

  probe.signal(SIGTERM);
  EXPECT_EQ(probe.wait_exit(), 0) << probe.err();
}

// The thread of each console line, as ThreadId(NN) shows it (01 is the main thread), with the
// line's target.
std::vector<std::pair<std::string, std::string>> threads_and_targets(const std::string& out) {
  const std::regex line(" ThreadId\\(([0-9]+)\\) (?:[^ ]+: )*?([a-z_]+(?:::[a-z_]+)*): ");
  std::vector<std::pair<std::string, std::string>> found;
  std::istringstream lines(out);
  std::string text;
  while (std::getline(lines, text)) {
    std::smatch match;
    if (std::regex_search(text, match, line)) found.emplace_back(match[1], match[2]);
  }
  return found;
}

// With slim, the tasks (the probe task, the scheduler, the momo source and both publishers) all
// run on the main thread; without it they run on the worker threads.
TEST(StartUpNats, SlimRunsEveryTaskOnTheMainThread) {
  tarnwick::testing::NatsServerOptions options;
  options.jetstream = true;
  options.streams = {{"JOBDATA", {std::string(kBase) + ".jobs.data"}}};
  tarnwick::testing::NatsServer server(options);
  const std::vector<std::string> task_targets = {"probe", "scheduler", "momo_source", "publisher"};
  for (const bool slim : {true, false}) {
    SCOPED_TRACE(slim ? "slim" : "multi-threaded");
    TempDir dir;
    CoreSide core(server.url());
    natsSubscription* job_data = core.subscribe(std::string(kBase) + ".jobs.data");
    RunningTarnwick probe(
        {"--id", kProbeId, "--momo-dir", TEST_MODULES_FAST_DIR, "--nats-url", server.url(),
         "--heartbeat-interval", "1", "--slim", slim ? "true" : "false", "--console-level", "trace",
         "--enable-observability-endpoint", "false"},
        dir.path().string());
    ASSERT_TRUE(core.negotiated("_INBOX.core.1")) << probe.out();
    const auto request = CoreSide::one_off_scan("test.fast.basic");
    ASSERT_TRUE(core.create("sensor7", request, "_INBOX.core.2").has_value()) << probe.out();
    ASSERT_TRUE(CoreSide::next(job_data, std::chrono::seconds(40)).has_value()) << probe.out();
    probe.signal(SIGTERM);
    ASSERT_EQ(probe.wait_exit(), 0) << probe.err();

    std::set<std::string> task_threads;
    std::set<std::string> seen_targets;
    for (const auto& [thread, target] : threads_and_targets(probe.out())) {
      for (const auto& task : task_targets) {
        if (target == task || target.starts_with(task + "::")) {
          task_threads.insert(thread);
          seen_targets.insert(task);
        }
      }
    }
    EXPECT_EQ(seen_targets, std::set<std::string>(task_targets.begin(), task_targets.end()))
        << probe.out();
    if (slim) {
      EXPECT_EQ(task_threads, std::set<std::string>{"01"}) << probe.out();
    } else {
      EXPECT_TRUE(std::ranges::any_of(task_threads, [](const auto& t) { return t != "01"; }))
          << probe.out();
    }
  }
}

// Two SIGINTs in quick succession while the shutdown waits for a scan that is still running:
// both are logged, and the probe shuts down once.
TEST(StartUpNats, TwoQuickSignalsDuringASlowShutdownLogTwiceAndShutDownOnce) {
  tarnwick::testing::NatsServer server;
  TempDir dir;
  const std::uint16_t http_port = tarnwick::testing::free_port();
  CoreSide core(server.url());
  RunningTarnwick probe({"--id", kProbeId, "--momo-dir", TEST_MODULES_BASIC_DIR, "--momo-timeout",
                         "6", "--nats-url", server.url(), "--enable-observability-endpoint", "true",
                         "--observability-port", std::to_string(http_port)},
                        dir.path().string());
  ASSERT_TRUE(core.negotiated("_INBOX.core.0")) << probe.out();
  const auto request = CoreSide::one_off_scan("test.alpha.basic", "  scan.hang: forever\n");
  ASSERT_TRUE(core.create("sensor1", request, "_INBOX.core.job").has_value()) << probe.out();
  // The scan is under way: one open plug-in call on the one instance.
  ASSERT_TRUE(eventually(
      [&] {
        const auto metrics = http_get(http_port, "/v1/metrics");
        return metrics && metrics->find("\"instance_count\":1") != std::string::npos &&
               metrics->find("\"open_requests\":1") != std::string::npos;
      },
      kBinaryPatience))
      << probe.out();

  constexpr const char* kReceived = "Received termination signal, shutting down tarnwick v3.6.1";
  probe.signal(SIGINT);
  ASSERT_TRUE(probe.wait_for_output(kReceived)) << probe.out();
  probe.signal(SIGINT);
  const auto status = probe.wait_exit();
  ASSERT_TRUE(status.has_value()) << probe.out();
  EXPECT_EQ(*status, 0) << probe.err();
  const std::string out = probe.out();
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(kReceived), 2u) << out;
  EXPECT_EQ(count("Shutting down remaining momo operations: "), 1u) << out;
}

}  // namespace
