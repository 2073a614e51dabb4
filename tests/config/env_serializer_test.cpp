#include "config/env_serializer.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnwick::config {

namespace {

using tarnwick::config::EnvSerializer;
using tarnwick::config::SerialField;
using tarnwick::config::SerialRecord;
using tarnwick::config::SerialValue;
using tarnwick::config::TaggedScalar;
using tarnwick::config::to_dotenv;

// Both setters return a result that may hold an error. They are dereferenced unchecked, which is
// fine only while these two literals are accepted.
EnvSerializer printer() { return *EnvSerializer{}.with_prefix("TARNWICK__")->with_separator("__"); }

std::string dotenv(const EnvSerializer& serializer, const SerialRecord& record) {
  auto text = to_dotenv(serializer, record);
  // The ASSERT macros need a function returning void, so a failure is recorded here and an empty
  // string goes back to the caller instead of a read of the missing value.
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().display());
  return text ? *text : std::string();
}

std::string failure(const SerialRecord& record) {
  auto text = to_dotenv(printer(), record);
  EXPECT_FALSE(text.has_value());
  return text ? std::string() : text.error().display();
}

TEST(EnvSerializer, WritesOneLinePerLeafAndUnwindsTheKeyStack) {
  // slim follows the nested record on purpose of order: if the key nats were not dropped after its
  // last leaf, the third name would be TARNWICK__nats__slim. Integers are written bare, while
  // booleans are quoted like strings.
  const SerialRecord record{
      {"nats",
       {SerialRecord{{"url", {std::string("tls://localhost:23561")}},
                     {"request_timeout", {std::uint64_t{15}}}}}},
      {"slim", {false}},
  };
  EXPECT_EQ(dotenv(printer(), record),
            "TARNWICK__nats__url=\"tls://localhost:23561\"\n"
            "TARNWICK__nats__request_timeout=15\n"
            "TARNWICK__slim=\"false\"\n");
  EXPECT_EQ(dotenv(EnvSerializer{}, record),
            "nats__url=\"tls://localhost:23561\"\nnats__request_timeout=15\nslim=\"false\"\n");
  // The first ten characters are exactly the first name: 4 for nats, 3 for the separator and 3 for
  // url.
  EXPECT_EQ(dotenv(*EnvSerializer{}.with_separator("___"), record).substr(0, 10), "nats___url");
}

TEST(EnvSerializer, QuotesAndNumbers) {
  // Only the double quote and the backslash gain a backslash. A line break, $, # and single quotes
  // pass through unchanged inside the quotes, so one value can span two lines of output.
  const SerialRecord record{
      {"a", {std::string("a\"b\\c")}},
      {"b", {std::string("two\nlines $x #y = 'z'")}},
      {"zero", {std::uint64_t{0}}},
      {"max", {std::numeric_limits<std::uint64_t>::max()}},
  };
  EXPECT_EQ(dotenv(printer(), record),
            "TARNWICK__a=\"a\\\"b\\\\c\"\n"
            "TARNWICK__b=\"two\nlines $x #y = 'z'\"\n"
            "TARNWICK__zero=0\n"
            "TARNWICK__max=18446744073709551615\n");
  EXPECT_EQ(EnvSerializer::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST(EnvSerializer, Failures) {
  EXPECT_EQ(failure({{"iface", {TaggedScalar{"!custom", "10.1.2.3"}}}}),
            "unsupported type: newtype within enum");
  // The last key holds U+3000, the ideographic space, so the check has to know Unicode white space
  // and not just the ASCII kind.
  for (const std::string key : {"a b", "a\tb", "a\u3000b"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(failure({{key, {std::uint64_t{1}}}}),
              "tried to serialize a key with contained whitespace");
  }
  EnvSerializer serializer = printer();
  // No key has been written to this new serializer, so a number is refused at once.
  auto number_as_key = serializer.serialize_u64(5);
  ASSERT_FALSE(number_as_key.has_value());
  EXPECT_EQ(number_as_key.error().display(), "tried to serialize a value when a key was expected");
}

TEST(EnvSerializer, PrefixAndSeparatorChecks) {
  // Positions count from zero: in AB-C the dash is at 2. Ä takes two bytes in UTF-8, yet the
  // message must show the whole character.
  const struct {
    std::string_view prefix;
    std::string_view error;  // empty: accepted
  } prefixes[] = {
      {"", ""},
      {"A_1", ""},
      {"TARNWICK__", ""},
      {"1ABC", "expected ASCII letter, found: 1"},
      {"_ABC", "expected ASCII letter, found: _"},
      {"Ärger", "expected ASCII letter, found: Ä"},
      {"AB-C", "invalid character at position 2: -"},
      {"ABÄ", "invalid character at position 2: Ä"},
  };
  for (const auto& c : prefixes) {
    SCOPED_TRACE(std::string(c.prefix));
    auto result = EnvSerializer{}.with_prefix(c.prefix);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), c.error);
    }
  }
  using Kind = tarnwick::config::SeparatorError::Kind;
  EXPECT_EQ(EnvSerializer{}.with_separator("").error().kind, Kind::Empty);
  auto dash = EnvSerializer{}.with_separator("_-");
  ASSERT_FALSE(dash.has_value());
  EXPECT_EQ(dash.error().kind, Kind::InvalidCharacter);
  EXPECT_EQ(dash.error().position, 1u);
  EXPECT_TRUE(EnvSerializer{}.with_separator("___").has_value());
}

}  // namespace

}  // namespace tarnwick::config
