#include "protobuf_messages/sensor_data_yaml.h"

#include <gtest/gtest.h>

#include "protobuf_messages/next.h"

namespace tarnwick::protobuf_messages {

namespace {

using protobuf_messages::sensor_data_from_yaml;

TEST(SensorDataYaml, OnlyNameGivesEmptyMaps) {
  auto data = sensor_data_from_yaml("name: ping\n");
  ASSERT_TRUE(data) << data.error().display();
  autogen::next::SensorDataMessage expected;
  expected.set_name("ping");
  EXPECT_EQ(*data, expected);
}

TEST(SensorDataYaml, AllFiveKeys) {
  auto data = sensor_data_from_yaml(R"(
settings:
  kind: acme.net.ping
  host: 10.0.0.1
  port: 161
persistent: {cursor: "42"}
channels:
  3: cpu
  -1: "neg"
  0x10: hex
passwords:
  pw: "@abc|def|ghi"
name: ping sensor
)");
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(data->settings().at("kind"), "acme.net.ping");
  EXPECT_EQ(data->settings().at("host"), "10.0.0.1");
  EXPECT_EQ(data->settings().at("port"), "161");
  EXPECT_EQ(data->persistent().at("cursor"), "42");
  EXPECT_EQ(data->channels().at(3), "cpu");
  EXPECT_EQ(data->channels().at(-1), "neg");
  EXPECT_EQ(data->channels().at(16), "hex");
  EXPECT_EQ(data->passwords().at("pw"), "@abc|def|ghi");
  EXPECT_EQ(data->name(), "ping sensor");
}

TEST(SensorDataYaml, UnknownKeysAreSkippedWithTheirValues) {
  auto data = sensor_data_from_yaml(
      "extra: {deep: [1, 2, {x: y}]}\nother: [a, b]\n? [complex, key]\n: v\n"
      "settings: {host: a}\n");
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(data->settings().at("host"), "a");
  auto only_unknown = sensor_data_from_yaml("foo: 1\nbar: 2\n");
  ASSERT_TRUE(only_unknown);
  EXPECT_EQ(*only_unknown, autogen::next::SensorDataMessage());
}

TEST(SensorDataYaml, Refused) {
  const char* const cases[] = {
      "settings: {a: b}\nsettings: {c: d}\n",  // a key of the record twice
      "name: a\nname: b\n",
      "foo: 1\nfoo: 2\n",                   // not ours, still a malformed mapping
      "settings:\n  host: a\n  host: b\n",  // a key inside a mapping twice
      "channels: {3: a, 03: b}\n",          // the same channel twice
      "channels: {cpu: a}\n",               // a channel key that is not an integer
      "channels: {\"3\": a}\n",             // a quoted key is a text
      "channels: {2147483648: a}\n",        // outside 32 bits
      "channels: {-2147483649: a}\n",
      "channels: {1.5: a}\n",
      "settings: [a, b]\n",  // wrong shapes
      "settings: a\n",
      "settings:\n",  // null
      "settings: {host: [a]}\n",
      "settings: {host: {a: b}}\n",
      "settings: {host: }\n",
      "settings: {[a]: b}\n",
      "name: [a]\n",
      "name:\n",
      "",  // no document
      "# only a comment\n",
      "~\n",  // not a mapping
      "just text\n",
      "- a\n- b\n",
      "name: a\n---\nname: b\n",  // two documents
      "settings: {host: a\n",     // malformed YAML
      ", ",                       // a stray flow entry: yaml-cpp's endless empty documents
      "&a ,",
      "!a,",
      "name: a\n...\n, ",
      "\t- bad indentation\n  x",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto data = sensor_data_from_yaml(text);
    EXPECT_FALSE(data.has_value());
    if (!data) {
      EXPECT_FALSE(data.error().description.empty());
    }
  }
}

TEST(SensorDataYaml, ChannelKeyLimitsAndTaggedInteger) {
  auto data = sensor_data_from_yaml(
      "channels: {2147483647: max, -2147483648: min, +5: plus, !!int 7: tagged, 0o17: oct}\n");
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(data->channels().at(2147483647), "max");
  EXPECT_EQ(data->channels().at(-2147483648), "min");
  EXPECT_EQ(data->channels().at(5), "plus");
  EXPECT_EQ(data->channels().at(7), "tagged");
  EXPECT_EQ(data->channels().at(15), "oct");
}

TEST(SensorDataYaml, ScalarsOfAnyStyleAreTexts) {
  auto data = sensor_data_from_yaml(
      "settings:\n  flag: true\n  quoted: 'x: y'\n  block: |\n    line1\n    line2\n"
      "  empty: ''\n  number: 1.50\n");
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(data->settings().at("flag"), "true");
  EXPECT_EQ(data->settings().at("quoted"), "x: y");
  EXPECT_EQ(data->settings().at("block"), "line1\nline2\n");
  EXPECT_EQ(data->settings().at("empty"), "");
  EXPECT_EQ(data->settings().at("number"), "1.50");
}

TEST(SensorDataYaml, ErrorsNeverShowValues) {
  auto data = sensor_data_from_yaml("passwords:\n  pw: top-secret\n  pw: other-secret\n");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().display().find("secret"), std::string::npos);
  EXPECT_EQ(data.error().display().find("pw"), std::string::npos);
  auto malformed = sensor_data_from_yaml("passwords: {pw: \"top-secret\\q\"}\n");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().display().find("secret"), std::string::npos);
}

TEST(SensorDataYaml, DeepNestingIsRefusedWithoutCrashing) {
  const std::string deep = "extra: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  EXPECT_FALSE(sensor_data_from_yaml(deep));
}

TEST(SensorDataYaml, AliasesResolve) {
  auto data = sensor_data_from_yaml("base: &h 10.0.0.1\nsettings: {host: *h}\n");
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(data->settings().at("host"), "10.0.0.1");
}

// An alias inside the collection it names cannot make a node hold itself (a cycle that would
// never be freed, and a loop for any reader): it reads as null there, and the whole value counts
// again after the collection ends.
TEST(SensorDataYaml, AliasInsideItsOwnCollectionIsNull) {
  // A null is no setting value, like the value ~.
  auto own_map = sensor_data_from_yaml("settings: &s {a: *s}\n");
  ASSERT_FALSE(own_map.has_value());
  EXPECT_EQ(own_map.error().display(),
            sensor_data_from_yaml("settings: {a: ~}\n").error().display());
  // Skipped values may hold such aliases at any depth.
  for (const char* text :
       {"extra: &e [1, *e, [*e]]\nname: n\n", "extra: &m {k: &n [*m, *n]}\nname: n\n"}) {
    SCOPED_TRACE(text);
    auto data = sensor_data_from_yaml(text);
    ASSERT_TRUE(data) << data.error().display();
    EXPECT_EQ(data->name(), "n");
  }
  // After its end the collection is whole again.
  auto reused = sensor_data_from_yaml("base: &b {host: h}\nsettings: *b\n");
  ASSERT_TRUE(reused) << reused.error().display();
  EXPECT_EQ(reused->settings().at("host"), "h");
}

}  // namespace

}  // namespace tarnwick::protobuf_messages

namespace amplification {

// `count` aliases of one scalar of `size` bytes as the values of `persistent`.
std::string aliases_of_one_scalar(std::size_t size, std::size_t count) {
  std::string text = "base: &v " + std::string(size, 'x') + "\npersistent: {";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ", ";
    text += "p" + std::to_string(i) + ": *v";
  }
  return text + "}\n";
}

// Ten aliases per level, each level naming the one below: 10^levels copies of the first.
std::string nested_aliases(int levels) {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= levels; ++level) {
    const std::string below = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) text += (i == 0 ? "" : ", ") + below;
    text += "]\n";
  }
  return text + "name: n\n";
}

}  // namespace amplification

namespace tarnwick::protobuf_messages {

// Aliases are copied out once per use: a document whose uses would expand it beyond its own size
// again (plus a few KiB) is refused while it is parsed, before anything is copied.
TEST(SensorDataYaml, AliasExpansionIsBoundedByTheDocumentsSize) {
  using amplification::aliases_of_one_scalar;
  using amplification::nested_aliases;
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"2,000 aliases of a 256 KiB scalar", aliases_of_one_scalar(256 * 1024, 2000), false},
      {"8,000 aliases of a 256 KiB scalar", aliases_of_one_scalar(256 * 1024, 8000), false},
      {"two aliases of a 256 KiB scalar", aliases_of_one_scalar(256 * 1024, 2), false},
      {"one alias of a 256 KiB scalar", aliases_of_one_scalar(256 * 1024, 1), true},
      {"100 aliases of a 30-byte scalar", aliases_of_one_scalar(30, 100), true},
      {"50,000 aliases of a 1-byte scalar", aliases_of_one_scalar(1, 50000), true},
      {"four levels of ten aliases each", nested_aliases(4), false},
      {"one level of ten aliases", nested_aliases(1), true},
      {"two levels of ten aliases each", nested_aliases(2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = sensor_data_from_yaml(c.text);
    EXPECT_EQ(data.has_value(), c.read);
    if (!data) {
      EXPECT_EQ(data.error().display(), "Invalid YAML sensor data (its aliases expand too far)");
    }
  }
  // What is read is whole: every alias holds the scalar.
  auto small = sensor_data_from_yaml(aliases_of_one_scalar(30, 100));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->persistent().size(), 100u);
  EXPECT_EQ(small->persistent().at("p99"), std::string(30, 'x'));
}

}  // namespace tarnwick::protobuf_messages
