// The W3C form of the trace context in message headers: the two header values on their own,
// and a context read from and written to a message's headers.

#include "nats_client/trace_context_headers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::nats_client {
namespace {

using qmk_logger::TraceContext;

// Both ids are in lower case, two digits per byte, because the parser refuses capitals and hex()
// writes lower case.
constexpr std::string_view kTraceId = "0af7651916cd43dd8448eb211c80319c";
constexpr std::string_view kParentId = "b7ad6b7169203331";
// The value is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters long, so the flags start at offset 53.
const std::string kTraceparent =
    "00-" + std::string(kTraceId) + "-" + std::string(kParentId) + "-01";

// Writes the high half of each byte first and keeps leading zeros, so 0x0a gives "0a" and the
// result compares directly with the id constants. N is deduced, which lets one helper take both id
// lengths.
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TEST(W3cTraceparent, Parses) {
  struct Case {
    std::string value;
    std::uint8_t flags;
  };
  const std::string ids = std::string(kTraceId) + "-" + std::string(kParentId);
  // The expected flags are bit 0 of the last field: 03 gives 1 and fe gives 0. The other bits are
  // dropped, not refused.
  const Case cases[] = {
      {"00-" + ids + "-01", 1},
      {"00-" + ids + "-00", 0},
      {"00-" + ids + "-03", 1},  // only the sampled bit is kept
      {"00-" + ids + "-fe", 0},
      {"01-" + ids + "-01", 1},  // a later version may be exactly as long
      {"cc-" + ids + "-01-more-fields", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto parsed = parse_traceparent(c.value);
    // The lines below dereference the result, so a failed parse has to end the test here.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(hex(parsed->trace_id), kTraceId);
    EXPECT_EQ(hex(parsed->span_id), kParentId);
    EXPECT_EQ(parsed->trace_flags, c.flags);
    EXPECT_EQ(parsed->trace_state, "");
  }
}

TEST(W3cTraceparent, Refuses) {
  const std::string ids = std::string(kTraceId) + "-" + std::string(kParentId);
  // Version ff is refused outright, and version 00 must have the exact length, so even a trailing
  // dash fails. A later version may go on after the flags, but only with a dash: "-01x" fails here
  // while "-01-more-fields" parses above. Capital digits, an id of zeros only, a wrong separator
  // and a leading space are refused too.
  const std::string cases[] = {
      "",
      "00",
      "ff-" + ids + "-01",
      "00-" + ids + "-01-",
      "00-" + ids + "-011",
      "01-" + ids + "-01x",
      "00-0AF7651916CD43DD8448EB211C80319C-" + std::string(kParentId) + "-01",
      "00-00000000000000000000000000000000-" + std::string(kParentId) + "-01",
      "00-" + std::string(kTraceId) + "-0000000000000000-01",
      "00_" + ids + "-01",
      "00-" + std::string(kTraceId) + "_" + std::string(kParentId) + "-01",
      "00-" + ids + "_01",
      "0g-" + ids + "-01",
      "00-" + ids + "-0x",
      " 00-" + ids + "-01",
  };
  for (const std::string& value : cases) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(parse_traceparent(value).has_value());
  }
}

TEST(W3cTraceparent, Formats) {
  auto context = parse_traceparent(kTraceparent);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(format_traceparent(*context), kTraceparent);
  // Formatting masks the flags as parsing does: 0xff is written as 01, not ff.
  context->trace_flags = 0xff;
  EXPECT_EQ(format_traceparent(*context), kTraceparent);
  context->trace_flags = 0;
  EXPECT_EQ(format_traceparent(*context).substr(53), "00");
}

TEST(W3cTracestate, Parses) {
  struct Case {
    std::string_view value;
    // nullopt means the list was refused; an empty string is a valid list without members.
    std::optional<std::string_view> expected;
  };
  // Blanks around members and empty members are dropped, so " a=1 ,\t, b=2\t" becomes "a=1,b=2",
  // while a blank inside a value stays. A key may start with a digit only in its tenant@system
  // form. One bad member or a repeated key refuses the whole list, not just that member.
  const Case cases[] = {
      {"", ""},
      {"vendor=abc", "vendor=abc"},
      {"a=1,b=2", "a=1,b=2"},
      {" a=1 ,\t, b=2\t", "a=1,b=2"},
      {"tenant@system=x y", "tenant@system=x y"},
      {"7tenant@sys=1", "7tenant@sys=1"},
      {"k_-*/9=!~", "k_-*/9=!~"},
      {"A=1", std::nullopt},
      {"1a=1", std::nullopt},
      {"a", std::nullopt},
      {"a=", std::nullopt},
      {"a=b=c", std::nullopt},
      {"a=1,a=2", std::nullopt},
      {"a=\x7f", std::nullopt},
      {"tenant@=1", std::nullopt},
      {"tenant@Sys=1", std::nullopt},
      {"@sys=1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_tracestate(c.value), c.expected);
  }
  std::string many;
  // Builds k0=v to k31=v, with a comma before each member but the first. These 32 members are the
  // most that is accepted, and k32 below would be the 33rd.
  for (int i = 0; i < 32; ++i) many += (i ? ",k" : "k") + std::to_string(i) + "=v";
  EXPECT_EQ(parse_tracestate(many), many);
  EXPECT_EQ(parse_tracestate(many + ",k32=v"), std::nullopt);
}

TEST(TraceContextHeaders, ReadFromAMessagesHeaders) {
  struct Case {
    std::string_view name;
    Headers headers;
    bool has_traceparent;
    std::optional<std::string> state;  // nothing: no context read
  };
  const Case cases[] = {
      {"no headers", {}, false, std::nullopt},
      {"traceparent alone", {{"traceparent", kTraceparent}}, true, ""},
      {"with a trace state", {{"traceparent", kTraceparent}, {"tracestate", "a=1"}}, true, "a=1"},
      {"several tracestate headers joined in their order",
       {{"tracestate", "a=1"}, {"traceparent", kTraceparent}, {"tracestate", "b=2"}},
       true,
       "a=1,b=2"},
      {"an invalid list leaves the state empty",
       {{"traceparent", kTraceparent}, {"tracestate", "A=1"}},
       true,
       ""},
      {"the first traceparent counts",
       {{"traceparent", kTraceparent}, {"traceparent", "00-not-a-context-01"}},
       true,
       ""},
      {"a value that does not parse", {{"traceparent", "00-not-a-context-01"}}, true, std::nullopt},
      {"the name in another letter case", {{"Traceparent", kTraceparent}}, false, std::nullopt},
      {"only a trace state", {{"tracestate", "a=1"}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Presence goes by the exact name alone: a traceparent that does not parse still counts as
    // present, although no context is read from it.
    EXPECT_EQ(has_traceparent(c.headers), c.has_traceparent);
    const auto context = read_trace_context(c.headers);
    // Once both sides agree, a context that was read implies an expected state, so dereferencing
    // c.state below is valid.
    ASSERT_EQ(context.has_value(), c.state.has_value());
    if (!context) continue;
    EXPECT_EQ(hex(context->trace_id), kTraceId);
    EXPECT_EQ(hex(context->span_id), kParentId);
    EXPECT_EQ(context->trace_flags, 1);
    EXPECT_EQ(context->trace_state, *c.state);
  }
}

TEST(TraceContextHeaders, WrittenForAContext) {
  TraceContext context = *parse_traceparent(kTraceparent);
  // An empty trace state writes no tracestate header at all, rather than one with an empty value.
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(trace_context_headers(context), (Headers{{"traceparent", kTraceparent}}));
  context.trace_state = "vendor=abc";
  EXPECT_EQ(trace_context_headers(context),
            (Headers{{"traceparent", kTraceparent}, {"tracestate", "vendor=abc"}}));
  // What is written reads back as the same context.
  EXPECT_EQ(read_trace_context(trace_context_headers(context)), context);

  // This copy still carries the trace state "vendor=abc". A zero trace id or span id must suppress
  // that header as well, not only the traceparent.
  TraceContext no_trace = context;
  no_trace.trace_id = {};
  EXPECT_TRUE(trace_context_headers(no_trace).empty());
  TraceContext no_span = context;
  no_span.span_id = {};
  EXPECT_TRUE(trace_context_headers(no_span).empty());
}

}  // namespace
}  // namespace tarnwick::nats_client
