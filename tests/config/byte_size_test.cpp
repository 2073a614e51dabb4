#include "config/byte_size.h"

#include <gtest/gtest.h>

namespace tarnwick::config {

namespace {

using tarnwick::config::format_byte_size;
using tarnwick::config::parse_byte_size;

struct Accepted {
  const char* text;
  std::uint64_t off;  // case switch off
  std::uint64_t on;   // case switch on
};

TEST(ByteSize, Accepted) {
  const Accepted cases[] = {
      {"123", 123, 123},
      {"123 B", 123, 123},
      {"1.5 KB", 1500, 1500},
      {"10KiB", 10240, 10240},
      {"10 k", 10000, 10000},
      {"10k", 10000, 10000},
      {"10 KB", 10000, 10000},
      {"1 Kb", 125, 1000},
      {"1 kb", 125, 1000},
      {"2 Kib", 256, 2048},
      {"50.84 MB", 50840000, 50840000},
      {"10MiB", 10485760, 10485760},
      {"10 MiB", 10485760, 10485760},
      {"  2 MiB  ", 2097152, 2097152},
      {" 7 ", 7, 7},
      {"1.0001 B", 2, 2},
      {"1.5", 2, 2},
      {"9b", 2, 9},
      {"10kb", 1250, 10000},
      {"10kB", 10000, 10000},
      {"1 Kibit", 128, 128},
      {"1 Kbit", 125, 125},
      {"1 KBits", 125, 125},
      {"8 bit", 1, 1},
      {"10Ki", 10240, 10240},
      {"10K", 10000, 10000},
      {"18446744073709551615", 18446744073709551615u, 18446744073709551615u},
      {"0", 0, 0},
      {"0.0000000000000000000000000001 B", 1, 1},  // 28 digits after the point
      {"\u00a05 KB\u3000", 5000, 5000},            // Unicode white space around
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto off = parse_byte_size(c.text, false);
    ASSERT_TRUE(off.has_value()) << off.error();
    EXPECT_EQ(*off, c.off);
    auto on = parse_byte_size(c.text, true);
    ASSERT_TRUE(on.has_value()) << on.error();
    EXPECT_EQ(*on, c.on);
  }
}

TEST(ByteSize, Refused) {
  struct Refused {
    const char* text;
    const char* off;
    const char* on;  // nullptr: same as off
  };
  const Refused cases[] = {
      {"", "no value can be found", nullptr},
      {"   ", "no value can be found", nullptr},
      {"MB", "the character 'M' is not a number", nullptr},
      {"5.", "the character '.' is not a number", nullptr},
      {"5.x", "the character 'x' is not a number", nullptr},
      {".5", "the character '.' is not a number", nullptr},
      {"10x",
       "the character 'x' is incorrect ('B', 'K', 'M', 'G', 'T', 'P', 'E' or no character is "
       "expected)",
       nullptr},
      {"10 KX", "the character 'X' is incorrect ('B', 'b' or no character is expected)",
       "the character 'X' is incorrect ('B' or no character is expected)"},
      {"10\tKB",
       "the character '\t' is incorrect ('B', 'K', 'M', 'G', 'T', 'P', 'E' or no character is "
       "expected)",
       nullptr},
      {"10 KBx", "the character 'x' is incorrect ('i' or no character is expected)", nullptr},
      {"10 Bi", "the character 'i' is incorrect (no character is expected)", nullptr},
      {"10 Bix", "the character 'x' is incorrect ('t' is expected)", nullptr},
      {"10 bitz", "the character 'z' is incorrect ('s' or no character is expected)", nullptr},
      {"10 bitsz", "the character 'z' is incorrect (no character is expected)", nullptr},
      {"10 K B", "the character ' ' is incorrect ('B', 'b' or no character is expected)",
       "the character ' ' is incorrect ('B' or no character is expected)"},
      {"20 EB", "the value 20 exceeds the valid range", nullptr},
      {"0020.50 EB", "the value 20.50 exceeds the valid range", nullptr},
      {"16 EiB", "the value 16 exceeds the valid range", nullptr},
      {"18446744073709551616", "the value 18446744073709551616 exceeds the valid range", nullptr},
      {"0.00000000000000000000000000001", "value number is too long", nullptr},
      {"79228162514264337593543950336", "value number is too long", nullptr},  // 2^96
      {"é", "the character 'é' is not a number", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto off = parse_byte_size(c.text, false);
    ASSERT_FALSE(off.has_value()) << *off;
    EXPECT_EQ(off.error(), c.off);
    auto on = parse_byte_size(c.text, true);
    ASSERT_FALSE(on.has_value()) << *on;
    EXPECT_EQ(on.error(), c.on ? c.on : c.off);
  }
}

TEST(ByteSize, LongFractionsAreRoundedNotRefused) {
  // 28 digits after the point with a large whole part: the mantissa cannot hold them all.
  auto size = parse_byte_size("12345678901234.1234567890123456789012345678", false);
  ASSERT_TRUE(size.has_value()) << size.error();
  EXPECT_EQ(*size, 12345678901235u);
  // The largest whole part that fits the mantissa.
  auto largest = parse_byte_size("79228162514264337593543950335", false);
  ASSERT_FALSE(largest.has_value());
  EXPECT_EQ(largest.error(), "the value 79228162514264337593543950335 exceeds the valid range");
}

TEST(ByteSize, WrittenForm) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {52428800, "50 MiB"},
      {1000000, "1 MB"},
      {1536, "1.5 KiB"},
      {1500, "1.5 KB"},
      {1234567, "1234.567 KB"},
      {999, "999 B"},
      {0, "0 B"},
      {512, "512 B"},
      {10000000, "10 MB"},
      {1024, "1 KiB"},
      {1000, "1 KB"},
      {1ULL << 60, "1 EiB"},
      {18446744073709551615u, "18446744073709551.615 KB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_byte_size(c.bytes), c.text);
    // What is written reads back to the same number of bytes.
    auto back = parse_byte_size(format_byte_size(c.bytes), false);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
}

}  // namespace

}  // namespace tarnwick::config
