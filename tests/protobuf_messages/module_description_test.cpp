// The module description and its setting schema.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "protobuf_messages/momo.h"
#include "protobuf_messages/next.h"
#include "wire_bytes.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace momo = autogen::momo;
using protobuf_messages::decode;
using protobuf_messages::encode_to_vec;
using testing::Bytes;
using testing::cat;
using testing::delimited;
using testing::hex;
using testing::text_bytes;
using testing::varint;
using testing::varint_field;

// The bytes of -1 as a varint: the number is extended to 64 bits, nine bytes carry seven bits
// each, and the tenth carries the last one.
const std::string kTenByteMinusOne = "ff ff ff ff ff ff ff ff ff 01";

// 1a is field 3 with a length (3 * 8 + 2 = 26); inside, vendor is field 1 and name field 2.
TEST(ModuleDescription, OnlyMetaDataIsKey1aAndItsFields) {
  momo::ModuleInformationMessage description;
  description.mutable_meta_data()->set_vendor("x");
  description.mutable_meta_data()->set_name("y");
  EXPECT_EQ(hex(encode_to_vec(description)), "1a 06 0a 01 78 12 01 79");
  momo::ModuleInformationMessage empty_meta;
  // Unlike a plain number or text, a message field has presence, so it is written even when empty.
  empty_meta.mutable_meta_data();
  EXPECT_EQ(hex(encode_to_vec(empty_meta)), "1a 00");
}

// 300 is 2 * 128 + 44, so the low seven bits come first as 44 + 128 = ac, followed by 02. Since 0
// is not written, a reader cannot tell a revision set to 0 from an absent one.
TEST(ModuleDescription, RevisionZeroIsNotWritten) {
  momo::ModuleInformationMessage description;
  description.set_revision(0);
  EXPECT_TRUE(encode_to_vec(description).empty());
  description.set_revision(300);
  EXPECT_EQ(hex(encode_to_vec(description)), "10 ac 02");
  auto absent = decode<momo::ModuleInformationMessage>(Bytes{});
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->revision(), 0u);
}

TEST(ModuleDescription, SensorEntryWithDefaultValueAndEmptyKey) {
  // The entry holding only its key, as a reader may receive it.
  auto key_only =
      decode<momo::ModuleInformationMessage>(delimited(6, delimited(1, text_bytes("ping"))));
  ASSERT_TRUE(key_only);
  ASSERT_EQ(key_only->sensors().count("ping"), 1u);
  EXPECT_EQ(key_only->sensors().at("ping"), momo::SensorInformation());
  // This encoder adds the empty value; both forms decode to the same description.
  auto again = decode<momo::ModuleInformationMessage>(encode_to_vec(*key_only));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key_only);

  // The reverse case: an entry without a key is filed under the empty text, and its value is kept.
  auto value_only = decode<momo::ModuleInformationMessage>(
      delimited(6, delimited(2, delimited(1, text_bytes("n")))));
  ASSERT_TRUE(value_only);
  ASSERT_EQ(value_only->sensors().count(""), 1u);
  EXPECT_EQ(value_only->sensors().at("").name(), "n");
}

// A sender may pack the numbers into one field or repeat the key for each of them; the reader must
// accept both. The duplicate 9 and the order 9, 1, 9 show that the list is neither sorted nor
// reduced to a set.
TEST(ModuleDescription, FlagListDecodesPackedAndUnpacked) {
  auto packed = decode<momo::SensorInformation>(delimited(12, Bytes{0x09, 0x01, 0x09}));
  auto unpacked = decode<momo::SensorInformation>(
      cat({varint_field(12, 9), varint_field(12, 1), varint_field(12, 9)}));
  ASSERT_TRUE(packed);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*packed, *unpacked);
  EXPECT_EQ(std::vector<int>(packed->flag().begin(), packed->flag().end()),
            (std::vector<int>{9, 1, 9}));
  // Writing always uses the packed form, here 62 for field 12 and three bytes of content, even
  // though this message was read from the unpacked one.
  EXPECT_EQ(hex(encode_to_vec(*unpacked)), "62 03 09 01 09");

  auto family = decode<momo::SensorInformation>(cat({varint_field(8, 1), varint_field(8, 2)}));
  ASSERT_TRUE(family);
  EXPECT_EQ(hex(encode_to_vec(*family)), "42 02 01 02");
}

// Negative numbers are not zigzag-encoded, so small ones cost as much as large ones. For -2 the
// low seven bits are 7e, which gives fe as the first byte where -1 has ff.
TEST(ModuleDescription, NegativeCodesTakeTenBytes) {
  momo::SensorInformation sensor;
  sensor.set_resource_usage(-1);
  EXPECT_EQ(hex(encode_to_vec(sensor)), "30 " + kTenByteMinusOne);
  momo::LookupValue value;
  value.set_value(-1);
  value.set_state(-2);
  const Bytes encoded = encode_to_vec(value);
  EXPECT_EQ(hex(encoded), "08 " + kTenByteMinusOne + " 18 fe ff ff ff ff ff ff ff ff 01");
  auto back = decode<momo::LookupValue>(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value(), -1);
  EXPECT_EQ(back->state(), -2);
}

// The field number is 100, so the key is 100 * 8 + 2 = 802 = 6 * 128 + 34, written as a2 06. One
// byte is enough only up to field 15.
TEST(ModuleDescription, PreMetaSectionHasTwoByteKey) {
  momo::SensorInformation sensor;
  sensor.set_pre_meta_section("s");
  EXPECT_EQ(hex(encode_to_vec(sensor)), "a2 06 01 73");
}

// A message field that occurs twice is merged field by field: the vendor appears just in the first
// part and survives, while the name appears in both and the later one wins.
TEST(ModuleDescription, TwoMetaDataFieldsMerge) {
  auto description = decode<momo::ModuleInformationMessage>(
      cat({delimited(3, cat({delimited(1, text_bytes("v")), delimited(2, text_bytes("a"))})),
           delimited(3, delimited(2, text_bytes("b")))}));
  ASSERT_TRUE(description);
  EXPECT_EQ(description->meta_data().vendor(), "v");
  EXPECT_EQ(description->meta_data().name(), "b");
}

TEST(ModuleDescription, LaterLookupWithSameKeyWins) {
  // Builds one entry of the lookups map in field 10, with the key "states" and a value whose first
  // field is the name.
  const auto lookup = [](std::string_view name) {
    return delimited(10, cat({delimited(1, text_bytes("states")),
                              delimited(2, delimited(1, text_bytes(name)))}));
  };
  auto description = decode<momo::ModuleInformationMessage>(cat({lookup("one"), lookup("two")}));
  ASSERT_TRUE(description);
  // Two entries with one key must leave a single lookup, the later one.
  ASSERT_EQ(description->lookups_size(), 1);
  EXPECT_EQ(description->lookups().at("states").name(), "two");
}

// Puts a value into each of the description's maps, plus nested lists, a negative code and a oneof
// within a oneof, then sends it through both envelopes that carry it. Equality with the original
// shows that nothing was lost or moved.
TEST(ModuleDescription, FullDescriptionRoundTripsThroughMimResponse) {
  momo::ModuleInformationMessage description;
  description.set_revision(42);
  auto& meta = *description.mutable_meta_data();
  meta.set_vendor("acme");
  meta.set_name("net");
  meta.set_display("Network");
  meta.set_description("d");
  meta.set_contact("c");
  meta.set_version("1.0");
  auto& sensor = (*description.mutable_sensors())["ping"];
  sensor.set_name("ping");
  sensor.add_flag(9);
  sensor.add_family(3);
  sensor.add_compatibility(-1);
  sensor.add_tags("t");
  sensor.add_required_checks("reach");
  sensor.mutable_settings()->add_sections("basic");
  sensor.set_pre_meta_section("pre");
  (*description.mutable_work())["w"].set_do_work("do");
  auto& scan = (*description.mutable_meta_scans())["m"];
  scan.set_mode(2);
  scan.add_sections("s1");
  (*(*description.mutable_text())["en"].mutable_translation())["k"].set_translate(true);
  auto& lookup = (*description.mutable_lookups())["states"];
  lookup.add_lookup_values()->set_reverse_value("r");
  (*description.mutable_checks())["reach"].add_sections("s");
  (*(*description.mutable_parametrized_checks())["p"].mutable_settings())["a"] = "b";
  auto& section = (*description.mutable_sections())["basic"];
  section.set_scope(1);
  section.add_flags(2);
  section.add_groups("g");
  auto& group = (*description.mutable_groups())["g"];
  auto& item = *group.add_items();
  item.set_depends_on("x");
  item.set_condition("y");
  auto& setting = *item.mutable_setting();
  setting.set_name("host");
  // The accessor ends in an underscore because default is a C++ keyword.
  setting.set_default_("localhost");
  setting.add_flags(1);
  setting.mutable_oauth()->mutable_microsoft365()->set_setting_name_scope("scope");

  autogen::next::MimResponse reply;
  *reply.mutable_module_information() = description;
  const Bytes encoded = encode_to_vec(reply);
  // 0A is field 1 with a length: the description is the first thing in the reply.
  ASSERT_EQ(encoded[0], 0x0A);
  auto back = decode<autogen::next::MimResponse>(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->module_information(), description);
  // As a module sends it: kind 9 of MomoMessage.
  momo::MomoMessage envelope;
  *envelope.mutable_module_information() = description;
  auto from_module = decode<momo::MomoMessage>(encode_to_vec(envelope));
  ASSERT_TRUE(from_module);
  EXPECT_EQ(from_module->module_information(), description);
}

// A missing kind is not an error, and encoding the setting again must not invent one.
TEST(SettingSchema, SettingWithoutKind) {
  auto setting = decode<momo::Setting>(delimited(1, text_bytes("n")));
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->kind_case(), momo::Setting::KIND_NOT_SET);
  EXPECT_EQ(hex(encode_to_vec(*setting)), "0a 01 6e");
}

// The kinds from information to data use fields 100 to 108, and internal uses 1000. For the last,
// 1000 * 8 + 2 = 8002 = 62 * 128 + 66, hence c2 3e. All the kinds are empty messages here, so the
// bytes are the key and a length of 0.
TEST(SettingSchema, KindKeysAreTwoBytes) {
  struct KindCase {
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*set)(momo::Setting&);
    const char* bytes;
  };
  const KindCase kinds[] = {
      {[](momo::Setting& s) { s.mutable_information(); }, "a2 06 00"},
      {[](momo::Setting& s) { s.mutable_text(); }, "aa 06 00"},
      {[](momo::Setting& s) { s.mutable_integer_signed(); }, "b2 06 00"},
      {[](momo::Setting& s) { s.mutable_integer_unsigned(); }, "ba 06 00"},
      {[](momo::Setting& s) { s.mutable_floatingpoint(); }, "c2 06 00"},
      {[](momo::Setting& s) { s.mutable_date_time(); }, "ca 06 00"},
      {[](momo::Setting& s) { s.mutable_selection(); }, "d2 06 00"},
      {[](momo::Setting& s) { s.mutable_oauth(); }, "da 06 00"},
      {[](momo::Setting& s) { s.mutable_data(); }, "e2 06 00"},
      {[](momo::Setting& s) { s.mutable_internal(); }, "c2 3e 00"},
  };
  for (const KindCase& kind : kinds) {
    SCOPED_TRACE(kind.bytes);
    momo::Setting setting;
    kind.set(setting);
    const Bytes encoded = encode_to_vec(setting);
    EXPECT_EQ(hex(encoded), kind.bytes);
    auto back = decode<momo::Setting>(encoded);
    ASSERT_TRUE(back);
    // Equality includes which kind is chosen, so a kind read back under the wrong field would fail
    // here.
    EXPECT_EQ(*back, setting);
  }
}

TEST(SettingSchema, KindComesAfterFieldSix) {
  momo::Setting setting;
  // The largest 32-bit value takes five bytes: four carry 28 bits, and 0f carries the remaining
  // four. The kind's key, field 101, follows because fields are written in ascending order.
  setting.set_max_length_in_metascan_table(4294967295u);
  setting.mutable_text();
  EXPECT_EQ(hex(encode_to_vec(setting)), "30 ff ff ff ff 0f aa 06 00");
}

// Field 101 is the text kind and 102 the signed integer. When a different member arrives, the
// earlier one is discarded with its contents; when the same member arrives again, the two parts
// are merged, so multiline from the first and maxlength from the second are both present.
TEST(SettingSchema, DifferentKindsReplaceSameKindMerges) {
  auto replaced = decode<momo::Setting>(
      cat({delimited(101, varint_field(1, 1)), delimited(102, varint_field(1, 5))}));
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->kind_case(), momo::Setting::kIntegerSigned);
  EXPECT_EQ(replaced->integer_signed().minimum(), 5);

  auto merged = decode<momo::Setting>(
      cat({delimited(101, varint_field(1, 1)), delimited(101, varint_field(2, 80))}));
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->kind_case(), momo::Setting::kText);
  EXPECT_TRUE(merged->text().multiline());
  EXPECT_EQ(merged->text().maxlength(), 80);
}

TEST(SettingSchema, ExtremeValuesReadBackUnchanged) {
  momo::SettingKindText text;
  text.set_maxlength(-1);
  EXPECT_EQ(hex(encode_to_vec(text)), "10 " + kTenByteMinusOne);

  momo::SettingKindIntegerUnsigned unsigned_kind;
  unsigned_kind.set_maximum(std::numeric_limits<std::uint64_t>::max());
  const Bytes unsigned_bytes = encode_to_vec(unsigned_kind);
  // One byte of key and ten of varint, the longest a 64-bit value can be.
  EXPECT_EQ(unsigned_bytes.size(), 11u);
  auto unsigned_back = decode<momo::SettingKindIntegerUnsigned>(unsigned_bytes);
  ASSERT_TRUE(unsigned_back);
  EXPECT_EQ(unsigned_back->maximum(), std::numeric_limits<std::uint64_t>::max());

  momo::SettingKindIntegerSigned signed_kind;
  signed_kind.set_minimum(std::numeric_limits<std::int64_t>::min());
  const Bytes signed_bytes = encode_to_vec(signed_kind);
  // Only the top bit is set in the smallest value, so nine bytes carry zeros with the continuation
  // mark, and the last is 01.
  EXPECT_EQ(hex(signed_bytes), "08 80 80 80 80 80 80 80 80 80 01");
  auto signed_back = decode<momo::SettingKindIntegerSigned>(signed_bytes);
  ASSERT_TRUE(signed_back);
  EXPECT_EQ(signed_back->minimum(), std::numeric_limits<std::int64_t>::min());
}

TEST(SettingSchema, FloatingPointBounds) {
  momo::SettingKindFloatingpoint kind;
  kind.set_minimum(0.0);
  EXPECT_TRUE(encode_to_vec(kind).empty());
  // -0.0: this encoder writes the eight bytes; they read back as a bound equal to zero.
  kind.set_minimum(-0.0);
  auto back = decode<momo::SettingKindFloatingpoint>(encode_to_vec(kind));
  ASSERT_TRUE(back);
  // 0.0 and -0.0 compare equal, so this does not show whether the sign was kept.
  EXPECT_EQ(back->minimum(), 0.0);
  EXPECT_EQ(*back, momo::SettingKindFloatingpoint());
  // Any other value, NaN included, takes eight bytes, least significant first.
  kind.set_minimum(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(hex(encode_to_vec(kind)), "09 00 00 00 00 00 00 f8 7f");
  // Back at 0, the minimum disappears from the encoding, and 11, the key of field 2, starts the
  // output.
  kind.set_minimum(0);
  kind.set_maximum(1.0);
  EXPECT_EQ(hex(encode_to_vec(kind)), "11 00 00 00 00 00 00 f0 3f");
}

// The empty kind and the empty mode inside it are different states and must stay distinct on the
// wire: da 06 00 against da 06 02 0a 00.
TEST(SettingSchema, OAuthModeMergesAndIsWrittenWhenPresent) {
  momo::Setting setting;
  setting.mutable_oauth();
  EXPECT_EQ(hex(encode_to_vec(setting)), "da 06 00");
  setting.mutable_oauth()->mutable_microsoft365();
  EXPECT_EQ(hex(encode_to_vec(setting)), "da 06 02 0a 00");
  // The mode arrives in two parts, one with the scope in field 1 and one with the name scope in
  // field 4. Merging keeps both; replacing would lose the first.
  auto merged = decode<momo::SettingKindOAuth>(cat(
      {delimited(1, delimited(1, text_bytes("a"))), delimited(1, delimited(4, text_bytes("b")))}));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->microsoft365().scope(), "a");
  EXPECT_EQ(merged->microsoft365().setting_name_scope(), "b");
}

// Field 5 is not part of the item, so the reader steps over it and finds the fields behind it. It
// is gone when the item is encoded again: 12 is field 2 and 52 field 10.
TEST(SettingSchema, GroupItemSkipsUnusedTags) {
  auto item = decode<momo::SettingGroupItem>(
      cat({varint_field(5, 1), delimited(2, text_bytes("g")), delimited(10, text_bytes("d"))}));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->group(), "g");
  EXPECT_EQ(item->depends_on(), "d");
  EXPECT_EQ(hex(encode_to_vec(*item)), "12 01 67 52 01 64");
}

// The middle option is empty but keeps its place as 0a 00. If it were left out, the options after
// it would move up by one. The mode follows the list as 10 01.
TEST(SettingSchema, SelectionOptionsKeepOrder) {
  momo::SettingKindSelection selection;
  selection.add_options()->set_value("a");
  selection.add_options();
  selection.add_options()->set_display("c");
  selection.set_mode(1);
  const Bytes encoded = encode_to_vec(selection);
  EXPECT_EQ(hex(encoded), "0a 03 12 01 61 0a 00 0a 03 0a 01 63 10 01");
  auto back = decode<momo::SettingKindSelection>(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, selection);
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
