/*
 * Tests the filter texts from parsing to decision. Tables feed texts to parse_filter and compare
 * either the resulting directives or the exact error string; later tests ask parsed filters
 * whether an event passes, given its level, its target and the spans around it. The decision tests
 * build their filters from text too, so a break in the parser also shows there. The tests share no
 * state, and two helpers of the parser, target_matches and parse_level, are also checked by
 * themselves.
 */
#include "qmk_logger/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::qmk_logger {
namespace {

// A directive holds a target, a span name, field matches and a level, in that order. With the
// first three empty it stands for a bare word such as `info`, which applies to any target, inside
// or outside spans.
Directive level_only(Level level) { return Directive{std::nullopt, std::nullopt, {}, level}; }

Directive for_target(std::string target, Level level) {
  return Directive{std::move(target), std::nullopt, {}, level};
}

// The text is a view of a string literal, while the directives are built by hand, so the expected
// side owes nothing to the parser.
struct AcceptCase {
  std::string_view text;
  // In the order of the text; the filter keeps them most specific first.
  std::vector<Directive> directives;
};

// Empty parts between commas are skipped, and blanks around a target or level are trimmed. A
// comma, bracket or brace inside quotes belongs to the value: `[span{name="a,b]}"}]=info,warn`
// gives two directives, the first with the value `a,b]}`. A backslash keeps the quote after it in
// the value, and a field without `=` has no value to compare.
TEST(ParseFilter, AcceptsDirectiveTexts) {
  const AcceptCase cases[] = {
      {"", {}},
      {" , ,", {}},
      {"info", {level_only(Level::Info)}},
      {"TRACE", {level_only(Level::Trace)}},
      {"Warn", {level_only(Level::Warn)}},
      {"off", {level_only(Level::Off)}},
      {"0", {level_only(Level::Off)}},
      {"+5", {level_only(Level::Trace)}},
      {"003", {level_only(Level::Info)}},
      {"trace,h2=error", {level_only(Level::Trace), for_target("h2", Level::Error)}},
      {" probe::job = debug ,", {for_target("probe::job", Level::Debug)}},
      {"momo_source::effect=4", {for_target("momo_source::effect", Level::Debug)}},
      {"a-b.c=info", {for_target("a-b.c", Level::Info)}},
      {"[on_tick]=trace", {Directive{std::nullopt, "on_tick", {}, Level::Trace}}},
      {"probe[on_tick]=debug", {Directive{"probe", "on_tick", {}, Level::Debug}}},
      {"probe[on_tick{job_id=3}]=debug",
       {Directive{"probe", "on_tick", {FieldMatch{"job_id", "3"}}, Level::Debug}}},
      {"[{job_id=3,host}]=trace",
       {Directive{std::nullopt,
                  std::nullopt,
                  {FieldMatch{"job_id", "3"}, FieldMatch{"host", std::nullopt}},
                  Level::Trace}}},
      {"[span{name=\"a,b]}\"}]=info,warn",
       {Directive{std::nullopt, "span", {FieldMatch{"name", "a,b]}"}}, Level::Info},
        level_only(Level::Warn)}},
      {"[s{v=\"q\\\"x\"}]=info",
       {Directive{std::nullopt, "s", {FieldMatch{"v", "q\"x"}}, Level::Info}}},
      {"[s{v=.*}]=info", {Directive{std::nullopt, "s", {FieldMatch{"v", ".*"}}, Level::Info}}},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto filter = parse_filter(c.text);
    // A failed assertion ends the whole test here, so the dereferences below never touch an error
    // result.
    ASSERT_TRUE(filter.has_value()) << filter.error();
    // The expected list goes through the Filter constructor as well, since the filter reorders
    // directives: `trace,h2=error` is written with the bare level first but kept with h2 first.
    EXPECT_EQ(filter->directives(), Filter(c.directives).directives());
    // The count is compared with the handwritten list itself. If the constructor dropped or merged
    // directives, both sides of the comparison above would shrink alike and still agree.
    EXPECT_EQ(filter->directives().size(), c.directives.size());
  }
}

struct ErrorCase {
  std::string_view text;
  std::string_view error;
};

// One bad part refuses the whole text, as in `info,loud`. A word without `=` is read as a level,
// so `h2` alone gives the level error. In `probe=info=debug` everything after the first `=` is
// taken as the level, which gives the same error and not a complaint about the target.
TEST(ParseFilter, RefusesWithItsErrorTexts) {
  // The table's views point into this string, so it has to outlive the loop; the wording is
  // spelled out in full so that a change to it fails here.
  const std::string level_error =
      "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
      "\"debug\", \"trace\", or a number 0-5";
  const ErrorCase cases[] = {
      {"verbose", level_error},
      {"h2", level_error},
      {"info,loud", level_error},
      {"h2=", level_error},
      {"h2=6", level_error},
      {"h2=-1", level_error},
      {"probe=info=debug", level_error},
      {"[span]=nope", level_error},
      {"=info", "invalid filter directive"},
      {"[]=info", "invalid filter directive"},
      {"probe[span]", "invalid filter directive"},
      {"probe[span]x=info", "invalid filter directive"},
      {"probe[span=info", "invalid filter directive: unclosed '['"},
      {"pro be=info", "invalid filter directive: invalid character ' ' in target"},
      {"probé=info", "invalid filter directive: invalid character 'é' in target"},
      {"a/b=info", "invalid filter directive: invalid character '/' in target"},
      {"[sp*n]=info", "invalid filter directive: invalid character '*' in span name"},
      {"[span{a=1]=info", "invalid filter directive: unclosed '{'"},
      {"[span{}]=info", "invalid field filter: empty field list"},
      {"[span{=1}]=info", "invalid field filter: missing field name"},
      {"[span{a b=1}]=info", "invalid field filter: invalid character ' ' in field name"},
      {"[span{a=}]=info", "invalid field filter: missing value for field 'a'"},
      {"[span{a=\"x}]=info", "invalid field filter: unterminated quoted value"},
      {"[span{a=\"x\"y}]=info", "invalid field filter: unexpected text after quoted value"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto filter = parse_filter(c.text);
    ASSERT_FALSE(filter.has_value());
    EXPECT_EQ(filter.error(), c.error);
  }
}

// The first argument is the directive's target, the second the event's. A prefix counts only where
// the event's target ends or goes on with `::`, so `h2` takes `h2::codec` but not `h2c`, and a
// single colon is no boundary. The match runs one way: `probe::job` does not take its parent
// `probe`.
TEST(TargetMatches, PathPrefixOnPathBoundaries) {
  EXPECT_TRUE(target_matches("h2", "h2"));
  EXPECT_TRUE(target_matches("h2", "h2::codec"));
  EXPECT_TRUE(target_matches("probe", "probe::job::create"));
  EXPECT_FALSE(target_matches("h2", "h2c"));
  EXPECT_FALSE(target_matches("h2", "http::h2"));
  EXPECT_FALSE(target_matches("probe::job", "probe"));
  EXPECT_FALSE(target_matches("probe", "probe:x"));
}

struct DecisionCase {
  std::string_view filter;
  Level level;
  std::string_view target;
  bool admitted;
};

// One directive decides alone; levels are not combined. For a debug event on `probe::job::create`,
// both `probe=warn` and `probe::job=trace` match, the longer one wins, and trace lets debug
// through. A matching `off` refuses even errors, which differs from no match at all, where errors
// still pass.
TEST(Filter, MostSpecificDirectiveDecides) {
  const DecisionCase cases[] = {
      // The built-in directives.
      {kDefaultFilter, Level::Trace, "probe::job", true},
      {kDefaultFilter, Level::Warn, "h2", false},
      {kDefaultFilter, Level::Error, "h2", true},
      {kDefaultFilter, Level::Debug, "h2::proto::streams", false},
      {kDefaultFilter, Level::Trace, "h2c", true},
      // Longer targets beat shorter ones, in both directions, whatever the order of the text.
      {"probe=warn,probe::job=trace", Level::Debug, "probe::job::create", true},
      {"probe::job=trace,probe=warn", Level::Debug, "probe::heartbeat", false},
      {"probe=trace,probe::job=off", Level::Error, "probe::job", false},
      {"error,probe=debug", Level::Debug, "probe", true},
      {"error,probe=debug", Level::Debug, "scheduler", false},
      {"off,probe=info", Level::Error, "scheduler", false},
      // The same target twice: the later one wins.
      {"probe=info,probe=error", Level::Warn, "probe", false},
      {"probe=error,probe=info", Level::Warn, "probe", true},
      // No directive matches: only errors pass.
      {"probe=trace", Level::Warn, "scheduler", false},
      {"probe=trace", Level::Error, "scheduler", true},
      {"", Level::Error, "scheduler", true},
      {"", Level::Info, "scheduler", false},
      {"warn", Level::Warn, "x", true},
      {"warn", Level::Info, "x", false},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + std::string(c.target) + " / " +
                 std::string(level_name(c.level)));
    auto filter = parse_filter(c.filter);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->admits(c.level, c.target), c.admitted);
  }
}

// The context is a list of spans, and a span directive applies when one of them fits its name and
// its fields, together with the target if the directive names one.
TEST(Filter, SpanDirectivesApplyInsideMatchingSpans) {
  auto filter = parse_filter("warn,probe=info,[on_tick]=trace,scheduler[apply{job_id=3}]=debug");
  ASSERT_TRUE(filter.has_value());
  EXPECT_TRUE(filter->has_span_directives());

  const std::vector<Field> job3{field("job_id", 3)};
  const std::vector<Field> job4{field("job_id", 4)};
  const SpanInfo on_tick{"on_tick", {}};
  const SpanInfo apply3{"apply", job3};
  const SpanInfo apply4{"apply", job4};
  const SpanInfo other{"other", job3};

  // Outside spans the static directives hold.
  EXPECT_FALSE(filter->admits(Level::Debug, "probe"));
  // Inside on_tick (anywhere in the context) every target passes at trace.
  EXPECT_TRUE(filter->admits(Level::Trace, "probe", std::vector{other, on_tick}));
  EXPECT_TRUE(filter->admits(Level::Trace, "momo", std::vector{on_tick, other}));
  // The field literal must match exactly, and only for the named target.
  EXPECT_TRUE(filter->admits(Level::Debug, "scheduler::periodic", std::vector{apply3}));
  // Each of these misses one condition: job_id is 4 instead of 3, the target is probe instead of
  // scheduler, and the span is called other although its job_id is 3. The static directives then
  // decide, and neither `warn` nor `probe=info` lets debug through.
  EXPECT_FALSE(filter->admits(Level::Debug, "scheduler", std::vector{apply4}));
  EXPECT_FALSE(filter->admits(Level::Debug, "probe", std::vector{apply3}));
  EXPECT_FALSE(filter->admits(Level::Debug, "scheduler", std::vector{other}));
  // A span directive with fields asks for the span's fields before deciding.
  EXPECT_TRUE(filter->needs_fields("scheduler", "apply"));
  // The directive for on_tick lists no fields, and the one that does names the span apply and the
  // target scheduler, so fields could not change either of these answers.
  EXPECT_FALSE(filter->needs_fields("scheduler", "on_tick"));
  EXPECT_FALSE(filter->needs_fields("probe", "apply"));
}

// The leading `off` refuses whatever no span directive admits, so a passing event proves that the
// field matched. Read as a pattern, `a.c` would also match `abc`. Values are compared by their
// text: the boolean true equals `true`, and an unquoted value may contain a blank.
TEST(Filter, FieldValuesAreLiteralTextNotPatterns) {
  auto filter = parse_filter("off,[s{host=a.c}]=info,[t{ok=true}]=info,[u{name=x y}]=info");
  ASSERT_TRUE(filter.has_value());
  const std::vector<Field> exact{field("host", "a.c")};
  const std::vector<Field> pattern_only{field("host", "abc")};
  const std::vector<Field> boolean{field("ok", true)};
  const std::vector<Field> shown{display("name", "x y")};
  EXPECT_TRUE(filter->admits(Level::Info, "x", std::vector{SpanInfo{"s", exact}}));
  EXPECT_FALSE(filter->admits(Level::Info, "x", std::vector{SpanInfo{"s", pattern_only}}));
  EXPECT_TRUE(filter->admits(Level::Info, "x", std::vector{SpanInfo{"t", boolean}}));
  EXPECT_TRUE(filter->admits(Level::Info, "x", std::vector{SpanInfo{"u", shown}}));
}

// This is the maximum over the directives, whatever they apply to: `warn,probe=info` gives Info
// although only probe may log at info, and the default filter gives Trace although it holds h2
// back.
TEST(Filter, MostVerboseLevelOfAllDirectives) {
  EXPECT_EQ(parse_filter(kDefaultFilter)->most_verbose(), Level::Trace);
  EXPECT_EQ(parse_filter("warn,probe=info")->most_verbose(), Level::Info);
  EXPECT_EQ(parse_filter("off")->most_verbose(), Level::Off);
}

// An empty level marks a text that must be refused with kLevelError.
struct LevelCase {
  std::string_view text;
  std::optional<Level> level;
};

// Numbers may carry a plus sign and leading zeros, but a lone `+` is refused. Blanks are not
// trimmed here, so ` info` fails, while parse_filter accepts blanks around a level because it
// trims before it asks.
TEST(ParseLevel, WordsAnyCaseAndNumbers) {
  const LevelCase cases[] = {
      {"trace", Level::Trace},   {"DEBUG", Level::Debug}, {"Info", Level::Info},
      {"wArN", Level::Warn},     {"error", Level::Error}, {"OFF", Level::Off},
      {"0", Level::Off},         {"1", Level::Error},     {"2", Level::Warn},
      {"3", Level::Info},        {"4", Level::Debug},     {"5", Level::Trace},
      {"+1", Level::Error},      {"0005", Level::Trace},  {"6", std::nullopt},
      {"", std::nullopt},        {"+", std::nullopt},     {" info", std::nullopt},
      {"warning", std::nullopt},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto level = parse_level(c.text);
    if (c.level) {
      ASSERT_TRUE(level.has_value());
      EXPECT_EQ(*level, *c.level);
    } else {
      ASSERT_FALSE(level.has_value());
      EXPECT_EQ(level.error(), kLevelError);
    }
  }
}

}  // namespace
}  // namespace tarnwick::qmk_logger
