/*
 * Loads real shared libraries built for the tests and drives them through MonitoringModule and the
 * free functions that create, scan, check and destroy by job number. What a module sends back goes
 * through the callback given to load into a recorder that the tests share, so results are picked
 * out by job number and runtime lines by context number. Load covers the library, its api level,
 * initialization and the two-step fetch of its description. The later tests cover return statuses,
 * optional symbols, decrypted settings and threads. A sensor has to be created before it is
 * scanned, and scanning it after destroy fails.
 */
#include "momo/monitoring_module.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "momo/quote.h"
#include "momo/sensor_settings.h"
#include "protobuf_messages/next.h"
#include "qmk_crypto/testing.h"
#include "qmk_logger/capture.h"
#include "temp_dir.h"
#include "test_modules/paths.h"
#include "test_modules/recorder.h"

namespace tarnwick::momo {

namespace {

namespace fs = std::filesystem;
using momo::MonitoringModule;
using momo::SensorSettings;
using qmk_logger::Level;
using qmk_logger::testing::Capture;

constexpr const char* kTarget = "momo::monitoring_module";

fs::path loader_module(const std::string& name) {
  return fs::path(TEST_MODULES_LOADER_DIR) / "quenmark" / name;
}

// The library name comes from the last part of the directory: a directory ending in "gamma" gives
// "libgamma.so" inside it.
fs::path library_of(const fs::path& dir) { return dir / ("lib" + dir.filename().string() + ".so"); }

SensorSettings settings_with(const std::map<std::string, std::string>& values) {
  autogen::next::SensorDataMessage message;
  for (const auto& [key, value] : values) (*message.mutable_settings())[key] = value;
  return SensorSettings::from_decrypted(std::move(message));
}

// Loads a module that must load; the context is unique per test so that its messages can be told
// apart from those of other modules.
std::shared_ptr<MonitoringModule> load_ok(const fs::path& dir, std::uint64_t context) {
  auto loaded = MonitoringModule::load(dir, context, test_modules::record_momo_message);
  if (!loaded) {
    // A failure here is recorded without ending the test, since this helper returns a value.
    // Callers therefore check the pointer before they use it.
    ADD_FAILURE() << loaded.error().display();
    return nullptr;
  }
  return loaded->module;
}

// Sensor results the module sent for job `id` through the callback.
std::vector<autogen::momo::SensorResultMessage> results_for(std::int32_t id) {
  std::vector<autogen::momo::SensorResultMessage> results;
  // The recorder also holds messages from other jobs and tests, so each caller needs a job number
  // of its own. Items that do not decode, or that carry another kind of message, are skipped.
  for (const auto& item : test_modules::received()) {
    auto message = test_modules::decode(item);
    if (message && message->has_sensor_result() && message->sensor_result().sensor_id() == id) {
      results.push_back(message->sensor_result());
    }
  }
  return results;
}

TEST(MonitoringModuleLoad, Variants) {
  struct Case {
    const char* module;
    std::string error;  // empty: loads
  };
  const std::string missing = "Expected function, got error.";
  // Each entry names a test module and the full text expected from load. An empty text means that
  // the module must load, even when it lacks metadata, as no_meta does. A failed description call,
  // a changed or zero size and an overrun all end in the same MIM failure, whereas bytes that
  // arrive but do not parse give the decode error.
  const Case cases[] = {
      {"gamma", ""},
      {"delta", ""},
      {"minimal", ""},
      {"no_meta", ""},  // loads; the loader refuses it for its missing metadata
      {"level4", "api level `4` is not supported"},
      {"level7", "api level `7` is not supported"},
      {"init_fails", "initialization of monitoring module at " +
                         momo::debug_path(library_of(loader_module("init_fails"))) +
                         " returned -3"},
      {"no_init", missing},
      {"no_api_level", missing},
      {"no_mim_sync", missing},
      {"mim_first_fails", "loading MIM failed"},
      {"mim_second_fails", "loading MIM failed"},
      {"mim_size_changes", "loading MIM failed"},
      {"mim_size_zero", "loading MIM failed"},
      {"mim_wrong_kind", "loading MIM failed"},
      {"mim_overrun", "loading MIM failed"},
      {"mim_garbage", "could not decode MIM"},
      {"mim_huge", "could not decode MIM"},
  };
  // One capture spans the whole loop, because the checks after it count log lines across all the
  // cases.
  Capture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    auto loaded =
        MonitoringModule::load(loader_module(c.module), 0, test_modules::record_momo_message);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      EXPECT_EQ(loaded->module->library_path(), library_of(loader_module(c.module)));
      EXPECT_EQ(loaded->description.has_meta_data(), std::string(c.module) != "no_meta");
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().display(), c.error);
    }
  }
  // A refused level is still logged first, as an unsigned number.
  EXPECT_TRUE(capture.contains(Level::Debug, kTarget, "Api level: 4"));
  EXPECT_TRUE(capture.contains(Level::Debug, kTarget, "Api level: 7"));
  EXPECT_EQ(capture.count(Level::Debug, kTarget, "Api level: 5"), 1u);  // gamma
  // Every module but no_api_level reported its level.
  std::size_t levels = 0;
  for (const auto& event : capture.events()) {
    if (event.level == Level::Debug && event.message.starts_with("Api level: ")) ++levels;
  }
  // With 18 cases this expects 17 lines. Modules that fail later, such as no_init and the mim_
  // ones, must therefore have logged their level before the failure.
  EXPECT_EQ(levels, std::size(cases) - 1);
}

// Peak resident memory of this process, in bytes.
std::size_t peak_resident() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in kilobytes, hence the factor of 1024. The value is a high-water mark
  // that never falls, so a large buffer that was touched and then released still shows.
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

TEST(MonitoringModuleLoad, AnAnnouncedSizeCostsOnlyWhatTheModuleWrites) {
  // The module announces almost 4 GiB and writes a few hundred bytes: it is refused, and the
  // probe's memory never grew by the announced size.
  const std::size_t before = peak_resident();
  auto loaded =
      MonitoringModule::load(loader_module("mim_huge"), 0, test_modules::record_momo_message);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, momo::MonitoringModuleErrorKind::DecodeMim);
  // The limit of 1 GiB leaves ample room for normal growth, yet is far below the announced size. A
  // loader that filled the whole buffer up front would exceed it.
  EXPECT_LT(peak_resident(), before + (std::size_t{1} << 30));
}

TEST(MonitoringModuleLoad, MissingLibrary) {
  const fs::path dir = loader_module("empty_dir");
  auto loaded = MonitoringModule::load(dir, 0, test_modules::record_momo_message);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, momo::MonitoringModuleErrorKind::Load);
  // Only the start, the end and the system's "No such file" phrase are compared, because the rest
  // of the wording belongs to the dynamic linker.
  const std::string prefix =
      "could not load monitoring module at " + momo::debug_path(library_of(dir)) + ": `DlOpen(\"";
  const std::string display = loaded.error().display();
  EXPECT_TRUE(display.starts_with(prefix)) << display;
  EXPECT_TRUE(display.ends_with("\")`")) << display;
  EXPECT_NE(display.find("No such file or directory"), std::string::npos) << display;
}

TEST(MonitoringModuleLoad, InvalidUnicodeInTheDirectoryName) {
  testing::TempDir temp;
  // The byte 0xff never occurs in valid UTF-8. The directory holds no library, yet the expected
  // error is the Unicode one, so the name has to be checked before the library is opened. The
  // message quotes the directory, not the library path inside it.
  const fs::path dir = temp.path() / "bad\xff";
  fs::create_directory(dir);
  auto loaded = MonitoringModule::load(dir, 0, test_modules::record_momo_message);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "Invalid unicode in module path: " + momo::debug_path(dir));
  EXPECT_TRUE(momo::debug_path(dir).ends_with("/bad\\xff\"")) << momo::debug_path(dir);
}

TEST(MonitoringModuleLoad, LogsAndDescription) {
  Capture capture;
  const fs::path dir = loader_module("gamma");
  auto loaded = MonitoringModule::load(dir, 7, test_modules::record_momo_message);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_TRUE(capture.contains(Level::Debug, kTarget,
                               "Loading module: " + momo::debug_path(library_of(dir))));
  EXPECT_TRUE(capture.contains(Level::Debug, kTarget, "Api level: 5"));

  const auto& description = loaded->description;
  EXPECT_EQ(description.meta_data().vendor(), "test");
  EXPECT_EQ(description.meta_data().name(), "gamma");
  EXPECT_EQ(description.revision(), 1u);
  EXPECT_EQ(description.sensors().size(), 3u);
  EXPECT_EQ(loaded->module->context(), 7u);
  // The module received the context number at InitializeModule and passes it back.
  EXPECT_TRUE(test_modules::wait_for_runtime_line("init test.gamma context 7"));
  bool init_with_context = false;
  for (const auto& [context, text] : test_modules::runtime_log_lines()) {
    // The number in the text is what the module was given at initialization, and the paired
    // context is what came back with the callback. Both have to be 7, so a context lost in either
    // direction fails the test.
    if (text == "init test.gamma context 7") init_with_context = context == 7;
  }
  EXPECT_TRUE(init_with_context);
}

TEST(MonitoringModuleLoad, DescriptionProtocol) {
  // Size query with a null buffer, then a non-null buffer of exactly that size, flag 1 both times.
  auto delta =
      MonitoringModule::load(loader_module("delta"), 31, test_modules::record_momo_message);
  ASSERT_TRUE(delta.has_value());
  auto zero =
      MonitoringModule::load(loader_module("mim_size_zero"), 32, test_modules::record_momo_message);
  ASSERT_FALSE(zero.has_value());
  std::vector<std::string> delta_calls, zero_calls;
  for (const auto& [context, text] : test_modules::runtime_log_lines()) {
    if (!text.starts_with("mim call")) continue;
    // Everything before " buffer " is dropped, leaving only the arguments to compare. This relies
    // on each "mim call" line containing that word, since substr throws when find returns npos.
    if (context == 31) delta_calls.push_back(text.substr(text.find(" buffer ")));
    if (context == 32) zero_calls.push_back(text.substr(text.find(" buffer ")));
  }
  ASSERT_EQ(zero_calls.size(), 2u);
  EXPECT_EQ(zero_calls[0], " buffer null size 0 flag 1");
  // A size of zero does not stop the second call, and the buffer must still be non-null. An empty
  // std::vector may return null from data(), so passing that pointer straight on would not be
  // enough.
  EXPECT_EQ(zero_calls[1], " buffer set size 0 flag 1");
  ASSERT_GE(delta_calls.size(), 2u);
  EXPECT_EQ(delta_calls[delta_calls.size() - 2], " buffer null size 0 flag 1");
  EXPECT_TRUE(delta_calls.back().starts_with(" buffer set size ")) << delta_calls.back();
  EXPECT_NE(delta_calls.back(), " buffer set size 0 flag 1");
}

TEST(MonitoringModuleCalls, SensorLifecycleWithTraceLines) {
  auto module = load_ok(fs::path(TEST_MODULES_BASIC_DIR) / "quenmark" / "alpha", 0);
  ASSERT_TRUE(module);
  // The capture starts after the load, so it holds only what the calls below log.
  Capture capture;
  const std::int32_t id = 101;
  ASSERT_TRUE(
      momo::create_sensor_instance(*module, id, settings_with({{"result.message", "first"}})));
  ASSERT_TRUE(momo::execute_sensor_scan(*module, id));
  ASSERT_TRUE(momo::destroy_sensor_instance(*module, id));
  // The destroyed instance is unknown to the module, which answers 404. That status comes back as
  // an ordinary operation error, and the result count below shows that the second scan sent
  // nothing.
  auto after = momo::execute_sensor_scan(*module, id);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), "Operation returned 404");

  const auto results = results_for(id);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].message(), "first");

  struct Expected {
    const char* message;
    const char* field;
  };
  for (const Expected& e :
       {Expected{"Creating instance", "sensor_id"}, Expected{"Scanning instance", "sensor_id"},
        Expected{"Destroying instance", "sensor_id"}}) {
    SCOPED_TRACE(e.message);
    bool found = false;
    for (const auto& event : capture.events()) {
      if (event.level == Level::Trace && event.target == kTarget && event.message == e.message) {
        found = true;
        EXPECT_EQ(event.field(e.field), "101");
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST(MonitoringModuleCalls, NegativeJobNumbersPassAsTheSameBits) {
  auto module = load_ok(fs::path(TEST_MODULES_BASIC_DIR) / "quenmark" / "alpha", 0);
  ASSERT_TRUE(module);
  Capture capture;
  // As an unsigned 32-bit number this id is 2294967295, above the largest signed value. The round
  // trip works only if the bits are kept in both directions, and the trace lines must still show
  // the signed form.
  const std::int32_t id = -2000000001;
  ASSERT_TRUE(momo::create_sensor_instance(*module, id, settings_with({})));
  ASSERT_TRUE(momo::execute_sensor_scan(*module, id));
  // The module keyed the instance by the bits it received and reports them back unchanged.
  EXPECT_EQ(results_for(id).size(), 1u);
  ASSERT_TRUE(momo::destroy_sensor_instance(*module, id));
  EXPECT_EQ(momo::execute_sensor_scan(*module, id).error().display(), "Operation returned 404");
  for (const auto& event : capture.events()) {
    if (event.level == Level::Trace && event.target == kTarget) {
      EXPECT_EQ(event.field("sensor_id"), "-2000000001") << event.message;
    }
  }
}

TEST(MonitoringModuleCalls, MetaScanAndCheck) {
  auto module = load_ok(fs::path(TEST_MODULES_BASIC_DIR) / "quenmark" / "beta", 0);
  ASSERT_TRUE(module);
  Capture capture;
  ASSERT_TRUE(momo::execute_meta_scan(*module, 202, settings_with({})));
  // The call itself succeeds although the check reports failure. The return status says whether
  // the module ran the check, and the outcome arrives separately in the callback message.
  ASSERT_TRUE(momo::execute_check(*module, 203, settings_with({{"check.success", "0"}})));
  // Returns the field of the first trace event with this message, or nothing when no such event
  // was logged, so a missing line fails the comparison with the expected id.
  auto event_field = [&](const char* message, const char* field) -> std::optional<std::string> {
    for (const auto& event : capture.events()) {
      if (event.level == Level::Trace && event.message == message) return event.field(field);
    }
    return std::nullopt;
  };
  EXPECT_EQ(event_field("Running metascan on instance", "metascan_id"), "202");
  EXPECT_EQ(event_field("Running check on instance", "check_id"), "203");

  bool meta_seen = false, check_seen = false;
  for (const auto& item : test_modules::received()) {
    auto message = test_modules::decode(item);
    if (!message) continue;
    // The metascan number comes back in the sensor_id field of its result, whereas a check result
    // has a check_id field of its own.
    if (message->has_meta_result() && message->meta_result().sensor_id() == 202) {
      meta_seen = true;
      // The second argument of ExecuteMetaScan is always 0.
      EXPECT_EQ(message->meta_result().message(), "metascan arg 0");
    }
    if (message->has_check_result() && message->check_result().check_id() == 203) {
      check_seen = true;
      EXPECT_FALSE(message->check_result().success());
    }
  }
  EXPECT_TRUE(meta_seen);
  EXPECT_TRUE(check_seen);
}

TEST(MonitoringModuleCalls, Statuses) {
  auto module = load_ok(fs::path(TEST_MODULES_BASIC_DIR) / "quenmark" / "alpha", 0);
  ASSERT_TRUE(module);
  struct Case {
    const char* status;
    const char* display;  // null: success
  };
  // Statuses are read as signed 32-bit numbers, so 4294967295 becomes -1 and 2147483648 becomes
  // -2147483648. Anything other than zero is an error, positive values included.
  const Case cases[] = {
      {"0", nullptr},
      {"1", "Operation returned 1"},
      {"-7", "Operation returned -7"},
      {"4294967295", "Operation returned -1"},
      {"2147483648", "Operation returned -2147483648"},
  };
  std::int32_t id = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case takes a fresh id, 301 to 305, so an instance created by one case cannot affect the
    // next. The three calls within a case share the id.
    ++id;
    auto created =
        momo::create_sensor_instance(*module, id, settings_with({{"create.status", c.status}}));
    auto meta =
        momo::execute_meta_scan(*module, id, settings_with({{"metascan.status", c.status}}));
    auto check = momo::execute_check(*module, id, settings_with({{"check.status", c.status}}));
    // The loop goes over pointers because the three results have the same type and need no
    // copying. A null display stands for success and must be tested before it is compared as text.
    for (const auto* result : {&created, &meta, &check}) {
      if (!c.display) {
        EXPECT_TRUE(result->has_value());
      } else {
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().display(), c.display);
      }
    }
  }
  // A failing destroy and scan of a live instance.
  ASSERT_TRUE(momo::create_sensor_instance(
      *module, 399, settings_with({{"destroy.status", "9"}, {"scan.status", "-2"}})));
  // The statuses for scan and destroy were part of the settings given at creation, which itself
  // succeeded. The module keeps them with the instance and returns them when the matching call is
  // made.
  EXPECT_EQ(momo::execute_sensor_scan(*module, 399).error().display(), "Operation returned -2");
  EXPECT_EQ(momo::destroy_sensor_instance(*module, 399).error().display(), "Operation returned 9");
}

TEST(MonitoringModuleCalls, MissingSymbolsFailOnlyTheirCall) {
  auto module = load_ok(fs::path(TEST_MODULES_MINIMAL_DIR) / "quenmark" / "minimal", 0);
  ASSERT_TRUE(module);
  Capture capture;
  // The module loaded without the check and metascan functions, so their absence shows up only
  // here, as an error of the call. The module stays usable afterwards.
  auto check = momo::execute_check(*module, 11, settings_with({}));
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().kind, momo::CallErrorKind::MissingSymbol);
  EXPECT_EQ(check.error().display(), "Expected function, got error.");
  auto meta = momo::execute_meta_scan(*module, 12, settings_with({}));
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().kind, momo::CallErrorKind::MissingSymbol);
  EXPECT_EQ(meta.error().display(), "Expected function, got error.");
  // The TRACE line precedes the call, whether or not the symbol resolved.
  std::map<std::string, std::optional<std::string>> announced;
  for (const auto& event : capture.events()) {
    if (event.level != Level::Trace || event.target != kTarget) continue;
    if (event.message == "Running check on instance")
      announced[event.message] = event.field("check_id");
    if (event.message == "Running metascan on instance")
      announced[event.message] = event.field("metascan_id");
  }
  // Comparing the whole map proves that both lines were logged, each with its own id, even though
  // neither call could reach the module.
  EXPECT_EQ(announced,
            (std::map<std::string, std::optional<std::string>>{
                {"Running check on instance", "11"}, {"Running metascan on instance", "12"}}));
  // Sensors still work.
  EXPECT_TRUE(momo::create_sensor_instance(*module, 2, settings_with({})));
  EXPECT_TRUE(momo::execute_sensor_scan(*module, 2));
  EXPECT_TRUE(momo::destroy_sensor_instance(*module, 2));
}

TEST(MonitoringModuleCalls, SettingsReachTheModuleDecrypted) {
  auto module = load_ok(fs::path(TEST_MODULES_BASIC_DIR) / "quenmark" / "alpha", 0);
  ASSERT_TRUE(module);
  // This test goes through from_message with a private key, where the others use from_decrypted.
  // The password is encrypted for that key first, so it has to be decrypted on the way to the
  // module.
  const qmk_crypto::PrivateKey key = qmk_crypto::generate_key_pair();
  autogen::next::SensorDataMessage message;
  (*message.mutable_settings())["scan.emit"] = "echo";
  (*message.mutable_passwords())["token"] = qmk_crypto::testing::encrypt_hybrid(key, "t0ken");
  message.set_name("probe-name");
  auto settings = SensorSettings::from_message(std::move(message), key);
  ASSERT_TRUE(settings.has_value());
  ASSERT_TRUE(momo::create_sensor_instance(*module, 404040, *settings));
  ASSERT_TRUE(momo::execute_sensor_scan(*module, 404040));
  const auto results = results_for(404040);
  ASSERT_EQ(results.size(), 1u);
  // The module echoes the name, the plain setting and the password in one line. Seeing "t0ken"
  // there shows that it received the clear text and not the encrypted value.
  EXPECT_EQ(results[0].message(), "name=probe-name|scan.emit=echo|pw:token=t0ken");
}

TEST(MonitoringModuleCalls, CallbackFromTheModulesThreadWhileTheScanRuns) {
  auto module = load_ok(fs::path(TEST_MODULES_BASIC_DIR) / "quenmark" / "beta", 0);
  ASSERT_TRUE(module);
  testing::TempDir temp;
  const fs::path release = temp.path() / "release";
  const std::int32_t id = 505;
  ASSERT_TRUE(momo::create_sensor_instance(
      *module, id,
      settings_with({{"scan.emit", ""}, {"scan.thread_emit", "result"}, {"scan.hang", release}})));

  // The worker sets its id before it starts the scan and sets the flag only after the scan
  // returns. A result seen while the flag is still false was therefore sent during the scan.
  std::atomic<bool> returned = false;
  std::thread::id scanner;
  std::thread worker([&] {
    scanner = std::this_thread::get_id();
    EXPECT_TRUE(momo::execute_sensor_scan(*module, id));
    returned = true;
  });
  // The result arrives while the scan is still running, from a thread that is not the scanner.
  ASSERT_TRUE(test_modules::wait_for_received([&](const std::vector<test_modules::Received>& all) {
    for (const auto& item : all) {
      auto message = test_modules::decode(item);
      if (message && message->has_sensor_result() && message->sensor_result().sensor_id() == id) {
        return true;
      }
    }
    return false;
  }));
  // The scan is held until the release file exists, and nothing has written that file yet, so the
  // flag must still be false here.
  EXPECT_FALSE(returned);
  for (const auto& item : test_modules::received()) {
    auto message = test_modules::decode(item);
    if (message && message->has_sensor_result() && message->sensor_result().sensor_id() == id) {
      EXPECT_NE(item.thread, std::this_thread::get_id());
      EXPECT_NE(item.thread, scanner);
    }
  }
  // Creating the file lets the scan finish, so it must come before join; the other way round, join
  // would wait for a scan that cannot end.
  std::ofstream(release).put('x');
  worker.join();
  EXPECT_TRUE(returned);
}

TEST(MonitoringModuleCalls, ConcurrentCallsIntoOneModule) {
  auto module = load_ok(fs::path(TEST_MODULES_BASIC_DIR) / "quenmark" / "alpha", 0);
  ASSERT_TRUE(module);
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The ids run from 10000 to 10399 without overlap: thread 7 in round 49 gets 10000 + 350 +
        // 49. No two threads touch the same instance, so a failure would point to state shared
        // inside the module or its wrapper.
        const std::int32_t id = 10000 + t * kRounds + round;
        const SensorSettings settings =
            settings_with({{"scan.emit", "result,persistent,log_sensor"}});
        // Failures are counted in an atomic and compared once after the join. A failed step does
        // not stop the round, so destroy is still attempted.
        if (!momo::create_sensor_instance(*module, id, settings)) ++failures;
        if (!momo::execute_sensor_scan(*module, id)) ++failures;
        if (!momo::execute_check(*module, id, settings)) ++failures;
        if (!momo::destroy_sensor_instance(*module, id)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

}  // namespace tarnwick::momo
