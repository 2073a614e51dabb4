// The momo source on a table of fake modules: the paths no real module can show on demand (a
// call that never yields a result, a held call under a manual clock) and the loop's bookkeeping.

#include "momo_source/momo_source.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "momo_source/hanging_threads_watcher.h"
#include "momo_source/harness.h"
#include "qmk_logger/capture.h"
#include "runtime/manual_clock.h"

namespace tarnwick::momo_source::testing {
namespace {

using qmk_logger::Level;
using qmk_logger::testing::Capture;
using qmk_logger::testing::CapturedEvent;
using Settings = momo::SensorSettings;
using Result = std::expected<void, momo::CallError>;

// A gate a fake call can wait at until the test opens it.
class Gate {
 public:
  // The flag is set under the mutex, so a caller about to wait cannot miss the change. Nothing
  // closes the gate again: calls that arrive later pass straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    // The predicate covers a gate opened before the caller arrived as well as spurious wake-ups.
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Plug-in calls answered by the test's functions; every call succeeds unless told otherwise.
class FakeCalls final : public PluginCalls {
 public:
  // Tests replace these functions before the source starts. The calls can run on another thread
  // than the test's, so changing one later would race with its use.
  std::function<Result(std::int32_t, const Settings&)> on_create = [](auto, const auto&) {
    return Result{};
  };
  std::function<Result(std::int32_t)> on_destroy = [](auto) { return Result{}; };
  std::function<Result(std::int32_t)> on_scan = [](auto) { return Result{}; };
  std::function<Result(std::int32_t)> on_meta_scan = [](auto) { return Result{}; };

  Result create(const momo::MonitoringModule*, std::int32_t id, const Settings& s) override {
    return on_create(id, s);
  }
  Result destroy(const momo::MonitoringModule*, std::int32_t id) override { return on_destroy(id); }
  Result scan(const momo::MonitoringModule*, std::int32_t id) override { return on_scan(id); }
  Result meta_scan(const momo::MonitoringModule*, std::int32_t id, const Settings&) override {
    return on_meta_scan(id);
  }
  // There is no handler for checks; they succeed at once.
  Result check(const momo::MonitoringModule*, std::int32_t, const Settings&) override { return {}; }
};

// Two fake modules, "fake.one" and "fake.two", each with a sensor "basic" that needs nothing.
MomoSource fake_source(std::shared_ptr<FakeCalls> calls, std::chrono::seconds limit = 1s,
                       runtime::Clock* clock = nullptr) {
  momo::Modules modules(2);  // no library behind them: the fake calls never touch a module
  // The index is shared: "fake.two" maps to 1 and so selects the second module and the second
  // requirement table. All three containers must keep the same order.
  momo::KeyMap keys{{"fake.one", 0}, {"fake.two", 1}};
  std::vector<momo::RequirementTable> requirements{{{"basic", {}}}, {{"basic", {}}}};
  MomoSourceOptions options;
  options.calls = std::move(calls);
  // Without a clock argument the one already in the options stays in place. A clock passed in is
  // held by plain pointer and must outlive the source.
  if (clock != nullptr) options.clock = clock;
  return MomoSource(std::move(modules), std::move(keys), std::move(requirements), limit,
                    std::move(options));
}

// The kind splits into the module key "fake.one" and the sensor name "basic", which is the entry
// in that module's requirement table. The name argument only sets the message's name.
Settings basic(std::string name = "sensor") {
  return make_settings({{"sensorkind", "fake.one.basic"}}, std::move(name));
}

// A call that throws yields no result to process, so the source must still settle it: the instance
// fails with the kind of call that was running, here Creation.
TEST(MomoSource, CallThatEndsWithoutAResultFailsItsKindAndReportsTheCreationError) {
  Capture capture;
  auto calls = std::make_shared<FakeCalls>();
  // Throwing, rather than returning a CallError, is what makes the call end without a result; the
  // text "boom" is looked for in the join_error field.
  calls->on_create = [](auto, const auto&) -> Result { throw std::runtime_error("boom"); };
  Harness h(fake_source(calls));
  h.send(CreateCommand{4, basic()});
  ASSERT_TRUE(capture.wait_for(
      [](const CapturedEvent& e) {
        return e.level == Level::Error && e.target == "momo_source::operation" &&
               e.message == "Failed to launch or service momo operation" &&
               e.field("operation") == "Creation" &&
               e.field("sensor_id") == "JobId { category: SensorScan, id: 4 }" &&
               e.field("join_error").value_or("").find("boom") != std::string::npos;
      },
      kWait));
  // The creation error is reported without any scan asking for it. The scan below then gets code
  // 103 a second time from the stored failure.
  auto result = h.next_result();
  EXPECT_EQ(result.sensor_result().message(), "Sensor creation failed");
  EXPECT_EQ(result.sensor_result().error_code(), 103);
  h.send(ScanCommand{4});
  EXPECT_EQ(h.next_result().sensor_result().error_code(), 103);
  MomoSource source = h.stop();
  EXPECT_EQ(instance::debug(source.find({JobCategory::SensorScan, 4})->state), "Failed(Creation)");
}

// Times a call out under a manual clock, then lets it return successfully, and checks that the
// success is ignored and that the settings it was given are still valid.
TEST(MomoSource, HeldCallTimesOutOnTheClockAndItsLateResultChangesNothing) {
  Capture capture;
  // Declared before the harness, so it is destroyed after the harness has joined its thread; the
  // source reads the clock through a raw pointer.
  runtime::ManualClock clock;
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<FakeCalls>();
  auto seen_after_release = std::make_shared<std::promise<std::string>>();
  // The gate and the promise are captured as shared pointers because the call may still be running
  // when this test's own scope ends.
  calls->on_create = [gate, seen_after_release](auto, const Settings& s) {
    gate->pass();
    // The waiter gave up long ago; the settings still belong to this call.
    seen_after_release->set_value(s.message().name());
    return Result{};
  };
  Harness h(fake_source(calls, 1s, &clock));
  h.send(CreateCommand{1, basic("still-mine")});
  h.wait_metrics([](const MomoSourceMetrics& m) { return m.open_requests == 1; });
  // Time may only be moved once the deadline is set. If the clock advanced first, the 1 s would be
  // counted from the later time and the alarm would not fire.
  ASSERT_TRUE(clock.wait_for_alarms(1, std::chrono::milliseconds(kWait)));
  // Moving by exactly the limit is enough: the deadline counts as passed when it is reached, not
  // only when it is exceeded.
  clock.advance(1s);
  auto m = h.wait_metrics([](const MomoSourceMetrics& m) { return m.zombie_count == 1; });
  EXPECT_EQ(m.open_requests, 0u);
  EXPECT_EQ(m.instance_count, 1u);
  EXPECT_TRUE(
      capture.contains(Level::Error, "momo_source::operation", "Operation exceeded 1 seconds"));

  // Opened only after the zombie has been counted, so the successful return is certain to come
  // after the timeout.
  gate->open();
  auto seen = seen_after_release->get_future();
  ASSERT_EQ(seen.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(seen.get(), "still-mine");
  h.send(DestroyCommand{1});  // a zombie refuses it quietly
  h.send(ScanCommand{1});
  // The call has returned success by now, yet the instance still answers with the timeout, so the
  // late result was not applied.
  EXPECT_EQ(h.next_result().sensor_result().message(), "Instance action timed out");
  MomoSource source = h.stop();
  EXPECT_EQ(instance::debug(source.find({JobCategory::SensorScan, 1})->state), "Failed(Timeout)");
  // The module's late return may land at any moment; its call is not counted any more.
  EXPECT_EQ(source.running_count(), 0u);
}

// Adding the largest seconds value to the current time would overflow a deadline. The source has
// to treat such a limit as one that does not expire.
TEST(MomoSource, LimitTooLargeToAddNeverPasses) {
  runtime::ManualClock clock;
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<FakeCalls>();
  calls->on_create = [gate](auto, const auto&) {
    gate->pass();
    return Result{};
  };
  Harness h(fake_source(calls, std::chrono::seconds::max(), &clock));
  h.send(CreateCommand{1, basic()});
  h.wait_metrics([](const MomoSourceMetrics& m) { return m.open_requests == 1; });
  // Moves the clock by 876,000 hours, about a hundred years, while the call is held. A deadline
  // that had wrapped into the past or been cut short would fire here.
  clock.advance(std::chrono::hours(24 * 365 * 100));
  gate->open();
  auto m = h.wait_metrics([](const MomoSourceMetrics& m) { return m.open_requests == 0; });
  // The call ended normally after the long jump, so it left no zombie and the instance becomes
  // Idle.
  EXPECT_EQ(m.zombie_count, 0u);
  MomoSource source = h.stop();
  EXPECT_EQ(instance::debug(source.find({JobCategory::SensorScan, 1})->state), "Idle");
}

// Error results are queued without waiting for room: when the queue is full the new one is given
// up with a warning, and the loop carries on.
TEST(MomoSource, FullJobDataQueueDropsTheErrorResultWithAWarning) {
  Capture capture;
  auto calls = std::make_shared<FakeCalls>();
  calls->on_create = [](auto, const auto&) {
    return Result{std::unexpect, momo::CallError{momo::CallErrorKind::Operation, 3}};
  };
  // The last argument limits the job-data queue to one element; the command queue keeps its 64.
  Harness h(fake_source(calls), 64, 1);
  h.send(CreateCommand{2, basic()});  // the creation error fills the one slot
  h.wait_metrics(
      [](const MomoSourceMetrics& m) { return m.open_requests == 0 && m.instance_count == 1; });
  // The failed creation already occupies the slot, so the error this scan produces has nowhere to
  // go.
  h.send(ScanCommand{2});
  EXPECT_TRUE(capture.wait_for(Level::Warn, "momo_source::effect",
                               "Failed to send error message - channel full", kWait));
  EXPECT_TRUE(capture.contains(Level::Info, "momo_source::effect",
                               "emitting error Sensor creation failed"));
  // Nobody has read from the queue, so it still holds one result out of the two that were
  // produced.
  EXPECT_EQ(h.results_waiting(), 1u);
}

// A scan that returns an error is only logged. The instance goes back to Idle and stays usable,
// unlike after a failed creation or destruction.
TEST(MomoSource, ScanFailureCompletesLikeASuccess) {
  Capture capture;
  auto calls = std::make_shared<FakeCalls>();
  calls->on_scan = [](auto) {
    return Result{std::unexpect, momo::CallError{momo::CallErrorKind::Operation, -1}};
  };
  Harness h(fake_source(calls));
  h.send(CreateCommand{5, basic()});
  h.send(ScanCommand{5});
  ASSERT_TRUE(capture.wait_for(
      [](const CapturedEvent& e) {
        return e.message == "momo operation failed" && e.field("operation") == "Scan" &&
               e.field("error").value_or("").find("Operation returned -1") != std::string::npos;
      },
      kWait));
  h.wait_metrics([](const MomoSourceMetrics& m) { return m.open_requests == 0; });
  MomoSource source = h.stop();
  EXPECT_EQ(instance::debug(source.find({JobCategory::SensorScan, 5})->state), "Idle");
  // No error result is queued for the failed scan, while a failed creation does queue one.
  EXPECT_EQ(h.results_waiting(), 0u);
}

// Drives handle(), publish_metrics() and process_effect() directly from the test thread, with no
// loop running, so each step's effect can be checked on its own.
TEST(MomoSource, StepsWithoutTheLoop) {
  Capture capture;
  auto calls = std::make_shared<FakeCalls>();
  MomoSource source = fake_source(calls);
  // Taken before the first change, so this receiver can tell later whether a new version has been
  // published.
  auto rx = source.metrics();
  EXPECT_EQ(rx.current(), MomoSourceMetrics{});
  // The JSON object sorts its keys by name, which fixes the order of the text compared here.
  EXPECT_EQ(rx.current().to_json().dump(),
            R"({"channel_load":0,"instance_count":0,"open_requests":0,"zombie_count":0})");

  // A simulated sensor needs no call: the table changes, the receivers see it.
  source.handle(InstanceAction{{JobCategory::SensorScan, 1},
                               instance::Event::create(make_settings(
                                   {{"sensorkind", "fake.one.basic"}, {"simulate", "1"}}))});
  // The argument is the load of the command queue, which the source is told by its caller; it
  // shows up as channel_load.
  source.publish_metrics(3);
  EXPECT_TRUE(rx.has_changed());
  // Marks this version as seen. Without that, has_changed() would remain true and the check
  // further down could not detect a needless publication.
  auto now = *rx.borrow_and_update();
  EXPECT_EQ(now.instance_count, 1u);
  EXPECT_EQ(now.channel_load, 3u);

  // Nothing visible changes: the version stays and no receiver wakes.
  source.handle(InstanceAction{{JobCategory::SensorScan, 1}, instance::Event::scan()});
  // Job 8 is not in the table, so the event fails and is logged, but no counter changes.
  source.handle(InstanceAction{{JobCategory::SensorScan, 8}, instance::Event::scan()});
  source.publish_metrics(3);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(capture.contains(Level::Error, "momo_source", "Failed to process event"));

  // Remove of a job no longer in the table only logs.
  source.process_effect({JobCategory::SensorScan, 99}, instance::RemoveEffect{}, nullptr);
  EXPECT_TRUE(capture.contains(Level::Debug, "momo_source::effect", "Removing instance"));
  EXPECT_EQ(source.instance_count(), 1u);

  // The effect span names a settings-carrying effect without its settings.
  source.process_effect({JobCategory::SensorScan, 2},
                        instance::CreateSensorInstanceEffect{basic("secretive")}, nullptr);
  bool span_seen = false;
  for (const auto& s : capture.span_events()) {
    if (s.name != "process_effect") continue;
    for (const auto& [name, value] : s.fields) {
      // The comparison is for the whole value, so a name followed by its settings would not match.
      if (name == "effect" && value == "CreateSensorInstance") span_seen = true;
    }
  }
  EXPECT_TRUE(span_seen);
  // The effect has launched a call. It still counts as running because there is no loop here to
  // take in its result.
  EXPECT_EQ(source.running_count(), 1u);
}

// Neither an idle instance nor a zombie has a call in flight, so there is nothing to wait for once
// the queue is closed. Both remain in the returned source.
TEST(MomoSource, QueueClosedWithOnlyIdleAndZombieInstancesEndsAtOnce) {
  Capture capture;
  auto calls = std::make_shared<FakeCalls>();
  // Each destroy fails with 5, which turns instance 2 into a zombie, while instance 1 is left
  // idle.
  calls->on_destroy = [](auto) {
    return Result{std::unexpect, momo::CallError{momo::CallErrorKind::Operation, 5}};
  };
  Harness h(fake_source(calls));
  h.send(CreateCommand{1, basic()});
  h.send(CreateCommand{2, basic()});
  h.wait_metrics(
      [](const MomoSourceMetrics& m) { return m.instance_count == 2 && m.open_requests == 0; });
  h.send(DestroyCommand{2});
  h.wait_metrics([](const MomoSourceMetrics& m) { return m.zombie_count == 1; });
  MomoSource source = h.stop();
  EXPECT_TRUE(capture.contains(Level::Info, "momo_source", "Momo source shut down."));
  EXPECT_EQ(source.instance_count(), 2u);
  const std::string table = source.instances_debug();
  // Module id 0 is the index of "fake.one" in the key map; only the idle entry is checked in the
  // text.
  EXPECT_NE(
      table.find("JobId { category: SensorScan, id: 1 }: Instance { state: Idle, module_id: 0 }"),
      std::string::npos);
}

// Destroy-all treats instances by their state: an idle one is destroyed immediately, while one in
// a scan keeps the request until the scan returns.
TEST(MomoSource, DestroyAllDestroysIdleAtOnceAndQueuesBehindARunningScan) {
  Capture capture;
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<FakeCalls>();
  calls->on_scan = [gate](auto) {
    gate->pass();
    return Result{};
  };
  // With a limit of 600 s the held scan cannot turn into a zombie, which destroy-all would skip.
  Harness h(fake_source(calls, 600s));
  h.send(CreateCommand{1, basic()});
  h.send(CreateCommand{2, basic()});
  h.wait_metrics(
      [](const MomoSourceMetrics& m) { return m.instance_count == 2 && m.open_requests == 0; });
  h.send(ScanCommand{1});
  // Makes sure the scan of sensor 1 is in flight before destroy-all is sent; otherwise the two
  // instances would not differ in state.
  h.wait_metrics([](const MomoSourceMetrics& m) { return m.open_requests == 1; });
  h.send(DestroyAllCommand{});
  // The idle one goes at once; the scanning one queues its destruction behind the scan.
  h.wait_metrics([](const MomoSourceMetrics& m) { return m.instance_count == 1; });
  // Once the scan returns, the queued destruction starts by itself and the count goes from 1 to 0
  // without another command.
  gate->open();
  h.wait_metrics(
      [](const MomoSourceMetrics& m) { return m.instance_count == 0 && m.open_requests == 0; });
}

// A running metascan does not accept a destroy: the event is refused with an error, and the
// instance leaves the table only when its own call completes.
TEST(MomoSource, DestroyAllLeavesARunningMetaScanAlone) {
  Capture capture;
  auto gate = std::make_shared<Gate>();
  auto calls = std::make_shared<FakeCalls>();
  calls->on_meta_scan = [gate](auto) {
    gate->pass();
    return Result{};
  };
  Harness h(fake_source(calls, 600s));
  h.send(MetaScanCommand{3, make_settings({{"metascan", "fake.two.discover"}})});
  h.wait_metrics([](const MomoSourceMetrics& m) { return m.open_requests == 1; });
  h.send(DestroyAllCommand{});
  // Waiting for the refusal shows that destroy-all has been handled, so the count checked next is
  // not simply read too early.
  ASSERT_TRUE(capture.wait_for(
      [](const CapturedEvent& e) {
        return e.level == Level::Error && e.target == "momo_source::effect" &&
               e.field("invalid_command")
                   .value_or("")
                   .starts_with("InvalidEvent { command: Destroy, state: MetaScanning }");
      },
      kWait));
  EXPECT_EQ(h.current_metrics().instance_count, 1u);
  gate->open();
  h.wait_metrics([](const MomoSourceMetrics& m) { return m.instance_count == 0; });
}

TEST(MomoSource, JobIdForms) {
  EXPECT_EQ((JobId{JobCategory::SensorScan, 17}).display(), "sensor17");
  // The number follows the prefix directly, so the minus sign of a negative id becomes the only
  // separator.
  EXPECT_EQ((JobId{JobCategory::MetaScan, -3}).display(), "meta-3");
  EXPECT_EQ((JobId{JobCategory::Check, 0}).display(), "check0");
  EXPECT_EQ((JobId{JobCategory::Check, 5}).debug(), "JobId { category: Check, id: 5 }");
  // Equal ids in different categories are different keys. The hash has to take in the category as
  // well, or such pairs would share a hash value.
  EXPECT_NE(JobIdHash{}({JobCategory::SensorScan, 1}), JobIdHash{}({JobCategory::MetaScan, 1}));
}

TEST(MomoSource, MetricsSchema) {
  nlohmann::json schemas = nlohmann::json::object();
  MomoSourceMetrics::register_schema(schemas);
  ASSERT_TRUE(schemas.contains("Momos"));
  const auto& s = schemas["Momos"];
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["description"], "Accumulated metrics of the momo source.");
  // JSON arrays compare element by element, so the order of the required names is part of what is
  // checked.
  EXPECT_EQ(s["required"],
            nlohmann::json({"zombie_count", "instance_count", "open_requests", "channel_load"}));
  EXPECT_EQ(s["properties"]["zombie_count"]["description"],
            "How many threads have exceeded their timeout or have failed to be destroyed?");
  EXPECT_EQ(s["properties"]["instance_count"]["description"],
            "Number of instances (sensors, metascans, etc.) currently registered.");
  EXPECT_EQ(s["properties"]["open_requests"]["description"],
            "Number of currently active momo operations.");
  EXPECT_EQ(s["properties"]["channel_load"]["description"],
            "Number of elements on the inbound channel.");
  for (const char* key : {"zombie_count", "instance_count", "open_requests", "channel_load"}) {
    EXPECT_EQ(s["properties"][key]["type"], "integer");
    EXPECT_EQ(s["properties"][key]["format"], "uint64");
  }
  // A schema of that name already there stays as it was.
  schemas["Momos"] = "mine";
  // A second registration must find the existing entry and leave it alone, even when its content
  // is not a schema at all.
  MomoSourceMetrics::register_schema(schemas);
  EXPECT_EQ(schemas["Momos"], "mine");
  EXPECT_EQ(MomoSourceMetrics::schema_name(), "Momos");
}

// Owns its receiver, so a wait the test gave up on never outlives what it reads.
boost::asio::awaitable<bool> published(runtime::WatchReceiver<MomoSourceMetrics> rx,
                                       std::uint64_t instances) {
  // All three conditions are needed: the queue is empty, no call is open and each expected
  // instance is in the table. Any one alone could hold in the middle of the burst.
  const auto settled = [instances](const MomoSourceMetrics& m) {
    return m.instance_count == instances && m.open_requests == 0 && m.channel_load == 0;
  };
  auto got = co_await rx.wait_for(settled);
  // False means the wait ended without a matching value, so the caller sees a failed expectation
  // instead of made-up metrics.
  co_return got.has_value();
}

// The loop publishes at most once a period: the counters of a burst of steps must still go out
// once the loop has nothing left to do, without any further command to carry them.
TEST(MomoSource, TheCountersOfABurstArePublishedOnceTheLoopIsIdle) {
  auto calls = std::make_shared<FakeCalls>();
  // A long time limit: no call's deadline wakes the loop either.
  Harness h(fake_source(calls, 600s), 256);
  // Fifty commands fit into the queue of 256 at once, so they can pile up as a burst instead of
  // being paced by free slots.
  constexpr int kSensors = 50;
  for (int id = 1; id <= kSensors; ++id) h.send(CreateCommand{id, basic()});
  // Uses its own future rather than block_on(), which would wait for 30 s and abort the process;
  // here a missed publication fails just this test.
  auto all =
      boost::asio::co_spawn(h.io(), published(h.metrics(), kSensors), boost::asio::use_future);
  // The 5 s bound is far below the 600 s call limit, so a deadline cannot be what wakes the loop
  // in time.
  ASSERT_EQ(all.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(all.get());
}

}  // namespace
}  // namespace tarnwick::momo_source::testing

namespace tarnwick::momo_source::testing {
namespace {

// Pins the text forms that end up in the logs, including the mapping from a command to its action
// and job category.
TEST(MomoSource, ActionAndCommandDebugForms) {
  EXPECT_EQ(debug(to_action(ScanCommand{3})),
            "Instance(JobId { category: SensorScan, id: 3 }, Scan)");
  EXPECT_EQ(debug(to_action(DestroyAllCommand{})), "DestroyAll");
  EXPECT_EQ(debug(to_action(CapabilitiesCommand{{momo::Capability::PersistentData}})),
            "Capabilities({PersistentData})");
  const Settings s = basic();
  // The expected text takes the settings' own debug form, so the test does not depend on how
  // settings are printed.
  EXPECT_EQ(debug(to_action(MetaScanCommand{-2, s})),
            "Instance(JobId { category: MetaScan, id: -2 }, MetaScan(" + s.debug() + "))");
  // A command prints its plain job_id; the category appears only after the conversion to an
  // action.
  EXPECT_EQ(debug(MomoSourceCommand{DestroyCommand{9}}), "Destroy { job_id: 9 }");
  // The index is zero-based, so this fixes CapabilitiesCommand as the eighth alternative of the
  // command variant.
  EXPECT_EQ(MomoSourceCommand{CapabilitiesCommand{}}.index(), 7u);
}

// The watcher on a channel of its own, in this process, with the exit taken over by the test.
TEST(HangingThreadsWatcher, FiresAtTheLimitAndEndsQuietlyWhenTheChannelCloses) {
  struct Case {
    std::uint64_t zombies;
    bool close_channel;
    int expected_exit;  // -1: none
  };
  // The limit is 20 zombies, inclusive: 19 does nothing, 20 exits with status 5, and so does 25.
  // The first case closes the channel because nothing else would end the watcher there.
  const Case cases[] = {{19, true, -1}, {20, false, 5}, {25, false, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zombies);
    Capture capture;
    boost::asio::io_context io;
    auto channel = std::make_optional(runtime::make_watch(MomoSourceMetrics{}));
    int exit_status = -1;
    bool watcher_done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await watch_hanging_threads(channel->second,
                                         [&](int status) { exit_status = status; });
          watcher_done = true;
        },
        boost::asio::detached);
    // Lets the watcher start and take its receiver before the channel may be reset. The context
    // can have stopped by the time this returns, so restart() is needed before it is run again.
    io.run_for(std::chrono::milliseconds(1));
    io.restart();
    // The first two values are the zombie and instance counts, kept equal here; the watcher's
    // decision rests on the zombies.
    channel->first.send(MomoSourceMetrics{c.zombies, c.zombies, 0, 0});
    if (c.close_channel) channel.reset();
    io.run();
    EXPECT_TRUE(watcher_done);
    EXPECT_EQ(exit_status, c.expected_exit);
    // The error line must appear exactly when an exit is expected, so the quiet case is checked
    // for its absence too.
    EXPECT_EQ(capture.contains(Level::Error, "tarnwick",
                               "Hanging sensor threads limit reached; exiting probe process"),
              c.expected_exit == 5);
  }
}

// What the modules already reported gets its chance before the exit: the hook the start-up gives
// (the publishers' bounded flush) runs after the reason is logged and before the process ends.
TEST(HangingThreadsWatcher, GivesThePublishersTheirFlushBeforeTheExit) {
  Capture capture;
  boost::asio::io_context io;
  auto [tx, rx] = runtime::make_watch(MomoSourceMetrics{});
  std::vector<std::string> order;
  // The hook only records that it ran. Sharing one list with the exit callback makes the order of
  // the two visible.
  auto flush = [&order]() -> boost::asio::awaitable<void> {
    order.push_back("flush");
    co_return;
  };
  boost::asio::co_spawn(
      io,
      watch_hanging_threads(
          rx, [&](int status) { order.push_back("exit " + std::to_string(status)); }, flush),
      boost::asio::detached);
  // Sent before the context runs, so the watcher has to notice a value that is already there when
  // it starts.
  tx.send(MomoSourceMetrics{20, 20, 0, 0});
  io.run();
  // Comparing the whole list checks the order and also that each step happened exactly once.
  EXPECT_EQ(order, (std::vector<std::string>{"flush", "exit 5"}));
  EXPECT_TRUE(capture.contains(Level::Error, "tarnwick",
                               "Hanging sensor threads limit reached; exiting probe process"));
}

}  // namespace
}  // namespace tarnwick::momo_source::testing
