/*
 * Pins what operator== and equals mean for messages: map order does not matter, list order does,
 * and a field that is present but empty differs from an absent one. Most tests build two messages
 * that differ in one respect and compare them directly, with no encoding in between.
 */
#include <gtest/gtest.h>

#include <limits>

#include "protobuf_messages/momo.h"
#include "protobuf_messages/next.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace next = autogen::next;
namespace momo = autogen::momo;
using protobuf_messages::equals;

TEST(Equality, MapsCompareAsMapsWhateverTheInsertionOrder) {
  next::SensorDataMessage a;
  next::SensorDataMessage b;
  for (int i = 0; i < 50; ++i) (*a.mutable_settings())["k" + std::to_string(i)] = "v";
  for (int i = 49; i >= 0; --i) (*b.mutable_settings())["k" + std::to_string(i)] = "v";
  EXPECT_TRUE(a == b);
  (*b.mutable_settings())["k7"] = "other";
  // One changed value among fifty is enough. It is restored below, so that the next comparison
  // differs by the channel alone.
  EXPECT_FALSE(a == b);
  (*b.mutable_settings())["k7"] = "v";
  (*b.mutable_channels())[1] = "";
  // A key with an empty text is still an entry, unlike no key at all.
  EXPECT_FALSE(a == b);
}

TEST(Equality, PresenceCounts) {
  next::CreateJobRequestV5 absent;
  next::CreateJobRequestV5 present;
  present.mutable_data();
  EXPECT_FALSE(absent == present);
  next::CreateJobRequestV5 single_shot;
  single_shot.mutable_singleshot();
  EXPECT_FALSE(absent == single_shot);
  next::CreateJobRequestV5 interval;
  interval.mutable_interval();
  EXPECT_FALSE(single_shot == interval);
  momo::ChannelInfo zero;
  zero.set_int64_value(0);
  EXPECT_FALSE(zero == momo::ChannelInfo());
  momo::ChannelInfo unsigned_zero;
  unsigned_zero.set_uint64_value(0);
  // Both hold zero, but in different oneof members, and the member counts.
  EXPECT_FALSE(zero == unsigned_zero);
}

TEST(Equality, ListsCompareInOrder) {
  next::TriggerAt a;
  a.add_offset(1);
  a.add_offset(2);
  next::TriggerAt b;
  b.add_offset(2);
  b.add_offset(1);
  EXPECT_FALSE(a == b);
}

TEST(Equality, DoublesCompareByIeeeEquality) {
  momo::SettingKindFloatingpoint a;
  momo::SettingKindFloatingpoint b;
  a.set_minimum(0.0);
  b.set_minimum(-0.0);
  EXPECT_TRUE(a == b);
  a.set_maximum(std::numeric_limits<double>::quiet_NaN());
  b.set_maximum(std::numeric_limits<double>::quiet_NaN());
  // NaN is unequal to NaN, so messages that hold it cannot be compared with ==.
  EXPECT_FALSE(a == b);
}

TEST(Equality, DifferentTypesAreNeverEqual) {
  // Neither type has fields to compare, so the types themselves must make the difference.
  EXPECT_FALSE(equals(next::DeleteJobRequest(), next::TriggerJobRequest()));
  EXPECT_TRUE(equals(next::DeleteJobRequest(), next::DeleteJobRequest()));
}

TEST(Equality, NestedMessagesInMapsAndOneofs) {
  momo::ModuleInformationMessage a;
  (*a.mutable_groups())["g"].add_items()->mutable_setting()->mutable_text()->set_maxlength(3);
  momo::ModuleInformationMessage b = a;
  EXPECT_TRUE(a == b);
  (*b.mutable_groups())["g"].mutable_items(0)->mutable_setting()->mutable_text()->set_maxlength(4);
  EXPECT_FALSE(a == b);
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
