// The plug-in side before the start-up has set the arbitrator, and the preparation of the module
// directory, on real directories with real modules. In this program ARBITRATOR is never set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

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
using momo::LoadErrorKind;
using qmk_logger::Level;
using qmk_logger::testing::Capture;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask keeps the permission, set-id and sticky bits and drops the file type: 040755 becomes
  // 0755. If stat fails, the zeroed struct makes this 0.
  return info.st_mode & 07777;
}

// Runs `step` with the process umask cleared, so that the modes we create show in full.
template <typename F>
auto without_umask(F&& step) {
  // The umask belongs to the whole process, so the old value is put back after the step. Under a
  // umask of 022, a directory asked for with 0777 would also end up as 0755 and the check could
  // not tell the difference.
  const mode_t old = ::umask(0);
  auto result = step();
  ::umask(old);
  return result;
}

tarnwick::config::MomoConfig momo_at(const fs::path& dir) {
  tarnwick::config::MomoConfig momo;
  momo.dir = dir;
  return momo;
}

TEST(PrepareMomoDirectories, MissingDirectoryIsLaidOutWithNoModules) {
  momo::testing::TempDir temp;
  // Two levels are missing, so the test also covers the creation of parent directories and their
  // modes.
  const fs::path base = temp.path() / "deeper" / "MonitoringModules";
  auto store = without_umask(
      [&] { return tarnwick::prepare_momo_directories(momo_at(base), tarnwick::on_momo_message); });
  ASSERT_TRUE(store.has_value()) << store.error().display();
  EXPECT_TRUE(store->modules.empty());
  for (const fs::path& made : {temp.path() / "deeper", base, base / "shared", base / "quenmark"}) {
    SCOPED_TRACE(made.string());
    EXPECT_TRUE(fs::is_directory(made));
    // Others may read and run the modules, but never replace them.
    EXPECT_EQ(mode_of(made), 0755u);
  }
}

TEST(PrepareMomoDirectories, ExistingDirectoryIsLeftAsItIs) {
  momo::testing::TempDir temp;
  // The temporary directory exists but is empty. No layout is added to it, so the call ends in a
  // read error and not in an empty store.
  auto store = tarnwick::prepare_momo_directories(momo_at(temp.path()), tarnwick::on_momo_message);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, LoadErrorKind::ReadDirectories);
  EXPECT_EQ(store.error().display(), "Failed to read momo directories");
  EXPECT_FALSE(fs::exists(temp.path() / "shared"));
  EXPECT_FALSE(fs::exists(temp.path() / "quenmark"));
}

TEST(PrepareMomoDirectories, DirectoryThatCannotBeCreated) {
  momo::testing::TempDir temp;
  // A regular file in the middle of the path makes creation fail for any user, which removing
  // permissions would not do for root. The unnamed stream closes at the end of this statement, so
  // the file is complete before the call.
  std::ofstream(temp.path() / "file") << "not a directory\n";
  auto store = tarnwick::prepare_momo_directories(momo_at(temp.path() / "file" / "modules"),
                                                  tarnwick::on_momo_message);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, LoadErrorKind::CreateDirectories);
  EXPECT_EQ(store.error().display(), "Failed to create momo directories");
}

TEST(PluginStart, ResultsBeforeTheArbitratorIsSetAreDropped) {
  // The slot is shared by the whole process; if anything had set it earlier, the results below
  // would be delivered and the test would prove nothing.
  ASSERT_EQ(tarnwick::ARBITRATOR.get(), nullptr);
  momo::testing::ModuleDir dir;
  dir.link("alpha", fs::path(TEST_MODULES_BASIC_DIR) / "quenmark" / "alpha");
  auto store = tarnwick::prepare_momo_directories(momo_at(dir.base()), tarnwick::on_momo_message);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  ASSERT_EQ(store->keys, std::vector<std::string>{"test.alpha"});
  // Needed for the last check: the log line is expected under the name test.alpha, which comes
  // from this list.
  momo::PLUGIN_CONTEXTS.append(store->keys);

  autogen::next::SensorDataMessage message;
  auto& values = *message.mutable_settings();
  values["check.emit"] = "";
  // The list mixes kinds for both queues with an empty payload and a log line, so one check covers
  // what needs the arbitrator and what does not.
  values["check.thread_emit"] = "result,check_result,channel,progress,empty,log_runtime";
  values["log.message"] = "still #:here";
  const auto settings = momo::SensorSettings::from_decrypted(std::move(message));

  // Opened after loading, so the events below come from the check alone.
  Capture capture;
  ASSERT_TRUE(momo::execute_check(*store->modules.at(0), 9, settings).has_value());
  // The drop has to be silent: neither the callback nor the arbitrator may log anything, not even
  // for the empty payload.
  for (const auto& event : capture.events()) {
    EXPECT_NE(event.target, "tarnwick::callback") << event.text;
    EXPECT_NE(event.target, "tarnwick::arbitrator") << event.text;
  }
  // Log lines do not need the arbitrator.
  EXPECT_TRUE(capture.contains(Level::Info, "tarnwick::callback::momo_logging",
                               "test.alpha/runtime INFO: still #:here"));
}

}  // namespace

}  // namespace tarnwick
