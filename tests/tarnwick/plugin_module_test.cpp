// The callback as modules use it: real module libraries call it from threads of their own, and
// their results reach the real job-data and fastlane queues through the process-wide arbitrator.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "momo/monitoring_module.h"
#include "momo/plugin_contexts.h"
#include "momo/sensor_settings.h"
#include "momo/temp_dir.h"
#include "qmk_logger/capture.h"
#include "tarnwick/arbitrator.h"
#include "tarnwick/callback.h"
#include "tarnwick/momo_directories.h"
#include "test_modules/paths.h"

namespace tarnwick {

namespace {

namespace fs = std::filesystem;
using autogen::next::JobDataMessage;
using qmk_logger::Level;
using qmk_logger::testing::Capture;
using qmk_logger::testing::CapturedEvent;
using tarnwick::publisher_queue::PackedElement;

constexpr const char* kArbitrator = "tarnwick::arbitrator";
constexpr const char* kCallback = "tarnwick::callback";
constexpr const char* kLogging = "tarnwick::callback::momo_logging";
// Large enough for the 48 elements of the concurrency test (6 calls of 8 each), so nothing is
// dropped there, and small enough for another test to fill by hand.
constexpr std::size_t kJobCapacity = 64;

// The probe's plug-in side as the start-up builds it, once per process: modules loaded with the
// real callback, their keys in PLUGIN_CONTEXTS, and the arbitrator in its slot. Never destroyed:
// module threads may call back until the process ends.
struct PluginSide {
  momo::MomoStore store;
  // Loading happens once per process, so its events are kept for the test that looks at them,
  // whenever that test runs.
  std::vector<CapturedEvent> load_events;
  // Sends into the same job-data queue the arbitrator was given, so a test can take up its slots
  // without involving a module.
  publisher_queue::ElementQueue::Sender job_filler;
  publisher_queue::ElementQueue::Receiver job;
  publisher_queue::ElementQueue::Receiver fastlane;

  // Goes from key to context number through key_map, then from that number to the module. An
  // unknown key throws instead of giving a wrong module. The reference stays good because the
  // object behind it is never destroyed.
  const momo::MonitoringModule& module(std::string_view key) const {
    return *store.modules.at(store.key_map.at(std::string(key)));
  }
};

PluginSide& plugin_side() {
  // The static initialiser runs for the first caller only, and the language makes concurrent first
  // callers wait for it. The tests in one process therefore share queues, contexts and arbitrator.
  static PluginSide* side = [] {
    // The links may go once the libraries are loaded: modules are never unloaded.
    momo::testing::ModuleDir dir;
    dir.link("alpha", fs::path(TEST_MODULES_BASIC_DIR) / "quenmark" / "alpha");
    dir.link("beta", fs::path(TEST_MODULES_BASIC_DIR) / "quenmark" / "beta");
    tarnwick::config::MomoConfig momo;
    momo.dir = dir.base();

    // Has to be open before the modules load, because they already log from their init.
    Capture capture;
    auto store = tarnwick::prepare_momo_directories(momo, tarnwick::on_momo_message);
    EXPECT_TRUE(store.has_value());
    // Keys are known only after loading. This must come before the first check, or the lines a
    // module sends could not carry its name.
    momo::PLUGIN_CONTEXTS.append(store->keys);

    auto [job_tx, job_rx] = publisher_queue::ElementQueue::create(kJobCapacity);
    auto [fast_tx, fast_rx] = publisher_queue::ElementQueue::create(256);
    // Belongs inside the one-time initialiser, since setting the slot a second time ends the
    // process.
    tarnwick::ARBITRATOR.set(tarnwick::Arbitrator::create(job_tx, fast_tx));
    return new PluginSide{std::move(*store), capture.events(), std::move(job_tx), std::move(job_rx),
                          std::move(fast_rx)};
  }();
  return *side;
}

// Takes what is in the queue now and does not wait for more. Callers must first be sure that the
// senders are done, which holds once emit_from_module_thread has returned.
std::vector<PackedElement> drain(publisher_queue::ElementQueue::Receiver& rx) {
  std::vector<PackedElement> out;
  while (auto element = rx.try_recv()) out.push_back(std::move(*element));
  return out;
}

JobDataMessage decode(const PackedElement& element) {
  auto decoded = protobuf_messages::decode<JobDataMessage>(
      std::span<const std::uint8_t>(element.bytes.data(), element.bytes.size()));
  // A failed decode is recorded without stopping the test, and the empty message returned below
  // lets the caller's own checks run on without reading a missing value.
  EXPECT_TRUE(decoded.has_value());
  return decoded ? std::move(*decoded) : JobDataMessage();
}

momo::SensorSettings settings(const std::map<std::string, std::string>& values) {
  autogen::next::SensorDataMessage message;
  for (const auto& [key, value] : values) (*message.mutable_settings())[key] = value;
  return momo::SensorSettings::from_decrypted(std::move(message));
}

// Runs a check on the module whose only output is `kinds`, sent from a thread the module starts
// for it (the call returns once that thread is done).
void emit_from_module_thread(std::string_view key, std::int32_t id, const std::string& kinds,
                             std::map<std::string, std::string> extra = {}) {
  // Written after the caller's extras, so an entry in `extra` for either of these two keys is
  // replaced.
  extra["check.emit"] = "";
  extra["check.thread_emit"] = kinds;
  auto done = momo::execute_check(plugin_side().module(key), id, settings(extra));
  EXPECT_TRUE(done.has_value());
}

// The queues outlive each test, so whatever an earlier test left in them is thrown away first. The
// first SetUp in a process also builds the plug-in side.
class PluginModule : public ::testing::Test {
 protected:
  void SetUp() override {
    drain(plugin_side().job);
    drain(plugin_side().fastlane);
  }
};

TEST_F(PluginModule, CallsDuringLoadingHaveNoIdentity) {
  const PluginSide& side = plugin_side();
  ASSERT_EQ(side.store.keys.size(), 2u);
  for (const std::string& key : side.store.keys) {
    const std::uint64_t context = side.store.key_map.at(key);
    // The expected text contains the number key_map holds for this key, so a match shows that the
    // module was given that same number during init.
    const std::string text =
        "unknown/runtime DEBUG: init " + key + " context " + std::to_string(context);
    bool seen = false;
    for (const CapturedEvent& event : side.load_events) {
      if (event.target != kLogging || event.message != text) continue;
      seen = true;
      EXPECT_EQ(event.level, Level::Debug);
      EXPECT_EQ(event.field("momo_module"), "\"unknown\"");
    }
    EXPECT_TRUE(seen) << text;
  }
  EXPECT_EQ(momo::PLUGIN_CONTEXTS.size(), 2u);
}

// Six kinds go in and split three and three: result, persistent and channel reach the job-data
// queue, while progress, meta_result and check_result reach fastlane. One thread sends them all,
// so the order within each queue is fixed and can be checked by index.
TEST_F(PluginModule, EveryResultKindFromAModuleThreadReachesItsQueue) {
  emit_from_module_thread("test.alpha", 7,
                          "result,persistent,channel,progress,meta_result,check_result",
                          {{"channel.lookup", "states"}});

  auto job = drain(plugin_side().job);
  ASSERT_EQ(job.size(), 3u);
  for (const auto& element : job) EXPECT_EQ(element.job_id, 7);
  const JobDataMessage result = decode(job[0]);
  // The module key stands between the #: mark and the name here, while the progress text further
  // down keeps its #:way without a key.
  EXPECT_EQ(result.sensor_result().message(), "ok #:test.alpha.status");
  EXPECT_NE(result.sensor_result().timestamp(), 0);
  EXPECT_FALSE(result.time().empty());
  ASSERT_EQ(result.sensor_result().channel_size(), 3);
  const JobDataMessage persistent = decode(job[1]);
  EXPECT_EQ(persistent.persistent_data().key(), "counter");
  // Unlike the sensor result above, persistent data is expected to leave the time empty.
  EXPECT_EQ(persistent.time(), "");
  const JobDataMessage channel = decode(job[2]);
  ASSERT_EQ(channel.channel_definitions().new_channels_size(), 1);
  EXPECT_EQ(channel.channel_definitions().new_channels(0).display(), "#:test.alpha.latency[]");
  EXPECT_EQ(channel.channel_definitions().new_channels(0).value_lookup_name(), "test.alpha.states");
  // Channel definitions lie outside the result oneof, so a message that carries only them reports
  // no result case.
  EXPECT_EQ(channel.result_case(), JobDataMessage::RESULT_NOT_SET);

  auto fastlane = drain(plugin_side().fastlane);
  ASSERT_EQ(fastlane.size(), 3u);
  for (const auto& element : fastlane) EXPECT_EQ(element.job_id, 7);
  EXPECT_EQ(decode(fastlane[0]).meta_progress().message(), "half #:way");
  const JobDataMessage meta = decode(fastlane[1]);
  ASSERT_EQ(meta.meta_result().entries_size(), 1);
  EXPECT_EQ(meta.meta_result().entries(0).meta_sensor_name(), "#:test.alpha.row");
  EXPECT_TRUE(decode(fastlane[2]).check_result().success());
}

TEST_F(PluginModule, EachModuleIsNamedByItsOwnContext) {
  // Both modules were loaded with the same callback, so the context number is what tells their
  // results apart.
  emit_from_module_thread("test.beta", 3, "result");
  emit_from_module_thread("test.alpha", 4, "result");
  auto job = drain(plugin_side().job);
  ASSERT_EQ(job.size(), 2u);
  // Two threads reported: no order holds between them.
  std::multiset<std::string> messages;
  for (const auto& element : job) messages.insert(decode(element).sensor_result().message());
  EXPECT_EQ(messages,
            (std::multiset<std::string>{"ok #:test.alpha.status", "ok #:test.beta.status"}));
}

TEST_F(PluginModule, LogLinesAndDescriptionsAreLoggedNotQueued) {
  Capture capture;
  // One severity, two outcomes: 4 makes the runtime line a Warn event, while the sensor line stays
  // at Info and shows WARN only in its text. The 42 in the sensor line is the id passed to this
  // check.
  emit_from_module_thread("test.alpha", 42, "log_runtime,log_sensor,mim",
                          {{"log.severity", "4"}, {"log.message", "disk #:slow"}});
  EXPECT_TRUE(capture.contains(Level::Warn, kLogging, "test.alpha/runtime WARN: disk #:slow"));
  EXPECT_TRUE(
      capture.contains(Level::Info, kLogging, "test.alpha/test.alpha/42 WARN: disk #:slow"));
  // The description names itself: its meta_data name is "alpha".
  EXPECT_TRUE(
      capture.contains(Level::Info, kLogging, "alpha/alpha/0 CRITICAL: Invalid MIM received"));
  EXPECT_TRUE(drain(plugin_side().job).empty());
  EXPECT_TRUE(drain(plugin_side().fastlane).empty());
}

TEST_F(PluginModule, BytesThatAreNoResult) {
  Capture capture;
  emit_from_module_thread("test.alpha", 5, "garbage,empty,null");
  EXPECT_EQ(
      capture.count(Level::Debug, kCallback, "Could not decode message (Some(\"test.alpha\"))"),
      1u);
  // The three payloads add up to one decode failure and two NoKind errors. Zero bytes are a valid
  // protobuf message with no field set, so a payload without bytes gets past decoding and is
  // turned down only for having no kind.
  std::size_t no_kind = 0;
  for (const CapturedEvent& event : capture.events()) {
    if (event.level == Level::Error && event.target == kCallback &&
        event.message == "arbitrator failed" && event.field("error") == "NoKind") {
      ++no_kind;
    }
  }
  EXPECT_EQ(no_kind, 2u);
  EXPECT_TRUE(drain(plugin_side().job).empty());
}

TEST_F(PluginModule, ConcurrentModuleThreadsKeepTheirOwnOrder) {
  constexpr int kCalls = 6;
  constexpr int kPairs = 4;  // each call sends result,persistent four times: 8 job-data elements
  std::string kinds;
  // The comma goes before every pair but the first, so two rounds give
  // result,persistent,result,persistent.
  for (int i = 0; i < kPairs; ++i) kinds += std::string(i ? "," : "") + "result,persistent";
  std::vector<std::thread> callers;
  for (int call = 0; call < kCalls; ++call) {
    callers.emplace_back([call, &kinds] {
      // Each call has its own id, 100 to 105, by which its elements are picked out again later.
      // Odd and even calls use different modules, so each module serves three calls.
      emit_from_module_thread(call % 2 ? "test.alpha" : "test.beta", 100 + call, kinds);
    });
  }
  // Joining comes before draining, so that every element is in the queue, and the threads hold a
  // reference to `kinds` until they end.
  for (auto& caller : callers) caller.join();

  std::map<std::int32_t, std::vector<JobDataMessage::ResultCase>> by_job;
  for (const PackedElement& element : drain(plugin_side().job)) {
    // Elements of different calls may be mixed in the queue, but grouping by job id keeps the
    // order within each call, which is the order under test.
    by_job[element.job_id].push_back(decode(element).result_case());
  }
  ASSERT_EQ(by_job.size(), static_cast<std::size_t>(kCalls));
  std::vector<JobDataMessage::ResultCase> expected;
  for (int i = 0; i < kPairs; ++i) {
    expected.push_back(JobDataMessage::kSensorResult);
    expected.push_back(JobDataMessage::kPersistentData);
  }
  for (const auto& [job_id, cases] : by_job) {
    SCOPED_TRACE(job_id);
    EXPECT_EQ(cases, expected);
  }
}

TEST_F(PluginModule, FullJobDataQueueDropsWhileFastlaneStillTakes) {
  PluginSide& side = plugin_side();
  // SetUp has emptied the queue, so all 64 sends must succeed and leave no free slot. The id -1
  // marks these fillers.
  for (std::size_t i = 0; i < kJobCapacity; ++i) {
    ASSERT_TRUE(side.job_filler.try_send(PackedElement{-1, {}}).has_value());
  }
  Capture capture;
  emit_from_module_thread("test.alpha", 8, "result,check_result");
  // The result finds no slot and is dropped with one error, while the check_result sent after it
  // still gets through on the other queue.
  EXPECT_EQ(capture.count(Level::Error, kArbitrator, "Failed publishing data: channel full"), 1u);
  auto fastlane = drain(side.fastlane);
  ASSERT_EQ(fastlane.size(), 1u);
  EXPECT_EQ(fastlane[0].job_id, 8);
  // Finding only fillers shows that nothing of job 8 got in or pushed one of them out.
  for (const PackedElement& element : drain(side.job)) EXPECT_EQ(element.job_id, -1);
}

TEST_F(PluginModule, SettingTheArbitratorTwiceIsFatal) {
  plugin_side();
  // This style starts the test program afresh for the dying statement instead of only forking,
  // which matters in a process where module threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto set_again = [] {
    // The slot has to be filled already; otherwise the call below would be the first set and the
    // process would live on.
    plugin_side();
    auto [job_tx, job_rx] = publisher_queue::ElementQueue::create(1);
    auto [fast_tx, fast_rx] = publisher_queue::ElementQueue::create(1);
    tarnwick::ARBITRATOR.set(tarnwick::Arbitrator::create(std::move(job_tx), std::move(fast_tx)));
  };
  EXPECT_DEATH(set_again(), "arbitrator already set");
}

}  // namespace

}  // namespace tarnwick
