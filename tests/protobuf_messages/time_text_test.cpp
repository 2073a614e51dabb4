/*
 * Checks how three kinds of time become RFC 3339 text in UTC: seconds with nanoseconds, Unix
 * milliseconds and system clock readings. The seconds form also writes years outside 0000 to 9999,
 * while the milliseconds form returns nullopt there.
 */
#include "protobuf_messages/time_text.h"

#include <gtest/gtest.h>

namespace tarnwick::protobuf_messages {

namespace {

using protobuf_messages::rfc3339_text;
using protobuf_messages::rfc3339_text_from_unix_millis;

TEST(TimeText, FormsOfTheFraction) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction has zero, three, six or nine digits, the fewest groups that lose nothing:
  // 120000000 ns reads .120, not .12. Years outside four digits take a sign and five digits.
  const Case cases[] = {
      {1700000000, 0, "2023-11-14T22:13:20+00:00"},
      {1700000000, 5000000, "2023-11-14T22:13:20.005+00:00"},
      {1700000000, 5000, "2023-11-14T22:13:20.000005+00:00"},
      {1700000000, 5, "2023-11-14T22:13:20.000000005+00:00"},
      {1700000000, 999999999, "2023-11-14T22:13:20.999999999+00:00"},
      {1700000000, 120000000, "2023-11-14T22:13:20.120+00:00"},
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},
      {-62167219200, 0, "0000-01-01T00:00:00+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
      {-62167219201, 0, "-00001-12-31T23:59:59+00:00"},
      // Back to an earlier second, and on to the next one: nothing of the last second stays.
      {1700000000, 5, "2023-11-14T22:13:20.000000005+00:00"},
      {1700000001, 5, "2023-11-14T22:13:21.000000005+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339_text(c.seconds, c.nanos), c.text);
  }
}

TEST(TimeText, ModuleMillisecondsAndTheirRange) {
  EXPECT_EQ(rfc3339_text_from_unix_millis(1700000000000), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_text_from_unix_millis(1700000000005), "2023-11-14T22:13:20.005+00:00");
  // Division must round toward the earlier second: -1 ms is second -1 plus 999 ms.
  EXPECT_EQ(rfc3339_text_from_unix_millis(-1), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(rfc3339_text_from_unix_millis(-62167219200000), "0000-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_text_from_unix_millis(253402300799999), "9999-12-31T23:59:59.999+00:00");
  // One millisecond past the last accepted value; the next check is one before the first.
  EXPECT_EQ(rfc3339_text_from_unix_millis(253402300800000), std::nullopt);
  EXPECT_EQ(rfc3339_text_from_unix_millis(-62167219200001), std::nullopt);
  EXPECT_EQ(rfc3339_text_from_unix_millis(INT64_MAX), std::nullopt);
  EXPECT_EQ(rfc3339_text_from_unix_millis(INT64_MIN), std::nullopt);
}

TEST(TimeText, ClockReadingAtFullPrecision) {
  using namespace std::chrono;
  // The nine digits expected below need a clock tick of one nanosecond.
  const system_clock::time_point time{
      duration_cast<system_clock::duration>(seconds(1700000000) + nanoseconds(123456789))};
  EXPECT_EQ(rfc3339_text(time), "2023-11-14T22:13:20.123456789+00:00");
  const system_clock::time_point before_epoch{
      duration_cast<system_clock::duration>(-milliseconds(1))};
  EXPECT_EQ(rfc3339_text(before_epoch), "1969-12-31T23:59:59.999+00:00");
  const std::string now = rfc3339_text(system_clock::now());
  EXPECT_TRUE(now.ends_with("+00:00"));
  // Index 10 follows the ten characters of a date with a four-digit year.
  EXPECT_EQ(now[10], 'T');
}

TEST(TimeText, ExtremeSecondsStayWellFormed) {
  // Years here reach about 146 billion, so just the ending and the sign are checked.
  EXPECT_TRUE(rfc3339_text(INT64_MAX / 2, 0).ends_with("+00:00"));
  EXPECT_TRUE(rfc3339_text(INT64_MIN / 2, 0).starts_with("-"));
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
