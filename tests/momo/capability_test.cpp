#include "momo/capability.h"

#include <gtest/gtest.h>

namespace tarnwick::momo {

namespace {

using momo::Capability;
using momo::CapabilitySet;

TEST(MomoCapabilitySet, DebugForm) {
  EXPECT_EQ(CapabilitySet{}.debug(), "{}");
  EXPECT_EQ((CapabilitySet{Capability::PersistentData}).debug(), "{PersistentData}");
  CapabilitySet twice{Capability::PersistentData, Capability::PersistentData};
  EXPECT_EQ(twice.debug(), "{PersistentData}");
}

TEST(MomoCapabilitySet, Includes) {
  const CapabilitySet none{};
  const CapabilitySet persistent{Capability::PersistentData};
  EXPECT_TRUE(none.includes(none));
  EXPECT_TRUE(persistent.includes(none));
  EXPECT_TRUE(persistent.includes(persistent));
  // Inclusion runs one way. The empty set is covered by a set with members, but it cannot cover a
  // requirement for persistent data itself.
  EXPECT_FALSE(none.includes(persistent));
  EXPECT_TRUE(persistent.contains(Capability::PersistentData));
  EXPECT_FALSE(none.contains(Capability::PersistentData));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(persistent.empty());
  EXPECT_EQ(persistent, CapabilitySet{Capability::PersistentData});
  EXPECT_NE(persistent, none);
}

}  // namespace

}  // namespace tarnwick::momo
