#include "config/value_readers.h"

#include <gtest/gtest.h>
#include <boost/uuid/uuid_io.hpp>

#include "test_support.h"

namespace tarnwick::config {

namespace {

using tarnwick::config::Node;
using tarnwick::config::ReadErrorKind;
using testing::yaml_value;
namespace tc = tarnwick::config;

struct KindCase {
  const char* yaml;
  bool ok;
  ReadErrorKind kind;  // when refused
};

template <typename Reader>
void check_kinds(Reader reader, std::initializer_list<KindCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto result = reader(yaml_value(c.yaml));
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().display());
    if (!c.ok) {
      EXPECT_EQ(result.error().kind, c.kind);
    }
  }
}

TEST(Seconds, AcceptsWholeNonNegativeNumbersOnly) {
  check_kinds(tc::read_seconds, {
                                    {"0", true, {}},
                                    {"30", true, {}},
                                    {"18446744073709551615", true, {}},
                                    {"-1", false, ReadErrorKind::WrongValue},
                                    {"'30'", false, ReadErrorKind::WrongKind},
                                    {"1.5", false, ReadErrorKind::WrongKind},
                                    {"2.0", false, ReadErrorKind::WrongKind},
                                    {"true", false, ReadErrorKind::WrongKind},
                                    {"null", false, ReadErrorKind::WrongKind},
                                    {"{a: 1}", false, ReadErrorKind::WrongKind},
                                    {"[1]", false, ReadErrorKind::WrongKind},
                                    {"18446744073709551616", false, ReadErrorKind::WrongKind},
                                });
  EXPECT_EQ(*tc::read_seconds(yaml_value("0")), std::chrono::seconds(0));
  EXPECT_EQ(*tc::read_seconds(yaml_value("90")), std::chrono::seconds(90));
}

TEST(Seconds, SaturatesInsteadOfOverflowing) {
  auto huge = tc::read_seconds(yaml_value("18446744073709551615"));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(*huge, tc::kMaxSeconds);
  // The cap survives conversion to nanoseconds and addition to a clock reading.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*huge);
  EXPECT_GT(ns.count(), 0);
  EXPECT_GT((std::chrono::steady_clock::now() + *huge).time_since_epoch().count(), 0);
  EXPECT_EQ(*tc::read_seconds(yaml_value("4611686018")), tc::kMaxSeconds);
  EXPECT_EQ(*tc::read_seconds(yaml_value("4611686017")), std::chrono::seconds(4611686017));
}

TEST(Counts, RangesAndKinds) {
  check_kinds(tc::read_count, {
                                  {"0", true, {}},
                                  {"18446744073709551615", true, {}},
                                  {"18446744073709551616", false, ReadErrorKind::WrongKind},
                                  {"-1", false, ReadErrorKind::WrongValue},
                                  {"'8'", false, ReadErrorKind::WrongKind},
                                  {"0x10", true, {}},
                              });
  check_kinds(tc::read_nonzero_count, {
                                          {"1", true, {}},
                                          {"0", false, ReadErrorKind::WrongValue},
                                          {"-1", false, ReadErrorKind::WrongValue},
                                          {"1.0", false, ReadErrorKind::WrongKind},
                                      });
  check_kinds(tc::read_port, {
                                 {"0", true, {}},
                                 {"65535", true, {}},
                                 {"65536", false, ReadErrorKind::WrongValue},
                                 {"-1", false, ReadErrorKind::WrongValue},
                                 {"'80'", false, ReadErrorKind::WrongKind},
                             });
}

TEST(TextsAndBooleans, TakeExactlyTheirKind) {
  check_kinds(tc::read_string, {
                                   {"abc", true, {}},
                                   {"''", true, {}},
                                   {"'123'", true, {}},
                                   {"123", false, ReadErrorKind::WrongKind},
                                   {"true", false, ReadErrorKind::WrongKind},
                                   {"null", false, ReadErrorKind::WrongKind},
                               });
  check_kinds(tc::read_bool, {
                                 {"true", true, {}},
                                 {"false", true, {}},
                                 {"'true'", false, ReadErrorKind::WrongKind},
                                 {"1", false, ReadErrorKind::WrongKind},
                             });
  EXPECT_EQ(tc::read_string(Node::character("x")).value(), "x");
  EXPECT_EQ(tc::read_path(yaml_value("5")).error().expected, "path string");
  EXPECT_EQ(tc::read_bool(yaml_value("x")).error().expected, "a boolean");
}

TEST(TextsAndBooleans, TypedEnvironmentValuesKeepTheirText) {
  Node number = Node::parsed_text(Node::number(tc::Number::i64(123)), "0123");
  EXPECT_EQ(tc::read_string(number).value(), "0123");
  Node boolean = Node::parsed_text(Node::boolean(true), "true");
  EXPECT_EQ(tc::read_string(boolean).value(), "true");
  EXPECT_TRUE(tc::read_bool(boolean).value());
  EXPECT_EQ(tc::read_count(number).value(), 123u);
}

TEST(ProbeId, FourFormsAndErrors) {
  const char* expected = "5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34";
  for (const char* text :
       {"5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34", "{5F3C9A12-7B4E-4D21-9C6A-0E8B7D2F1A34}",
        "urn:uuid:5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34", "5F3C9A127B4E4D219C6A0E8B7D2F1A34"}) {
    SCOPED_TRACE(text);
    auto id = tc::read_probe_id(Node::string(text));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(boost::uuids::to_string(*id), expected);
  }
  for (const char* text :
       {"5f3c9a127b4e4d219c6a0e8b7d2f1a3", "5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a3x",
        "5f3c9a12+7b4e-4d21-9c6a-0e8b7d2f1a34", "(5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34)",
        "urn:uuie:5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34", ""}) {
    SCOPED_TRACE(text);
    auto id = tc::read_probe_id(Node::string(text));
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind, ReadErrorKind::Custom);
    EXPECT_TRUE(id.error().message.starts_with("UUID parsing failed: ")) << id.error().message;
  }
  EXPECT_EQ(tc::read_probe_id(yaml_value("5")).error().kind, ReadErrorKind::WrongKind);
}

TEST(ServerCa, EmptyTextAndNullAreAbsent) {
  EXPECT_FALSE(tc::read_server_ca(yaml_value("''")).value().has_value());
  EXPECT_FALSE(tc::read_server_ca(yaml_value("null")).value().has_value());
  EXPECT_EQ(tc::read_server_ca(yaml_value(".")).value(), std::filesystem::path("."));
  EXPECT_EQ(tc::read_server_ca(yaml_value("/etc/ca.pem")).value(),
            std::filesystem::path("/etc/ca.pem"));
  EXPECT_EQ(tc::read_server_ca(yaml_value("5")).error().kind, ReadErrorKind::WrongKind);
}

TEST(Authentication, VariantsInOrder) {
  using tc::Authentication;
  struct Case {
    const char* yaml;
    Authentication expected;
  };
  const Case cases[] = {
      {"{user: u, password: p}", tc::UserPassword{"u", "p"}},
      {"{user: u, password: p, seed: s}", tc::UserPassword{"u", "p"}},
      {"{seed: s}", tc::NKey{"s"}},
      {"{user: u, seed: s}", tc::NKey{"s"}},
      {"{seed: s, path: /x}", tc::NKey{"s"}},
      {"{path: /x, other: 1}", tc::CredentialsFile{"/x"}},
      {"{user: u, password: 1234, path: /x}", tc::CredentialsFile{"/x"}},
      {"{user: u, password: '1234'}", tc::UserPassword{"u", "1234"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto auth = tc::read_authentication(yaml_value(c.yaml));
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(*auth, c.expected);
  }
  for (const char* yaml : {"{user: u}", "{}", "{user: u, password: 1234}", "text", "5", "[u, p]",
                           "null", "{seed: 5}"}) {
    SCOPED_TRACE(yaml);
    auto auth = tc::read_authentication(yaml_value(yaml));
    ASSERT_FALSE(auth.has_value());
    EXPECT_EQ(auth.error().reason(),
              "data did not match any variant of untagged enum Authentication");
  }
}

TEST(Interface, Forms) {
  struct Case {
    const char* yaml;
    tc::NetworkInterface expected;
  };
  auto custom = [](const char* address) {
    return tc::NetworkInterface::custom(boost::asio::ip::make_address(address));
  };
  const Case cases[] = {
      {"LocalHost", tc::NetworkInterface::localhost()},
      {"localhost", tc::NetworkInterface::localhost()},
      {"AllInterfaces", tc::NetworkInterface::all_interfaces()},
      {"10.1.2.3", custom("10.1.2.3")},
      {"'!custom 10.1.2.3'", custom("10.1.2.3")},
      {"'!custom    10.1.2.3   '", custom("10.1.2.3")},
      {"'!CUSTOM 10.1.2.3'", custom("10.1.2.3")},
      {"!custom 10.1.2.3", custom("10.1.2.3")},  // a YAML tag
      {"{custom: '::1'}", custom("::1")},
      {"'::1'", custom("::1")},
      {"'!custom::1'", custom("::1")},
      {"\"!custom\\u00a010.1.2.3\\u3000\"", custom("10.1.2.3")},  // Unicode white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto interface = tc::read_interface(yaml_value(c.yaml));
    ASSERT_TRUE(interface.has_value()) << interface.error().display();
    EXPECT_EQ(*interface, c.expected);
  }
}

TEST(Interface, Refusals) {
  struct Case {
    const char* yaml;
    ReadErrorKind kind;
    const char* reason;
  };
  const Case cases[] = {
      {"' 10.1.2.3'", ReadErrorKind::UnknownVariant,
       "unknown variant: found ` 10.1.2.3`, expected one of `allinterfaces`, `localhost`, "
       "`!custom`"},
      {"' localhost'", ReadErrorKind::UnknownVariant, nullptr},
      {"eth0", ReadErrorKind::UnknownVariant,
       "unknown variant: found `eth0`, expected one of `allinterfaces`, `localhost`, `!custom`"},
      {"\"eth\\n0\"", ReadErrorKind::UnknownVariant,
       "unknown variant: found `eth\\n0`, expected one of `allinterfaces`, `localhost`, "
       "`!custom`"},
      {"'!custom'", ReadErrorKind::WrongValue,
       "invalid value: found string \"\", expected a valid network interface, like 10.10.10.10"},
      {"'!custom '", ReadErrorKind::WrongValue,
       "invalid value: found string \" \", expected a valid network interface, like 10.10.10.10"},
      {"'!customfoo'", ReadErrorKind::WrongValue,
       "invalid value: found string \"foo\", expected a valid network interface, like "
       "10.10.10.10"},
      {"'!custom 010.1.2.3'", ReadErrorKind::WrongValue, nullptr},
      // Nothing may hide behind a NUL.
      {"\"10.1.2.3\\0junk\"", ReadErrorKind::UnknownVariant, nullptr},
      {"\"!custom 10.1.2.3\\0junk\"", ReadErrorKind::WrongValue, nullptr},
      {"5", ReadErrorKind::WrongKind,
       "invalid type: found unsigned integer `5`, expected a string"},
      {"{custom: 5}", ReadErrorKind::WrongKind, nullptr},
      {"{other: x}", ReadErrorKind::WrongKind, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto interface = tc::read_interface(yaml_value(c.yaml));
    ASSERT_FALSE(interface.has_value());
    EXPECT_EQ(interface.error().kind, c.kind);
    if (c.reason) {
      EXPECT_EQ(interface.error().reason(), c.reason);
    }
  }
}

TEST(GlobalFilter, ChecksTheTextAndKeepsIt) {
  EXPECT_FALSE(tc::read_global_filter(yaml_value("null")).value().has_value());
  EXPECT_EQ(tc::read_global_filter(yaml_value("' info,probe=debug'")).value(),
            std::optional<std::string>(" info,probe=debug"));
  auto bad = tc::read_global_filter(yaml_value("'probe=loud'"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ReadErrorKind::Custom);
  EXPECT_FALSE(bad.error().message.empty());
  EXPECT_EQ(tc::read_global_filter(yaml_value("5")).error().kind, ReadErrorKind::WrongKind);
}

TEST(Level, TextsAndNumbers) {
  using qmk_logger::Level;
  struct Case {
    const char* yaml;
    Level expected;
  };
  const Case cases[] = {
      {"INFO", Level::Info},   {"Info", Level::Info}, {"'3'", Level::Info},
      {"'+3'", Level::Info},   {"'0'", Level::Off},   {"'+5'", Level::Trace},
      {"'005'", Level::Trace}, {"''", Level::Error},  {"'1'", Level::Error},
      {"'2'", Level::Warn},    {"'4'", Level::Debug}, {"off", Level::Off},
      {"TRACE", Level::Trace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto level = tc::read_level(yaml_value(c.yaml));
    ASSERT_TRUE(level.has_value()) << level.error().display();
    EXPECT_EQ(*level, c.expected);
  }
  const std::string message =
      "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
      "\"debug\", \"trace\", or a number 0-5";
  for (const char* yaml : {"'6'", "warning", "' info'", "verbose", "'+'", "'-1'"}) {
    SCOPED_TRACE(yaml);
    auto level = tc::read_level(yaml_value(yaml));
    ASSERT_FALSE(level.has_value());
    EXPECT_EQ(level.error().reason(), message);
  }
  for (const char* yaml : {"3", "true", "null", "{a: b}"}) {
    SCOPED_TRACE(yaml);
    auto level = tc::read_level(yaml_value(yaml));
    ASSERT_FALSE(level.has_value());
    EXPECT_EQ(level.error().kind, ReadErrorKind::WrongKind);
    EXPECT_EQ(level.error().expected, "a string");
  }
  // From the environment a 3 arrives as a number that remembers its text.
  EXPECT_EQ(tc::read_level(Node::parsed_text(Node::number(tc::Number::i64(3)), "3")).value(),
            Level::Info);
}

TEST(ByteSizeNode, KindsAndValues) {
  const std::string expected =
      "a string such as \"123\", \"123KiB\", \"50.84 MB\", or a positive integer smaller than "
      "18446744073709551616";
  EXPECT_EQ(tc::read_byte_size(yaml_value("4096")).value(), 4096u);
  EXPECT_EQ(tc::read_byte_size(yaml_value("10000000")).value(), 10000000u);
  EXPECT_EQ(tc::read_byte_size(yaml_value("'50.84 MB'")).value(), 50840000u);
  EXPECT_EQ(tc::read_byte_size(yaml_value("18446744073709551615")).value(), 18446744073709551615u);
  for (const char* yaml : {"-1", "1.5", "true", "null", "[1]"}) {
    SCOPED_TRACE(yaml);
    auto size = tc::read_byte_size(yaml_value(yaml));
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().kind, ReadErrorKind::WrongKind);
    EXPECT_EQ(size.error().expected, expected);
  }
  // Every integer of 2^64 or more that a node can hold is out of range, up to 2^128 - 1.
  for (const char* yaml : {"18446744073709551616", "100000000000000000000000000000000000000",
                           "340282366920938463463374607431768211455"}) {
    SCOPED_TRACE(yaml);
    auto big = tc::read_byte_size(yaml_value(yaml));
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind, ReadErrorKind::WrongValue);
    EXPECT_EQ(big.error().expected, expected);
  }
  EXPECT_EQ(tc::read_byte_size(yaml_value("10x")).error().reason(),
            "the character 'x' is incorrect ('B', 'K', 'M', 'G', 'T', 'P', 'E' or no character is "
            "expected)");
}

}  // namespace

}  // namespace tarnwick::config
