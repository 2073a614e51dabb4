/*
 * Checks how a settings message is routed to a loaded module and how a module's sensor flags
 * become capabilities. A lookup takes the dotted value of a kind setting, uses its first two parts
 * as the module id, finds the index in key_map and returns the module at that index with the rest
 * as sensor name. The keys, modules, descriptions and requirements share that index, so they must
 * stay in step. The stores are loaded from test module directories, except for one built by hand
 * to hold a bad index.
 */
#include "momo/momo_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "momo/load.h"
#include "protobuf_messages/next.h"
#include "qmk_logger/capture.h"
#include "temp_dir.h"
#include "test_modules/paths.h"
#include "test_modules/recorder.h"

namespace tarnwick::momo {

namespace {

using momo::Capability;
using momo::CapabilitySet;
using momo::LookupErrorKind;
using momo::SensorSettings;
using qmk_logger::Level;
using qmk_logger::testing::Capture;

// Builds settings from plain values through from_decrypted, so no key is needed. An empty map
// gives settings without a kind.
SensorSettings settings_with(const std::map<std::string, std::string>& values) {
  autogen::next::SensorDataMessage message;
  for (const auto& [key, value] : values) (*message.mutable_settings())[key] = value;
  return SensorSettings::from_decrypted(std::move(message));
}

momo::MomoStore basic_store() {
  auto store = prepare_momo_directories(TEST_MODULES_BASIC_DIR, test_modules::record_momo_message);
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

TEST(MomoStore, LookupFindsTheModuleOfTheKind) {
  const momo::MomoStore store = basic_store();
  for (const char* key : {"checkkind", "metascan", "sensorkind"}) {
    SCOPED_TRACE(key);
    // The settings need a name that outlives the result, because sensor_name is a view into them;
    // a temporary here would leave it dangling. The value splits into module id "test.beta" and
    // sensor name "persistent".
    const SensorSettings settings = settings_with({{key, "test.beta.persistent"}});
    auto found = store.lookup(settings);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->sensor_name, "persistent");
    // The name is borrowed from the settings.
    const std::string_view stored = settings.setting(key).value();
    // Comparing both ends of the view with the stored value proves that it lies inside the
    // settings' own string. Equal text alone would also pass for a copy.
    EXPECT_GE(found->sensor_name.data(), stored.data());
    EXPECT_LE(found->sensor_name.data() + found->sensor_name.size(), stored.data() + stored.size());
    EXPECT_EQ(found->index, store.key_map.at("test.beta"));
    EXPECT_EQ(found->module, store.modules[found->index]);
    EXPECT_EQ(store.requirements[found->index].at("persistent"),
              CapabilitySet{Capability::PersistentData});
  }
}

TEST(MomoStore, LookupFailures) {
  const momo::MomoStore store = basic_store();
  {
    Capture capture;
    auto missing = store.lookup(settings_with({{"host", "h"}}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, LookupErrorKind::MissingKind);
    // The error carries the settings, so a caller can still read fields such as the host after a
    // failed lookup. This failure logs nothing, unlike the unknown module below.
    ASSERT_TRUE(missing.error().settings.has_value());
    EXPECT_EQ(missing.error().settings->host(), "h");
    EXPECT_TRUE(capture.events().empty());
  }
  {
    Capture capture;
    auto unknown = store.lookup(settings_with({{"sensorkind", "test.nope.basic.extra"}}));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, LookupErrorKind::UnknownModule);
    // Only the first two of the four parts form the id: "test.nope.basic.extra" gives "test.nope".
    // The logged field holds the same id with quotes around it.
    EXPECT_EQ(unknown.error().module_id, "test.nope");
    bool logged = false;
    for (const auto& event : capture.events()) {
      if (event.level == Level::Warn && event.target == "momo::momo_store" &&
          event.message == "Unexpected settings") {
        logged = true;
        EXPECT_EQ(event.field("namespace"), "\"test.nope\"");
      }
    }
    EXPECT_TRUE(logged);
  }
  {
    // Only a hand-built store can point past its modules.
    momo::MomoStore broken;
    // The key resolves to index 3 while modules is empty, so lookup must check the index before
    // using it and report it in the error.
    broken.key_map["a.b"] = 3;
    auto none = broken.lookup(settings_with({{"sensorkind", "a.b.c"}}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, LookupErrorKind::NoModule);
    EXPECT_EQ(none.error().index, 3u);
  }
}

TEST(MomoStore, SharedKeyReachesTheLaterModule) {
  testing::ModuleDir dir;
  dir.link_loader_module("dup_a");
  dir.link_loader_module("dup_b");
  auto store = load_modules(dir.quenmark(), test_modules::record_momo_message);
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(store->keys, (std::vector<std::string>{"test.dup", "test.dup"}));
  auto found = store->lookup(settings_with({{"sensorkind", "test.dup.basic"}}));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->index, 1u);
  EXPECT_EQ(found->module, store->modules[1]);
  // Both stay in the store with their own descriptions.
  std::vector<std::uint64_t> revisions = {store->descriptions[0].revision(),
                                          store->descriptions[1].revision()};
  // Sorting keeps the check independent of which of the two modules was loaded first.
  std::sort(revisions.begin(), revisions.end());
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{1, 2}));
}

TEST(MomoRequirementTable, FlagNineRequiresPersistentData) {
  autogen::momo::ModuleInformationMessage description;
  auto& sensors = *description.mutable_sensors();
  // Repeated flags collapse into one capability, and flags other than 9, including -9, add
  // nothing. The bare sensors["none"] below still creates an entry, so a sensor without flags gets
  // an empty set instead of being left out, and an empty sensor name is kept as a key.
  sensors["twice"].add_flag(9);
  sensors["twice"].add_flag(9);
  sensors["others"].add_flag(1);
  sensors["others"].add_flag(-9);
  sensors["mixed"].add_flag(3);
  sensors["mixed"].add_flag(9);
  sensors["none"];
  sensors[""].add_flag(9);
  const momo::RequirementTable table = momo::requirement_table(description);
  const momo::RequirementTable expected = {
      {"twice", CapabilitySet{Capability::PersistentData}}, {"others", CapabilitySet{}},
      {"mixed", CapabilitySet{Capability::PersistentData}}, {"none", CapabilitySet{}},
      {"", CapabilitySet{Capability::PersistentData}},
  };
  EXPECT_EQ(table, expected);
  EXPECT_TRUE(momo::requirement_table(autogen::momo::ModuleInformationMessage{}).empty());
}

}  // namespace

}  // namespace tarnwick::momo
