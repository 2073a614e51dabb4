// The momo source against real test modules (tests/modules), each case with a 1 s time limit.

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "momo/load.h"
#include "momo_source/harness.h"
#include "qmk_logger/capture.h"
#include "support/temp_dir.h"
#include "test_modules/paths.h"
#include "test_modules/recorder.h"

namespace tarnwick::momo_source::testing {
namespace {

using qmk_logger::Level;
using qmk_logger::testing::Capture;
using qmk_logger::testing::CapturedEvent;
using tarnwick::testing::TempDir;

// Loads the test modules once per process, on first use, and hands each case the same store. A
// failed load, or a count other than two modules, aborts the run, because no case could give a
// meaningful result without both test.alpha and test.beta.
const momo::MomoStore& basic_store() {
  static const momo::MomoStore store = [] {
    auto loaded = momo::load_modules(std::filesystem::path(test_modules::kBasicDir) / "quenmark",
                                     test_modules::record_momo_message);
    if (!loaded || loaded->modules.size() != 2) std::abort();
    return std::move(*loaded);
  }();
  return store;
}

// The time limit is 1 s where a case needs a call to exceed it, and generous where a call is held
// on purpose until the test releases it.
MomoSource basic_source(std::chrono::seconds limit = std::chrono::seconds(1)) {
  // Each call builds a fresh source, so instances, zombies and granted capabilities do not carry
  // over from one case to the next; the store is what they share.
  return MomoSource::from_store(basic_store(), limit);
}

// Looks the module index up in the loaded key map, so expected values do not depend on load order.
// An unknown key throws from at() and fails the case.
std::uint64_t index_of(const std::string& key) { return basic_store().key_map.at(key); }

// A file path in `dir` whose creation releases a hanging call. The directory outlives the
// harness, so that a call still hanging at the end of a failed test never finds it gone.
std::string release_path(const TempDir& dir) { return (dir.path() / "release").string(); }

// The temporary stream is closed at the end of the statement, so the file exists and holds its
// content by the time this returns.
void touch(const std::string& path) { std::ofstream(path) << "go"; }

// An event that lacks the field counts as a mismatch, not as an error, so the helper can be used
// on events of other shapes.
bool has_field(const CapturedEvent& e, const char* name, const std::string& value) {
  auto f = e.field(name);
  return f && *f == value;
}

// Allows up to kWait for a matching event. Commands are processed on the harness's thread and
// send() returns once the command is queued, so the log line may come later than the call that
// caused it.
template <typename Pred>
bool logged(const Capture& capture, Pred pred) {
  return capture.wait_for([&](const CapturedEvent& e) { return pred(e); }, kWait);
}

// Follows one instance through a timeout: the scan is given up after 1 s, the instance turns into
// a zombie, and neither a new scan nor the module's late return gets it out of that state.
TEST(MomoSourceModules, ScanPastTheTimeLimitLeavesAZombieThatAnswersWithItsError) {
  Capture capture;
  Harness h(basic_source());
  // The scan sleeps 3000 ms against a limit of 1 s, so it is given up about 2 s before it returns.
  // The result emitted after the sleep is the visible sign that the module has come back.
  h.send(CreateCommand{7, make_settings({{"sensorkind", "test.alpha.basic"},
                                         {"scan.sleep_ms", "3000"},
                                         {"scan.emit", "none"},
                                         {"scan.emit_after", "result"}})});
  // One instance with no open request means the creation has returned, so the timeout expected
  // next can only belong to the scan.
  h.wait_metrics(
      [](const MomoSourceMetrics& m) { return m.instance_count == 1 && m.open_requests == 0; });
  h.send(ScanCommand{7});

  ASSERT_TRUE(logged(capture, [](const CapturedEvent& e) {
    return e.level == Level::Error && e.target == "momo_source::operation" &&
           e.message == "Operation exceeded 1 seconds" && has_field(e, "operation_type", "Scan") &&
           has_field(e, "job_id", "sensor7");
  }));
  auto m = h.wait_metrics([](const MomoSourceMetrics& m) { return m.zombie_count == 1; });
  // The abandoned call no longer counts as open, although the module is still sleeping in it. The
  // instance stays registered and is counted both as an instance and as a zombie.
  EXPECT_EQ(m.open_requests, 0u);
  EXPECT_EQ(m.instance_count, 1u);

  // This scan is answered from the stored failure: the sensor gets an error result with code 103
  // instead of another attempt.
  h.send(ScanCommand{7});
  auto result = h.next_result();
  EXPECT_EQ(result.sensor_result().message(), "Instance action timed out");
  EXPECT_EQ(result.sensor_result().error_code(), 103);
  EXPECT_EQ(result.sensor_result().response(), 2);
  EXPECT_EQ(result.sensor_result().sensor_id(), 7);

  // The module's late return (its result after the sleep) changes nothing.
  ASSERT_TRUE(test_modules::wait_for_received([](const std::vector<test_modules::Received>& all) {
    for (const auto& r : all) {
      auto msg = test_modules::decode(r);
      if (msg && msg->has_sensor_result() && msg->sensor_result().sensor_id() == 7) return true;
    }
    return false;
  }));
  // Asked again after the module has returned, the instance must give the same answer. A late
  // result that was still accepted would have put it back to Idle.
  h.send(ScanCommand{7});
  EXPECT_EQ(h.next_result().sensor_result().message(), "Instance action timed out");

  MomoSource source = h.stop();
  const instance::Instance* inst = source.find({JobCategory::SensorScan, 7});
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(instance::debug(inst->state), "Failed(Timeout)");
  EXPECT_TRUE(capture.contains(Level::Info, "momo_source", "Momo source shut down."));
}

// A destruction that returns an error leaves the entry in the table as a zombie, and later destroy
// requests must pass it by.
TEST(MomoSourceModules, FailedDestroyMakesAZombieThatStaysInTheTable) {
  Capture capture;
  Harness h(basic_source());
  // The module's destroy call returns 5, which comes back in the logged error as "Operation
  // returned 5".
  h.send(CreateCommand{
      3, make_settings({{"sensorkind", "test.beta.basic"}, {"destroy.status", "5"}})});
  h.wait_metrics(
      [](const MomoSourceMetrics& m) { return m.instance_count == 1 && m.open_requests == 0; });
  h.send(DestroyCommand{3});
  ASSERT_TRUE(logged(capture, [](const CapturedEvent& e) {
    return e.level == Level::Warn && e.target == "momo_source::operation" &&
           e.message == "momo operation failed" &&
           e.field("error").value_or("").find("Operation returned 5") != std::string::npos &&
           has_field(e, "operation", "Destruction");
  }));
  auto m = h.wait_metrics([](const MomoSourceMetrics& m) { return m.zombie_count == 1; });
  EXPECT_EQ(m.instance_count, 1u);

  // A zombie is never destroyed again: destroy-all skips it and shutdown does not wait for it.
  h.send(DestroyAllCommand{});
  ASSERT_TRUE(logged(capture, [](const CapturedEvent& e) {
    return e.level == Level::Warn && e.message == "skipping destruction for undead momo";
  }));
  MomoSource source = h.stop();
  // The harness's work guard keeps the io_context running after the task has ended, so shutdown()
  // can still be driven on it while the test owns the source.
  h.block_on(source.shutdown());
  EXPECT_EQ(source.instance_count(), 1u);
  EXPECT_EQ(source.zombie_count(), 1u);
  // One destroy call in total, from the DestroyCommand; destroy-all and shutdown() have added
  // none.
  EXPECT_EQ(capture.count(Level::Trace, "momo::monitoring_module", "Destroying instance"), 1u);
}

// Takes the capability grant through absent, present and withdrawn, and checks that it is judged
// when an instance is created, not each time it is scanned.
TEST(MomoSourceModules, PersistentSensorNeedsItsCapabilityGrantedFirst) {
  Capture capture;
  Harness h(basic_source());
  const auto persistent = [] {
    return make_settings({{"sensorkind", "test.alpha.persistent"}}, "needs-persistent");
  };

  // The capability set has not been granted yet, so the create is refused, but an entry remains
  // that can answer later scans with code 102.
  h.send(CreateCommand{1, persistent()});
  ASSERT_TRUE(logged(capture, [](const CapturedEvent& e) {
    return e.level == Level::Error && e.target == "momo_source" &&
           has_field(e, "missing_capabilities", "{PersistentData}") &&
           has_field(e, "module_id", std::to_string(index_of("test.alpha")));
  }));
  h.send(ScanCommand{1});
  auto result = h.next_result();
  EXPECT_EQ(result.sensor_result().error_code(), 102);
  EXPECT_EQ(result.sensor_result().message(),
            "Sensor is incompatible, due to missing capabilities {PersistentData}");

  // Granted: a new instance is created by the module.
  h.send(CapabilitiesCommand{momo::CapabilitySet{momo::Capability::PersistentData}});
  // A new id is used because the grant is checked here on a fresh create; sensor 1 keeps the
  // failure it was given earlier.
  h.send(CreateCommand{2, persistent()});
  auto m = h.wait_metrics(
      [](const MomoSourceMetrics& m) { return m.instance_count == 2 && m.open_requests == 0; });
  EXPECT_EQ(m.zombie_count, 0u);
  EXPECT_TRUE(capture.contains(Level::Trace, "momo::monitoring_module", "Creating instance"));

  // The empty grant makes it missing again, for new instances only.
  h.send(CapabilitiesCommand{momo::CapabilitySet{}});
  h.send(CreateCommand{3, persistent()});
  h.send(ScanCommand{3});
  EXPECT_EQ(h.next_result().sensor_result().error_code(), 102);
  h.send(ScanCommand{2});  // the granted one scans normally: no error result

  // A one-off scan of an incompatible sensor leaves no instance and reports at once.
  h.send(ScanPausedCommand{4, persistent()});
  auto one_off = h.next_result();
  EXPECT_EQ(one_off.sensor_result().sensor_id(), 4);
  EXPECT_EQ(one_off.sensor_result().error_code(), 102);

  // Stopping waits for the task to end, so the scan of sensor 2 is over before its state is read
  // as Idle.
  MomoSource source = h.stop();
  EXPECT_EQ(source.find({JobCategory::SensorScan, 4}), nullptr);
  EXPECT_EQ(instance::debug(source.find({JobCategory::SensorScan, 2})->state), "Idle");
  EXPECT_EQ(instance::debug(source.find({JobCategory::SensorScan, 3})->state),
            "Failed(MissingCapabilities({PersistentData}))");
  // Three results were expected and three were taken: the scans of 1 and 3 and the one-off 4. An
  // empty queue shows that the refused creates and the scan of 2 added nothing.
  EXPECT_EQ(h.results_waiting(), 0u);
}

// With the simulate setting the source answers by itself: the create and the scan both finish
// without the module being called.
TEST(MomoSourceModules, SimulatedSensorMakesNoCallAndReportsCode34) {
  Capture capture;
  Harness h(basic_source());
  h.send(CreateCommand{9, make_settings({{"sensorkind", "test.alpha.basic"}, {"simulate", "1"}})});
  // No call is made, so open_requests never rises for this create; the log line is the signal that
  // it has been processed.
  ASSERT_TRUE(capture.wait_for(Level::Info, "momo_source", "Simulating error for basic", kWait));
  h.send(ScanCommand{9});
  auto result = h.next_result();
  EXPECT_EQ(result.sensor_result().error_code(), 34);
  EXPECT_EQ(result.sensor_result().message(), "#O34");
  // Checked after the scan's result has arrived, when both commands have been handled and a call
  // would already have left its trace.
  EXPECT_FALSE(capture.contains(Level::Trace, "momo::monitoring_module", "Creating instance"));
  EXPECT_FALSE(capture.contains(Level::Trace, "momo::monitoring_module", "Scanning instance"));

  // A create without the flag brings it back into service.
  h.send(CreateCommand{9, make_settings({{"sensorkind", "test.alpha.basic"}})});
  h.wait_metrics([](const MomoSourceMetrics& m) { return m.open_requests == 0; });
  MomoSource source = h.stop();
  EXPECT_EQ(instance::debug(source.find({JobCategory::SensorScan, 9})->state), "Idle");
}

// Holds one sensor inside its scan while another goes through its whole life, which shows that a
// blocked module call does not block the command loop.
TEST(MomoSourceModules, CallbackFromTheModulesThreadDuringAScanDoesNotStallOthers) {
  TempDir dir;
  // The limit is four times kWait, 120 s, so the held scan cannot time out while the test sits in
  // one of its 30 s waits.
  Harness h(basic_source(kWait * 4));
  const std::string release = release_path(dir);
  // The scan itself emits nothing and blocks until the release file exists; its result comes from
  // a thread the module starts.
  h.send(CreateCommand{11, make_settings({{"sensorkind", "test.alpha.basic"},
                                          {"scan.emit", "none"},
                                          {"scan.thread_emit", "result"},
                                          {"scan.hang", release}})});
  h.send(CreateCommand{12, make_settings({{"sensorkind", "test.beta.basic"}})});
  h.wait_metrics(
      [](const MomoSourceMetrics& m) { return m.instance_count == 2 && m.open_requests == 0; });
  // The recorder outlives a single case, so older messages are cleared before the scan whose
  // report is awaited.
  test_modules::clear_received();
  h.send(ScanCommand{11});

  // The module's own thread reports while the scan is still running.
  ASSERT_TRUE(test_modules::wait_for_received([](const std::vector<test_modules::Received>& all) {
    for (const auto& r : all) {
      auto msg = test_modules::decode(r);
      if (msg && msg->has_sensor_result() && msg->sensor_result().sensor_id() == 11) {
        return r.thread != std::this_thread::get_id();
      }
    }
    return false;
  }));
  // Published within the metrics period, and still the case: the scan has not returned.
  h.wait_metrics([](const MomoSourceMetrics& m) { return m.open_requests == 1; });
  EXPECT_EQ(h.current_metrics().open_requests, 1u);

  // Another instance is created, scanned and destroyed meanwhile.
  h.send(ScanCommand{12});
  h.send(DestroyCommand{12});
  // The count falls from 2 to 1 while the release file does not exist yet, so sensor 12 was
  // destroyed with the scan of 11 still in progress.
  h.wait_metrics([](const MomoSourceMetrics& m) { return m.instance_count == 1; });

  touch(release);
  auto m = h.wait_metrics([](const MomoSourceMetrics& m) { return m.open_requests == 0; });
  EXPECT_EQ(m.zombie_count, 0u);
  MomoSource source = h.stop();
  EXPECT_EQ(instance::debug(source.find({JobCategory::SensorScan, 11})->state), "Idle");
}

TEST(MomoSourceModules, MetaScanAndCheckLeaveTheTableWhenTheyComplete) {
  Capture capture;
  Harness h(basic_source());
  // The metascan and the check both use id 5 and do not collide, because the table key is the
  // category together with the id.
  h.send(MetaScanCommand{5, make_settings({{"metascan", "test.alpha.discover"}})});
  h.send(CheckCommand{5, make_settings({{"checkkind", "test.beta.connect"}})});
  h.wait_metrics(
      [](const MomoSourceMetrics& m) { return m.instance_count == 0 && m.open_requests == 0; });
  EXPECT_TRUE(
      capture.contains(Level::Trace, "momo::monitoring_module", "Running metascan on instance"));
  EXPECT_TRUE(
      capture.contains(Level::Trace, "momo::monitoring_module", "Running check on instance"));
  EXPECT_EQ(capture.count(Level::Debug, "momo_source::effect", "Removing instance"), 2u);
}

// A one-off job creates, scans and destroys its instance from a single command. Holding the
// destroy call open makes the last of these steps observable.
TEST(MomoSourceModules, OneOffJobIsCountedUntilItsDestructionCompletes) {
  TempDir dir;
  Harness h(basic_source(kWait * 4));
  const std::string release = release_path(dir);
  h.send(ScanPausedCommand{
      6, make_settings({{"sensorkind", "test.alpha.basic"}, {"destroy.hang", release}})});
  auto m = h.wait_metrics([](const MomoSourceMetrics& m) { return m.instance_count == 1; });
  EXPECT_EQ(m.instance_count, 1u);
  // Scanned, and now destroying: still in the table until the destruction completes.
  ASSERT_TRUE(test_modules::wait_for_received([](const std::vector<test_modules::Received>& all) {
    for (const auto& r : all) {
      auto msg = test_modules::decode(r);
      if (msg && msg->has_sensor_result() && msg->sensor_result().sensor_id() == 6) return true;
    }
    return false;
  }));
  // The received result proves the scan has run, yet the entry is still counted, since the destroy
  // call waits for the release file.
  EXPECT_EQ(h.current_metrics().instance_count, 1u);
  touch(release);
  h.wait_metrics(
      [](const MomoSourceMetrics& m) { return m.instance_count == 0 && m.open_requests == 0; });
}

// Sends commands that cannot be carried out, one kind after another. Each must end in a logged
// error, with the loop still serving the next one.
TEST(MomoSourceModules, BadCommandsAreLoggedAndDropped) {
  Capture capture;
  Harness h(basic_source());
  // Matches on part of the error text, so each check names just the piece that identifies its
  // failure.
  const auto failed_with = [&](const std::string& text) {
    return logged(capture, [&](const CapturedEvent& e) {
      return e.level == Level::Error && e.message == "Failed to process event" &&
             e.field("error").value_or("").find(text) != std::string::npos;
    });
  };

  h.send(CreateCommand{1, make_settings({{"sensorkind", "test.nope.basic"}})});
  EXPECT_TRUE(capture.wait_for(Level::Warn, "momo::momo_store", "Unexpected settings", kWait));
  EXPECT_TRUE(failed_with("Failed to find momo"));

  // The refused create left no entry behind, so this scan finds nothing to act on, and a scan does
  // not create an instance.
  h.send(ScanCommand{1});
  EXPECT_TRUE(failed_with("No instance (and not an event which creates one): Scan"));

  // The module part, test.alpha, is known but its sensor foo is not, so the request is turned away
  // by the requirement lookup and not by the module lookup.
  h.send(CreateCommand{2, make_settings({{"sensorkind", "test.alpha.foo"}})});
  EXPECT_TRUE(failed_with("No requirements registered, ignoring request (module id: " +
                          std::to_string(index_of("test.alpha")) + ", sensor name: foo"));

  h.send(CreateCommand{3, make_settings({{"sensorkind", "test.alpha.basic"}})});
  // Exactly one instance also confirms that the failed creates for ids 1 and 2 left nothing in the
  // table.
  h.wait_metrics(
      [](const MomoSourceMetrics& m) { return m.instance_count == 1 && m.open_requests == 0; });
  // Id 3 already belongs to test.alpha. A create that names test.beta is refused, and the existing
  // instance keeps its module, as the final check confirms.
  h.send(CreateCommand{3, make_settings({{"sensorkind", "test.beta.basic"}}, "moved")});
  EXPECT_TRUE(capture.wait_for(Level::Warn, "momo_source", "Module ID mismatch", kWait));
  EXPECT_TRUE(failed_with("New create for existing instance but with a different momo: moved"));

  MomoSource source = h.stop();
  EXPECT_EQ(source.instance_count(), 1u);
  EXPECT_EQ(source.find({JobCategory::SensorScan, 3})->module_id, index_of("test.alpha"));
}

TEST(MomoSourceModules, ShutdownDestroysEveryInstanceAndServesItsCalls) {
  Capture capture;
  Harness h(basic_source());
  // Each destroy call takes 50 ms, so shutdown() has running calls to wait for.
  for (int id = 1; id <= 3; ++id) {
    h.send(CreateCommand{
        id, make_settings({{"sensorkind", "test.beta.plain"}, {"destroy.sleep_ms", "50"}})});
  }
  h.wait_metrics(
      [](const MomoSourceMetrics& m) { return m.instance_count == 3 && m.open_requests == 0; });
  MomoSource source = h.stop();
  // Ending the task does not destroy idle instances: all three are still there until shutdown() is
  // called.
  EXPECT_EQ(source.instance_count(), 3u);
  h.block_on(source.shutdown());
  EXPECT_EQ(source.instance_count(), 0u);
  EXPECT_EQ(source.running_count(), 0u);
  bool listed = false;
  for (const auto& e : capture.events()) {
    // The opening brace followed directly by JobId matches only a list with at least one entry, so
    // an empty list would not pass.
    if (e.message.starts_with("Shutting down remaining momo operations: {JobId")) listed = true;
  }
  EXPECT_TRUE(listed);
  // One serviced event for each of the three destructions, which shows that shutdown() handled
  // their results and did not merely drop the entries.
  EXPECT_EQ(capture.count(Level::Trace, "momo_source", "Servicing remaining momo event"), 3u);
}

}  // namespace
}  // namespace tarnwick::momo_source::testing
