// The real binary under server faults: a test module reports numbered sensor results at a steady
// rate, the probe's job-data publisher stores them in a real JetStream stream, and the stream is
// read back to count exactly what was stored, stored twice or lost. Each scenario prints one line
// with its figures and recovery times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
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
using testing::HasSubstr;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr const char* kStream = "JOBDATA";
constexpr const char* kConnected = "Established connection";

std::string job_data_subject() { return std::string(tarnwick::testing::kBase) + ".jobs.data"; }

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

using tarnwick::testing::http_get;

// One stored publication: when the stream stored it, and the numbers of its results.
struct StoredBatch {
  Clock::time_point stored;
  std::vector<long> numbers;
};

// Every publication in the stream, in stream order, read with plain client calls on the test's
// own connection. Results that carry no number (none are sent) would show as number 0.
std::vector<StoredBatch> read_stream(const std::string& url) {
  std::vector<StoredBatch> batches;
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return batches;
  jsCtx* js = nullptr;
  jsStreamInfo* info = nullptr;
  if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
      js_GetStreamInfo(&info, js, kStream, nullptr, nullptr) == NATS_OK) {
    for (std::uint64_t seq = info->State.FirstSeq;
         info->State.Msgs > 0 && seq <= info->State.LastSeq; ++seq) {
      natsMsg* msg = nullptr;
      // Right after a node is lost the stream may answer a read only once it has a leader
      // again: a publication not read would count as lost.
      natsStatus read = NATS_ERR;
      for (int attempt = 0; attempt < 100; ++attempt) {
        read = js_GetMsg(&msg, js, kStream, seq, nullptr, nullptr);
        if (read == NATS_OK || read == NATS_NOT_FOUND) break;
        std::this_thread::sleep_for(100ms);
      }
      if (read != NATS_OK) {
        std::fprintf(stderr, "stream message %llu not read: %s\n",
                     static_cast<unsigned long long>(seq), natsStatus_GetText(read));
        continue;
      }
      StoredBatch batch;
      batch.stored = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::nanoseconds(natsMsg_GetTime(msg))));
      autogen::next::PackedMessages packed;
      if (packed.ParseFromArray(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))) {
        for (const auto& element : packed.elements()) {
          autogen::next::JobDataMessage data;
          if (!data.ParseFromString(element.payload()) || !data.has_sensor_result()) continue;
          const std::string& text = data.sensor_result().message();
          batch.numbers.push_back(text.starts_with("n ") ? std::stol(text.substr(2)) : 0);
        }
      }
      natsMsg_Destroy(msg);
      batches.push_back(std::move(batch));
    }
  }
  if (info != nullptr) jsStreamInfo_Destroy(info);
  if (js != nullptr) jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return batches;
}

// What the stream holds of the results 1..produced.
struct Tally {
  long produced = 0;
  long stored = 0;      // distinct numbers of 1..produced in the stream
  long duplicated = 0;  // copies beyond the first
  long lost = 0;        // numbers of 1..produced not in the stream
  long foreign = 0;     // results outside 1..produced
};

Tally tally(long produced, const std::vector<StoredBatch>& batches) {
  std::map<long, long> seen;
  for (const auto& batch : batches) {
    for (const long number : batch.numbers) ++seen[number];
  }
  Tally t;
  t.produced = produced;
  for (const auto& [number, copies] : seen) {
    if (number < 1 || number > produced) {
      t.foreign += copies;
      continue;
    }
    ++t.stored;
    t.duplicated += copies - 1;
  }
  t.lost = produced - t.stored;
  return t;
}

// The first batch the stream stored at or after `since`: how long after it came.
std::optional<double> first_stored_after(const std::vector<StoredBatch>& batches,
                                         Clock::time_point since) {
  for (const auto& batch : batches) {
    if (batch.stored >= since) return std::chrono::duration<double>(batch.stored - since).count();
  }
  return std::nullopt;
}

std::string seconds_text(std::optional<double> value) {
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", *value);
  return text;
}

void print_line(const std::string& scenario, const Tally& t, const std::string& times) {
  std::printf("fault scenario %s: produced %ld stored %ld duplicated %ld lost %ld%s\n",
              scenario.c_str(), t.produced, t.stored, t.duplicated, t.lost, times.c_str());
  std::fflush(stdout);
}

// The release binary with the basic test modules, acting as its core over `core_url`.
class Probe {
 public:
  Probe(const std::string& probe_url, const std::string& core_url,
        std::vector<std::string> extra_args = {}, std::vector<std::string> extra_env = {})
      : core_(core_url) {
    std::vector<std::string> args{"--id",       tarnwick::testing::kProbeId,
                                  "--momo-dir", TEST_MODULES_BASIC_DIR,
                                  "--nats-url", probe_url};
    if (std::find(extra_args.begin(), extra_args.end(), "--enable-observability-endpoint") ==
        extra_args.end()) {
      args.insert(args.end(), {"--enable-observability-endpoint", "false"});
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    process_.emplace(args, dir_.path().string(), extra_env);
  }

  RunningTarnwick& process() { return *process_; }

  bool negotiated() { return core_.negotiated(); }

  // A one-off scan of job `job` that reports `count` numbered results at `rate` per second
  // (or hangs for good); true once the probe has answered the request.
  bool create_scan(int job, const std::string& scan_settings) {
    return core_
        .create("sensor" + std::to_string(job),
                CoreSide::one_off_scan("test.alpha.basic", scan_settings))
        .has_value();
  }
  bool create_numbered(int job, long count, long rate) {
    return create_scan(job, "  scan.emit: \"\"\n  scan.numbered: \"" + std::to_string(count) +
                                "\"\n  scan.numbered_rate: \"" + std::to_string(rate) + "\"\n");
  }

  // When standard output first held `n` "connected" lines (polled every few milliseconds).
  std::optional<Clock::time_point> connected_for_the(std::size_t n, std::chrono::seconds limit) {
    if (!eventually([&] { return occurrences(process_->out(), kConnected) >= n; }, limit, 5ms)) {
      return std::nullopt;
    }
    return Clock::now();
  }

 private:
  tarnwick::testing::TempDir dir_;
  CoreSide core_;
  std::optional<RunningTarnwick> process_;
};

// Waits until the stream holds every one of 1..produced (or `limit` has passed) and returns
// what it holds then; a little longer, so that a late duplicate is caught too.
std::vector<StoredBatch> settled_stream(const std::string& url, long produced,
                                        std::chrono::seconds limit) {
  eventually([&] { return tally(produced, read_stream(url)).stored >= produced; }, limit, 200ms);
  std::this_thread::sleep_for(1s);
  return read_stream(url);
}

void expect_exact(const Tally& t) {
  EXPECT_EQ(t.stored, t.produced);
  EXPECT_EQ(t.duplicated, 0);
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.foreign, 0);
}

tarnwick::testing::NatsServerOptions single_server() {
  tarnwick::testing::NatsServerOptions options;
  options.jetstream = true;
  options.streams = {{kStream, {job_data_subject()}}};
  return options;
}

// A reconnection must bring the queued results in at once, not after the full retry pause.
constexpr double kRecoveryLimit = 2.0;

TEST(Fault, TheServerKilledAndRestartedOnItsPortLosesAndDuplicatesNothing) {
  tarnwick::testing::NatsServer server(single_server());
  Probe probe(server.url(), server.url());
  ASSERT_TRUE(probe.negotiated()) << probe.process().out();
  // The scan still produces well after the reconnection (about 3 s in): otherwise a publisher
  // that empties its queue the moment it is connected again can store the last batch before the
  // "connected" line is seen, and no batch is left to time.
  const long produced = 5000;
  ASSERT_TRUE(probe.create_numbered(1, produced, 1000));
  std::this_thread::sleep_for(1s);
  server.stop();  // SIGKILL
  const auto killed = Clock::now();
  std::this_thread::sleep_for(1s);
  server.start();
  const auto restarted = Clock::now();
  const auto back = probe.connected_for_the(2, 30s);
  ASSERT_TRUE(back.has_value()) << probe.process().out();
  const auto batches = settled_stream(server.url(), produced, 20s);
  const Tally t = tally(produced, batches);
  const auto first = first_stored_after(batches, *back);
  print_line("server killed and restarted", t,
             " down " + seconds_text(std::chrono::duration<double>(restarted - killed).count()) +
                 " reconnected after " +
                 seconds_text(std::chrono::duration<double>(*back - restarted).count()) +
                 " first batch after reconnection " + seconds_text(first));
  expect_exact(t);
  ASSERT_TRUE(first.has_value());
  probe.process().signal(SIGTERM);
  EXPECT_EQ(probe.process().wait_exit(), 0);
  EXPECT_LE(*first, kRecoveryLimit) << probe.process().out();
}

TEST(Fault, TheServerStalledPastTheAcknowledgementWaitStoresEveryBatchOnce) {
  tarnwick::testing::NatsServer server(single_server());
  Probe probe(server.url(), server.url());
  ASSERT_TRUE(probe.negotiated()) << probe.process().out();
  const long produced = 3000;
  ASSERT_TRUE(probe.create_numbered(1, produced, 1000));
  std::this_thread::sleep_for(1s);
  server.pause();  // SIGSTOP, past the 5 s the publisher waits for an acknowledgement
  std::this_thread::sleep_for(7s);
  server.resume();
  const auto resumed = Clock::now();
  const auto batches = settled_stream(server.url(), produced, 20s);
  const Tally t = tally(produced, batches);
  std::optional<double> all_in;
  if (!batches.empty()) {
    all_in = std::chrono::duration<double>(batches.back().stored - resumed).count();
  }
  print_line("server stalled 7 s", t,
             " first batch after SIGCONT " + seconds_text(first_stored_after(batches, resumed)) +
                 " last batch after SIGCONT " + seconds_text(all_in));
  expect_exact(t);
  probe.process().signal(SIGTERM);
  EXPECT_EQ(probe.process().wait_exit(), 0);
}

TEST(Fault, LameDuckModeAndTheServerBackOnItsPortLoseAndDuplicateNothing) {
  auto options = single_server();
  // The shortest the server takes; it starts closing its clients after the grace period.
  options.lame_duck_duration = "30s";
  options.lame_duck_grace_period = "1s";
  tarnwick::testing::NatsServer server(options);
  Probe probe(server.url(), server.url());
  ASSERT_TRUE(probe.negotiated()) << probe.process().out();
  // The scan still produces well after the reconnection (about 4–5 s in), so that a batch is left
  // to time once the "connected" line is seen: a publisher that empties its queue the moment it
  // is connected again can store all it had before that line shows.
  const long produced = 8000;
  ASSERT_TRUE(probe.create_numbered(1, produced, 1000));
  std::this_thread::sleep_for(500ms);
  const auto entered = Clock::now();
  server.lame_duck();
  // Once the server has closed the probe's connection, it is replaced by one on the same port
  // rather than waited for to the end of its lame duck time.
  ASSERT_TRUE(
      eventually([&] { return probe.process().out().find("Lost connection") != std::string::npos; },
                 40s, 10ms))
      << probe.process().out();
  const auto ended = Clock::now();
  server.stop();
  server.start();
  const auto restarted = Clock::now();
  const auto back = probe.connected_for_the(2, 30s);
  ASSERT_TRUE(back.has_value()) << probe.process().out();
  const auto batches = settled_stream(server.url(), produced, 20s);
  const Tally t = tally(produced, batches);
  const auto first = first_stored_after(batches, *back);
  print_line("lame duck mode", t,
             " connection closed by the server after " +
                 seconds_text(std::chrono::duration<double>(ended - entered).count()) +
                 ", replaced; reconnected after " +
                 seconds_text(std::chrono::duration<double>(*back - restarted).count()) +
                 " first batch after reconnection " + seconds_text(first));
  expect_exact(t);
  ASSERT_TRUE(first.has_value());
  probe.process().signal(SIGTERM);
  EXPECT_EQ(probe.process().wait_exit(), 0);
  EXPECT_LE(*first, kRecoveryLimit) << probe.process().out();
}

TEST(Fault, TheClusterNodeTheProbeIsOnKilledLosesAndDuplicatesNothing) {
  tarnwick::testing::NatsCluster cluster({{kStream, {job_data_subject()}, 3}});
  Probe probe(cluster.url(0), cluster.url(1));
  ASSERT_TRUE(probe.negotiated()) << probe.process().out();
  const long produced = 3000;
  ASSERT_TRUE(probe.create_numbered(1, produced, 1000));
  std::this_thread::sleep_for(1s);
  cluster.node(0).stop();  // SIGKILL
  const auto killed = Clock::now();
  const auto back = probe.connected_for_the(2, 30s);
  ASSERT_TRUE(back.has_value()) << probe.process().out();
  const auto batches = settled_stream(cluster.url(1), produced, 30s);
  const Tally t = tally(produced, batches);
  const double moved = std::chrono::duration<double>(*back - killed).count();
  const auto first = first_stored_after(batches, *back);
  print_line("cluster node killed", t,
             " moved to another node after " + seconds_text(moved) +
                 " first batch after reconnection " + seconds_text(first));
  expect_exact(t);
  EXPECT_LE(moved, kRecoveryLimit);
  probe.process().signal(SIGTERM);
  EXPECT_EQ(probe.process().wait_exit(), 0);
}

// Small packs make the publisher take a while over a burst, so that a stop finds it queued.
const std::vector<std::string> kSmallPacks{
    "TARNWICK__job_data_publisher__maximum_messages_per_pack=5"};

TEST(Fault, ASignalWithResultsQueuedAndTheServerUpStoresThemAll) {
  tarnwick::testing::NatsServer server(single_server());
  Probe probe(server.url(), server.url(), {}, kSmallPacks);
  ASSERT_TRUE(probe.negotiated()) << probe.process().out();
  const long produced = 5000;
  ASSERT_TRUE(probe.create_numbered(1, produced, 50000));
  std::this_thread::sleep_for(150ms);  // the burst has been reported
  const auto queued = tally(produced, read_stream(server.url()));
  const auto signalled = std::chrono::steady_clock::now();
  probe.process().signal(SIGTERM);
  const auto status = probe.process().wait_exit();
  const double exit_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  const Tally t = tally(produced, read_stream(server.url()));
  print_line("SIGTERM, server up", t,
             " queued at the signal " + std::to_string(produced - queued.stored) + " exit after " +
                 seconds_text(exit_after));
  EXPECT_EQ(status, 0);
  expect_exact(t);
}

// The burst comes a second after the request, by when the server is gone.
std::string delayed_burst(long count) {
  return "  scan.emit: \"\"\n  scan.sleep_ms: \"1000\"\n  scan.numbered: \"" +
         std::to_string(count) + "\"\n  scan.numbered_rate: \"20000\"\n";
}

TEST(Fault, ASignalWithResultsQueuedAndTheServerDownStoresThemOnceItIsBack) {
  tarnwick::testing::NatsServer server(single_server());
  Probe probe(server.url(), server.url());
  ASSERT_TRUE(probe.negotiated()) << probe.process().out();
  const long produced = 3000;
  ASSERT_TRUE(probe.create_scan(1, delayed_burst(produced)));
  server.stop();
  std::this_thread::sleep_for(1500ms);  // the burst has been reported and is queued
  const auto signalled = std::chrono::steady_clock::now();
  probe.process().signal(SIGTERM);
  std::this_thread::sleep_for(1s);
  server.start();
  const auto status = probe.process().wait_exit();
  const double exit_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  const Tally t = tally(produced, read_stream(server.url()));
  print_line("SIGTERM, server down, back 1 s later", t, " exit after " + seconds_text(exit_after));
  EXPECT_EQ(status, 0);
  expect_exact(t);
}

TEST(Fault, ASignalWithResultsQueuedAndTheServerDownForGoodSaysWhatWasNotPublished) {
  tarnwick::testing::NatsServer server(single_server());
  Probe probe(server.url(), server.url());
  ASSERT_TRUE(probe.negotiated()) << probe.process().out();
  const long produced = 3000;
  ASSERT_TRUE(probe.create_scan(1, delayed_burst(produced)));
  server.stop();
  std::this_thread::sleep_for(1500ms);
  const auto signalled = std::chrono::steady_clock::now();
  probe.process().signal(SIGTERM);
  const auto status = probe.process().wait_exit(30s);
  const double exit_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  server.start();
  const Tally t = tally(produced, read_stream(server.url()));
  print_line("SIGTERM, server down for good", t, " exit after " + seconds_text(exit_after));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(t.stored, 0);
  // The stop waits for the server a bounded while, then says what it could not publish.
  EXPECT_GE(exit_after, 5.0);
  EXPECT_LE(exit_after, 15.0);
  bool told = false;
  std::string out = probe.process().out();
  for (std::size_t start = 0, end = 0; start < out.size(); start = end + 1) {
    end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    told = told || (line.find("ERROR") != std::string::npos &&
                    line.find(std::to_string(produced)) != std::string::npos &&
                    line.find(job_data_subject()) != std::string::npos);
  }
  EXPECT_TRUE(told) << out;
}

TEST(Fault, TheTwentiethHungScanExitsWithEverythingReportedStored) {
  tarnwick::testing::NatsServer server(single_server());
  const std::uint16_t http_port = tarnwick::testing::free_port();
  // Two results per publication: the burst below is still going out when the limit is reached,
  // and what is left of it fits in about half of the flush before the exit.
  Probe probe(server.url(), server.url(),
              {"--momo-timeout", "1", "--enable-observability-endpoint", "true",
               "--observability-port", std::to_string(http_port)},
              {"TARNWICK__job_data_publisher__maximum_messages_per_pack=2"});
  ASSERT_TRUE(probe.negotiated()) << probe.process().out();
  for (int job = 1; job <= 19; ++job) {
    ASSERT_TRUE(probe.create_scan(100 + job, "  scan.emit: \"\"\n  scan.hang: forever\n"));
  }
  std::optional<std::string> metrics;
  ASSERT_TRUE(eventually(
      [&] {
        metrics = http_get(http_port, "/v1/metrics", std::chrono::seconds(10));
        return metrics && metrics->find("\"zombie_count\":19") != std::string::npos;
      },
      tarnwick::testing::kBinaryPatience))
      << metrics.value_or("");
  const long produced = 1500;
  ASSERT_TRUE(probe.create_scan(120, "  scan.emit: \"\"\n  scan.hang: forever\n"));
  const auto hung = std::chrono::steady_clock::now();
  // The burst goes just before the 20th scan passes its one-second limit.
  std::this_thread::sleep_until(hung + 850ms);
  ASSERT_TRUE(probe.create_numbered(1, produced, 100000));
  ASSERT_TRUE(eventually(
      [&] {
        return probe.process().out().find("Hanging sensor threads limit reached") !=
               std::string::npos;
      },
      10s, 5ms));
  const auto limit_reached = Clock::now();
  const auto status = probe.process().wait_exit();
  const auto batches = read_stream(server.url());
  const Tally t = tally(produced, batches);
  long after_limit = 0;
  for (const auto& batch : batches) {
    if (batch.stored >= limit_reached) after_limit += static_cast<long>(batch.numbers.size());
  }
  print_line(
      "20th hung scan", t,
      " stored after the limit was reached " + std::to_string(after_limit) +
          ", exit after the hang " +
          seconds_text(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - hung).count()));
  EXPECT_EQ(status, 5) << probe.process().err();
  expect_exact(t);
}

}  // namespace
