// Trace context with the OpenTelemetry output off: nothing is ever injected, and a request
// without a context still logs that it has none.

#include <gtest/gtest.h>

#include "probe/trace_context.h"
#include "qmk_logger/capture.h"
#include "qmk_logger/log.h"

namespace tarnwick::probe {
namespace {

using qmk_logger::Level;

// Version, 32 hex digits of trace id, 16 of span id and the flags, joined by dashes.
const std::string kTraceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

TEST(TraceContextOff, RepliesCarryEmptyHeaders) {
  qmk_logger::testing::Capture capture;
  const qmk_logger::Span span =
      QMK_SPAN(Level::Trace, "probe", "on_info_request", qmk_logger::field("subject", "s"));
  const tarnwick::nats_client::Message with_context{
      "s", "r", {{"traceparent", kTraceparent}, {"tracestate", "a=1"}}, ""};
  EXPECT_TRUE(extract_trace_context(span, with_context).has_value());
  EXPECT_TRUE(propagate_trace_context(span, with_context).empty());
  EXPECT_TRUE(qmk_logger::in_span(span, [] { return inject_trace_context(); }).empty());
  EXPECT_TRUE(inject_trace_context().empty());
  EXPECT_FALSE(capture.contains(Level::Trace, "probe",
                                "Could not extract tracing context from NATS message."));
}

TEST(TraceContextOff, MissingContextIsStillLogged) {
  qmk_logger::testing::Capture capture;
  const qmk_logger::Span span =
      QMK_SPAN(Level::Trace, "probe", "on_info_request", qmk_logger::field("subject", "s"));
  EXPECT_TRUE(
      propagate_trace_context(span, tarnwick::nats_client::Message{"s", "r", {}, ""}).empty());
  ASSERT_TRUE(capture.contains(Level::Trace, "probe",
                               "Could not extract tracing context from NATS message."));
  const auto events = capture.events();
  EXPECT_EQ(events.front().field("error"), "Missing 'traceparent' header in NATS message");
}

}  // namespace
}  // namespace tarnwick::probe
