#include "momo/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "momo/plugin_contexts.h"
#include "momo/quote.h"
#include "protobuf_messages/next.h"
#include "qmk_logger/capture.h"
#include "temp_dir.h"
#include "test_modules/paths.h"
#include "test_modules/recorder.h"

namespace tarnwick::momo {

namespace {

namespace fs = std::filesystem;
using momo::Capability;
using momo::CapabilitySet;
using momo::LoadErrorKind;
using qmk_logger::Level;
using qmk_logger::testing::Capture;

// Log target of the loader's own events. The "Loading module: " lines come from a different
// target, momo::monitoring_module.
constexpr const char* kTarget = "momo::load";

fs::path loader_quenmark() { return fs::path(TEST_MODULES_LOADER_DIR) / "quenmark"; }

// Applies the naming rule <dir>/lib<dir name>.so and returns the path in its quoted form, because
// error texts embed it that way. A directory ending in init_fails gives a quoted path ending in
// init_fails/libinit_fails.so.
std::string library_path_of(const fs::path& dir) {
  return momo::debug_path(dir / ("lib" + dir.filename().string() + ".so"));
}

// The module directory named in a "Loading module: <library>" line.
std::string directory_of_loading_line(const std::string& message) {
  // The caller must have checked the prefix first: substr throws std::out_of_range if the message
  // is shorter than the prefix.
  const std::string library = message.substr(std::string("Loading module: ").size());
  // "<dir>/lib<name>.so" in quotes: strip the quotes and the file name.
  const std::string unquoted = library.substr(1, library.size() - 2);
  // Just the outer quotes were removed. Escapes inside the path would stay as text, so the result
  // suits the plain module names of this tree.
  return fs::path(unquoted).parent_path().string();
}

// umask can only be read by setting it, so the mask is set to 0 and put back at once. It belongs
// to the whole process, not to one thread.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(MomoLoadModules, EveryVariantSideBySide) {
  Capture capture;
  auto store = load_modules(loader_quenmark(), test_modules::record_momo_message);
  ASSERT_TRUE(store.has_value()) << store.error().display();

  // 24 directories (the symbolic link "linked" included); the plain file is not counted.
  EXPECT_TRUE(capture.contains(Level::Info, kTarget, "Loading 24 modules..."));
  EXPECT_TRUE(capture.contains(Level::Info, kTarget, "Loaded 6 modules."));

  const std::multiset<std::string> keys(store->keys.begin(), store->keys.end());
  EXPECT_EQ(keys, (std::multiset<std::string>{"test.gamma", "test.delta", "test.minimal",
                                              "test.linked", "test.dup", "test.dup"}));
  ASSERT_EQ(store->modules.size(), 6u);
  ASSERT_EQ(store->descriptions.size(), 6u);
  ASSERT_EQ(store->requirements.size(), 6u);
  EXPECT_EQ(store->key_map.size(), 5u);

  // Index = context number; the shared key maps to the later of the two.
  std::uint64_t last_dup = 0;
  for (std::uint64_t i = 0; i < store->keys.size(); ++i) {
    SCOPED_TRACE(store->keys[i]);
    EXPECT_EQ(store->modules[i]->context(), i);
    const auto& meta = store->descriptions[i].meta_data();
    EXPECT_EQ(meta.vendor() + "." + meta.name(), store->keys[i]);
    if (store->keys[i] == "test.dup") {
      last_dup = i;
    } else {
      EXPECT_EQ(store->key_map.at(store->keys[i]), i);
    }
    const momo::RequirementTable expected = {
        {"basic", CapabilitySet{}},
        {"persistent", CapabilitySet{Capability::PersistentData}},
        {"plain", CapabilitySet{}}};
    EXPECT_EQ(store->requirements[i], expected);
  }
  EXPECT_EQ(store->key_map.at("test.dup"), last_dup);

  // Rebuild the load order from the DEBUG lines and check every module's outcome and number.
  const std::map<std::string, std::string> failures = {
      {"level4", "api level `4` is not supported"},
      {"level7", "api level `7` is not supported"},
      {"init_fails", "initialization of monitoring module at " +
                         library_path_of(loader_quenmark() / "init_fails") + " returned -3"},
      {"rejected_chatter", "initialization of monitoring module at " +
                               library_path_of(loader_quenmark() / "rejected_chatter") +
                               " returned 7"},
      {"no_init", "Expected function, got error."},
      {"no_api_level", "Expected function, got error."},
      {"no_mim_sync", "Expected function, got error."},
      {"mim_first_fails", "loading MIM failed"},
      {"mim_second_fails", "loading MIM failed"},
      {"mim_size_changes", "loading MIM failed"},
      {"mim_size_zero", "loading MIM failed"},
      {"mim_wrong_kind", "loading MIM failed"},
      {"mim_overrun", "loading MIM failed"},
      {"mim_garbage", "could not decode MIM"},
      {"mim_huge", "could not decode MIM"},
  };
  const std::set<std::string> without_metadata = {"no_meta", "no_meta_chatter"};

  std::vector<std::string> order;
  for (const auto& event : capture.events()) {
    if (event.level == Level::Debug && event.target == "momo::monitoring_module" &&
        event.message.starts_with("Loading module: ")) {
      order.push_back(fs::path(directory_of_loading_line(event.message)).filename().string());
    }
  }
  ASSERT_EQ(order.size(), 24u);

  std::uint64_t context = 0;
  std::size_t warned = 0;
  std::size_t loaded = 0;
  const auto init_lines = test_modules::runtime_log_lines();
  for (const std::string& name : order) {
    SCOPED_TRACE(name);
    const std::string path = momo::debug_path(loader_quenmark() / name);
    const bool initialised = name != "no_init" && name != "no_api_level" &&
                             !name.starts_with("level") && name != "empty_dir";
    if (initialised) {
      // The module saw the context number it would get (or got).
      const std::string key = "test." + std::string(name.starts_with("dup_") ? "dup" : name);
      const std::string line = "init " + key + " context " + std::to_string(context);
      EXPECT_TRUE(std::any_of(init_lines.begin(), init_lines.end(), [&](const auto& entry) {
        return entry.second == line && entry.first == context;
      })) << line;
    }
    if (auto failure = failures.find(name); failure != failures.end() || name == "empty_dir") {
      bool found = false;
      for (const auto& event : capture.events()) {
        if (event.level == Level::Warn && event.target == kTarget &&
            event.message == "Loading module failed" && event.field("path") == path) {
          found = true;
          const std::string error = event.field("error").value_or("");
          if (name == "empty_dir") {
            EXPECT_TRUE(error.starts_with("could not load monitoring module at " +
                                          library_path_of(loader_quenmark() / name) +
                                          ": `DlOpen(\""))
                << error;
          } else {
            EXPECT_EQ(error, failure->second);
          }
        }
      }
      EXPECT_TRUE(found);
      ++warned;
    } else if (without_metadata.contains(name)) {
      bool found = false;
      for (const auto& event : capture.events()) {
        if (event.level == Level::Error && event.target == kTarget &&
            event.message == "Mim " + std::to_string(context) + " missing metadata") {
          found = found || event.field("path") == path;
        }
      }
      EXPECT_TRUE(found);
    } else {
      ASSERT_LT(loaded, store->keys.size());
      EXPECT_EQ(store->modules[context]->library_path().parent_path(), loader_quenmark() / name);
      ++context;
      ++loaded;
    }
  }
  EXPECT_EQ(warned, 16u);
  EXPECT_EQ(capture.count(Level::Warn, kTarget, "Loading module failed"), 16u);
  EXPECT_EQ(loaded, 6u);

  // The table the callback reads: keys by context number.
  static auto* contexts = new momo::PluginContexts();
  contexts->append(store->keys);
  for (std::uint64_t i = 0; i < store->keys.size(); ++i)
    EXPECT_EQ(contexts->get(i), store->keys[i]);
  EXPECT_EQ(contexts->get(store->keys.size()), std::nullopt);
  EXPECT_EQ(contexts->get(UINT64_MAX), std::nullopt);
}

TEST(MomoLoadModules, RejectedModulesThreadsKeepCallingBack) {
  testing::ModuleDir dir;
  dir.link_loader_module("rejected_chatter");
  dir.link_loader_module("no_meta_chatter");
  dir.link_loader_module("gamma");
  auto store = load_modules(dir.quenmark(), test_modules::record_momo_message);
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(store->keys, std::vector<std::string>{"test.gamma"});
  // Both rejected modules are still mapped and their threads still call back, long after the
  // probe refused them.
  const std::size_t before = test_modules::received_total();
  ASSERT_TRUE(test_modules::wait_for_total(before + 200));
  // And the module that loaded still works beside them.
  autogen::next::SensorDataMessage message;
  auto settings = SensorSettings::from_decrypted(message);
  EXPECT_TRUE(momo::create_sensor_instance(*store->modules[0], 1, settings));
  EXPECT_TRUE(momo::execute_sensor_scan(*store->modules[0], 1));
}

TEST(MomoLoadModules, EmptyDirectory) {
  testing::ModuleDir dir;
  Capture capture;
  auto store = load_modules(dir.quenmark(), test_modules::record_momo_message);
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->modules.empty());
  EXPECT_TRUE(store->keys.empty());
  EXPECT_TRUE(store->key_map.empty());
  EXPECT_TRUE(capture.contains(Level::Info, kTarget, "Loading 0 modules..."));
  EXPECT_TRUE(capture.contains(Level::Info, kTarget, "Loaded 0 modules."));
}

TEST(MomoLoadModules, PlainFilesAndBrokenLinksAreNoModules) {
  testing::ModuleDir dir;
  std::ofstream(dir.quenmark() / "libfile.so") << "x";
  fs::create_directory_symlink(dir.base() / "nowhere", dir.quenmark() / "dangling");
  dir.link_loader_module("delta");
  Capture capture;
  auto store = load_modules(dir.quenmark(), test_modules::record_momo_message);
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(capture.contains(Level::Info, kTarget, "Loading 1 modules..."));
  EXPECT_EQ(store->keys, std::vector<std::string>{"test.delta"});
}

TEST(MomoLoadModules, InvalidUnicodeIsSkipped) {
  testing::ModuleDir dir;
  fs::create_directory(dir.quenmark() / "caf\xe9");
  Capture capture;
  auto store = load_modules(dir.quenmark(), test_modules::record_momo_message);
  ASSERT_TRUE(store.has_value());
  bool found = false;
  for (const auto& event : capture.events()) {
    if (event.message == "Loading module failed") {
      found = true;
      EXPECT_EQ(event.field("error"),
                "Invalid unicode in module path: " + momo::debug_path(dir.quenmark() / "caf\xe9"));
    }
  }
  EXPECT_TRUE(found);
}

TEST(MomoLoadModules, UnreadableDirectory) {
  testing::TempDir temp;
  auto store = load_modules(temp.path() / "missing", test_modules::record_momo_message);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, LoadErrorKind::ReadDirectories);
  EXPECT_EQ(store.error().display(), "Failed to read momo directories");
}

TEST(PrepareMomoDirectories, MissingBaseIsCreated) {
  testing::TempDir temp;
  const fs::path base = temp.path() / "deep" / "MonitoringModules";
  auto store = prepare_momo_directories(base, test_modules::record_momo_message);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  EXPECT_TRUE(store->modules.empty());
  const mode_t expected = 0755 & ~current_umask();
  for (const fs::path& dir : {temp.path() / "deep", base, base / "shared", base / "quenmark"}) {
    SCOPED_TRACE(dir.string());
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, expected);
  }
}

TEST(PrepareMomoDirectories, ExistingBaseWithoutQuenmarkFails) {
  testing::TempDir temp;
  auto store = prepare_momo_directories(temp.path(), test_modules::record_momo_message);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().display(), "Failed to read momo directories");
  // Nothing is created under a base that exists.
  EXPECT_FALSE(fs::exists(temp.path() / "shared"));
  EXPECT_FALSE(fs::exists(temp.path() / "quenmark"));
}

TEST(PrepareMomoDirectories, CreationFailure) {
  testing::TempDir temp;
  std::ofstream(temp.path() / "file") << "x";
  auto store =
      prepare_momo_directories(temp.path() / "file" / "modules", test_modules::record_momo_message);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, LoadErrorKind::CreateDirectories);
  EXPECT_EQ(store.error().display(), "Failed to create momo directories");
  EXPECT_TRUE(store.error().cause);
}

TEST(PrepareMomoDirectories, LoadsFromQuenmark) {
  auto store = prepare_momo_directories(TEST_MODULES_BASIC_DIR, test_modules::record_momo_message);
  ASSERT_TRUE(store.has_value());
  std::vector<std::string> keys = store->keys;
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"test.alpha", "test.beta"}));
}

}  // namespace

}  // namespace tarnwick::momo
