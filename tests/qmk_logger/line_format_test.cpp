/*
 * Pins the exact text of log lines, timestamps and field values by comparing whole strings, so a
 * lost space or escape code fails a test. The LineFormat fixture supplies one event and two span
 * records; its tests choose a LineStyle, whose three flags switch on the time, the thread id and
 * colour in that order, and compare what format_line returns. The FieldValues tests skip the line
 * and check the two text forms of a single value: literal_text gives the bare text, while
 * append_value adds the quoting and escapes seen in a line.
 */
#include "qmk_logger/line_format.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qmk_logger/timestamp.h"

namespace tarnwick::qmk_logger {
namespace {

struct TimestampCase {
  std::int64_t micros;
  std::string_view text;
};

// The input counts microseconds from 1970, and negative values count back. For -500000 the second
// has to round down, to 23:59:59 of the day before, with a fraction of +500000; rounding towards
// zero would give the wrong second. One microsecond past the end of year 9999 the year grows to
// five digits and gains a plus sign.
TEST(FormatTimestamp, Rfc3339UtcWithMicroseconds) {
  const TimestampCase cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1772348709000042, "2026-03-01T07:05:09.000042Z"},
      {1709251199999999, "2024-02-29T23:59:59.999999Z"},
      {-500000, "1969-12-31T23:59:59.500000Z"},
      {253402300799999999, "9999-12-31T23:59:59.999999Z"},
      {253402300800000000, "+10000-01-01T00:00:00.000000Z"},
      {-62135596800000000, "0001-01-01T00:00:00.000000Z"},
  };
  for (const TimestampCase& c : cases) {
    // Every row fails at the same source line, so the trace tells which input was wrong.
    SCOPED_TRACE(c.micros);
    EXPECT_EQ(format_timestamp(Timestamp(std::chrono::microseconds(c.micros))), c.text);
  }
  EXPECT_EQ(format_timestamp(std::nullopt), "<unknown time>");
}

// A record holds no link to its parent here. Nesting comes only from the order of the pointers
// handed to format_line.
std::shared_ptr<SpanRecord> make_record(std::string name, std::vector<Field> fields) {
  auto record = std::make_shared<SpanRecord>();
  record->level = Level::Info;
  record->target = "momo_source";
  record->name = std::move(name);
  record->fields = std::move(fields);
  return record;
}

class LineFormat : public ::testing::Test {
 protected:
  // Sets a time and a thread number on each event, so a test that expects neither in its line
  // proves that the style left them out.
  Event event(Level level, std::span<const Field> fields) const {
    Event e;
    e.level = level;
    e.target = "momo_source::effect";
    e.message = "Effect applied";
    e.fields = fields;
    e.time = Timestamp(std::chrono::microseconds(1772348709000042));
    // A single digit, to show the padding to 07.
    e.thread_number = 7;
    return e;
  }

  // One field for each way of writing a value: strings are quoted and escaped, display text is
  // bare, the largest 64-bit unsigned number must not turn negative, and 2.0 keeps its decimal so
  // it still reads as a float.
  const std::vector<Field> fields_{field("host", "a\"b\\c\n"),
                                   display("state", "Running"),
                                   field("count", std::uint64_t{18446744073709551615ULL}),
                                   field("delta", -4),
                                   field("ok", false),
                                   field("ratio", 0.25),
                                   field("whole", 2.0),
                                   error("err", "bad thing", {"cause one", "cause two"}),
                                   error("plain", "no causes")};
  std::shared_ptr<SpanRecord> outer_ = make_record("process_effect", {field("job_id", 3)});
  std::shared_ptr<SpanRecord> inner_ = make_record("inner", {});
  // Outermost span first. The raw pointers come from the two members above, which must stay
  // declared before this one because members are initialised in declaration order.
  std::vector<const SpanRecord*> spans_{outer_.get(), inner_.get()};
};

TEST_F(LineFormat, PlainWithoutTime) {
  const std::vector<Field> none;
  EXPECT_EQ(format_line(LineStyle{false, true, false}, event(Level::Info, none), {}),
            " INFO ThreadId(07) momo_source::effect: Effect applied\n");
}

// The level column is five characters wide and right-aligned, so INFO and WARN start with a space.
TEST_F(LineFormat, LevelColumns) {
  const std::vector<Field> none;
  const std::pair<Level, std::string_view> cases[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
      {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
  };
  for (const auto& [level, column] : cases) {
    EXPECT_EQ(format_line(LineStyle{false, false, false}, event(level, none), {}),
              std::string(column) + " momo_source::effect: Effect applied\n");
  }
}

TEST_F(LineFormat, PlainWithTimeSpansAndFields) {
  // Spans are joined by a colon without a space, and a span without fields gets no braces. The
  // causes of an error follow it as a field of their own, err.sources, which is left out for an
  // error without causes.
  EXPECT_EQ(format_line(LineStyle{true, true, false}, event(Level::Warn, fields_), spans_),
            "2026-03-01T07:05:09.000042Z  WARN ThreadId(07) process_effect{job_id=3}:inner: "
            "momo_source::effect: Effect applied host=\"a\\\"b\\\\c\\n\" state=Running "
            "count=18446744073709551615 delta=-4 ok=false ratio=0.25 whole=2.0 err=bad thing "
            "err.sources=[cause one, cause two] plain=no causes\n");
}

TEST_F(LineFormat, FileStyleHasTimeAndNoThreadId) {
  const std::vector<Field> one{field("job_id", 3)};
  Event e = event(Level::Info, one);
  e.time = std::nullopt;
  // Only the outer span is passed, and the missing time still fills its column with the
  // placeholder text.
  EXPECT_EQ(format_line(LineStyle{true, false, false}, e, std::span(spans_).first(1)),
            "<unknown time>  INFO process_effect{job_id=3}: momo_source::effect: Effect applied "
            "job_id=3\n");
}

TEST_F(LineFormat, ThreadNumbersKeepAtLeastTwoDigits) {
  const std::vector<Field> none;
  Event e = event(Level::Info, none);
  // Two digits are a minimum width, so 123 is neither cut nor padded.
  e.thread_number = 123;
  EXPECT_EQ(format_line(LineStyle{false, true, false}, e, {}),
            " INFO ThreadId(123) momo_source::effect: Effect applied\n");
}

TEST_F(LineFormat, EmptyMessageWithFields) {
  const std::vector<Field> one{field("a", 1)};
  Event e = event(Level::Info, one);
  e.message = "";
  // The empty message must not leave a second space before the first field.
  EXPECT_EQ(format_line(LineStyle{false, false, false}, e, {}), " INFO momo_source::effect: a=1\n");
}

TEST_F(LineFormat, Coloured) {
  const std::vector<Field> fields{field("host", "h"), error("err", "bad", {"c"})};
  // The codes are dim (2), bold (1), italic (3), green (32) and reset (0). The padding space of
  // the level sits inside its colour, while the thread id, the message and the field values stay
  // uncoloured.
  const std::string expected =
      "\x1b[2m2026-03-01T07:05:09.000042Z\x1b[0m "
      "\x1b[32m INFO\x1b[0m "
      "ThreadId(07) "
      "\x1b[1mprocess_effect{\x1b[0m\x1b[3mjob_id\x1b[0m\x1b[2m=\x1b[0m3\x1b[1m}\x1b[0m"
      "\x1b[2m:\x1b[0m"
      "\x1b[1minner\x1b[0m\x1b[2m:\x1b[0m "
      "\x1b[2mmomo_source::effect:\x1b[0m "
      "Effect applied "
      "\x1b[3mhost\x1b[0m\x1b[2m=\x1b[0m\"h\" "
      "\x1b[3merr\x1b[0m\x1b[2m=\x1b[0mbad "
      "\x1b[3merr.sources\x1b[0m\x1b[2m=\x1b[0m[c]\n";
  EXPECT_EQ(format_line(LineStyle{true, true, true}, event(Level::Info, fields), spans_), expected);
}

TEST_F(LineFormat, LevelColours) {
  const std::vector<Field> none;
  const std::pair<Level, std::string_view> cases[] = {
      {Level::Trace, "\x1b[35mTRACE\x1b[0m"}, {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::Info, "\x1b[32m INFO\x1b[0m"},  {Level::Warn, "\x1b[33m WARN\x1b[0m"},
      {Level::Error, "\x1b[31mERROR\x1b[0m"},
  };
  for (const auto& [level, column] : cases) {
    EXPECT_EQ(format_line(LineStyle{false, false, true}, event(level, none), {}),
              std::string(column) + " \x1b[2mmomo_source::effect:\x1b[0m Effect applied\n");
  }
}

// No quotes, no escapes and no causes: a"b stays as it is, and the error gives only its own
// message.
TEST(FieldValues, LiteralTextAsFilterDirectivesCompareIt) {
  EXPECT_EQ(literal_text(field("s", "a\"b").value), "a\"b");
  EXPECT_EQ(literal_text(field("n", -3).value), "-3");
  EXPECT_EQ(literal_text(field("b", true).value), "true");
  EXPECT_EQ(literal_text(field("d", 1.5).value), "1.5");
  EXPECT_EQ(literal_text(display("x", "Shown").value), "Shown");
  EXPECT_EQ(literal_text(error("e", "Failed", {"why"}).value), "Failed");
}

// A type with a display() member is written as that text without quotes, whether it is passed to
// field or to error.
struct WithDisplay {
  std::string display() const { return "Could not set up NATS (refused)"; }
};

TEST(FieldValues, TypesWithDisplayTextAndControlCharacters) {
  std::string out;
  append_value(out, field("e", WithDisplay{}).value);
  EXPECT_EQ(out, "Could not set up NATS (refused)");
  // append_value adds to the end of the string, so it has to be emptied between checks.
  out.clear();
  append_value(out, error("e", WithDisplay{}).value);
  EXPECT_EQ(out, "Could not set up NATS (refused)");
  out.clear();
  // The length is given because the text contains a zero byte, which would otherwise end it after
  // four characters.
  append_value(out, field("s", std::string("\x01\t\r\x7f\0z", 6)).value);
  EXPECT_EQ(out, "\"\\u{1}\\t\\r\\u{7f}\\0z\"");
  out.clear();
  // The two UTF-8 bytes of the accented letter pass through unescaped.
  append_value(out, field("c", std::string_view("caf\xc3\xa9")).value);
  EXPECT_EQ(out, "\"caf\xc3\xa9\"");
  out.clear();
  // A path is quoted like a string through field and bare through display.
  append_value(out, field("p", std::filesystem::path("/var/log/a b")).value);
  EXPECT_EQ(out, "\"/var/log/a b\"");
  out.clear();
  append_value(out, display("p", std::filesystem::path("MonitoringModules/")).value);
  EXPECT_EQ(out, "MonitoringModules/");
  out.clear();
  append_value(out, display("s", std::string("shown")).value);
  EXPECT_EQ(out, "shown");
}

}  // namespace
}  // namespace tarnwick::qmk_logger
