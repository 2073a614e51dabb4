// Trace context with the OpenTelemetry output on: a dispatcher with the real bridge is installed
// for this process, and its spans are exported to a loopback collector.

#include "probe/trace_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core_peer.h"
#include "nats_client/helpers.h"
#include "nats_client/trace_context_headers.h"
#include "otlp_trace.pb.h"
#include "probe/info.h"
#include "qmk_logger/capture.h"
#include "qmk_logger/dispatcher.h"
#include "qmk_logger/filter.h"
#include "qmk_logger/log.h"
#include "qmk_logger/otel_bridge.h"
#include "qmk_logger/otel_exporter.h"
#include "qmk_logger/otel_processor.h"
#include "qmk_logger/otel_test_collector.h"
#include "runtime/bounded_queue.h"
#include "support/nats_server.h"

namespace tarnwick::probe {
namespace {

using namespace std::chrono_literals;
using qmk_logger::Level;
using qmk_logger::TraceContext;
using tarnwick::nats_client::Headers;
using tarnwick::nats_client::Message;

// Lowercase hex, two digits for each byte: 16 bytes of trace id here and 8 bytes of span id below.
constexpr std::string_view kTraceId = "0af7651916cd43dd8448eb211c80319c";
constexpr std::string_view kParentId = "b7ad6b7169203331";
// The tests cut this layout by position: the version takes 0 to 1, the trace id starts at 3 and is
// 32 long, the parent id starts at 36 and is 16 long, and the flags are the last two characters,
// from 53.
const std::string kTraceparent =
    "00-" + std::string(kTraceId) + "-" + std::string(kParentId) + "-01";

struct Telemetry {
  qmk_logger::testing::Collector* collector = nullptr;
  std::shared_ptr<qmk_logger::BatchProcessor> processor;
};

// Installing is once per process; the collector and the processor live until the process ends,
// as the dispatcher does.
Telemetry& telemetry() {
  static Telemetry installed = [] {
    Telemetry t;
    t.collector = new qmk_logger::testing::Collector();
    qmk_logger::ExporterSettings settings;
    settings.endpoint = t.collector->base_url() + "/v1/traces";
    auto exporter = qmk_logger::HttpExporter::create(settings, {});
    EXPECT_TRUE(exporter.has_value());
    qmk_logger::BatchSettings batch;
    batch.schedule_delay = 3600s;
    t.processor = std::make_shared<qmk_logger::BatchProcessor>(std::move(*exporter), batch);
    std::vector<qmk_logger::ChannelEntry> channels;
    channels.push_back({Level::Trace, std::make_unique<qmk_logger::OtelBridge>(t.processor)});
    auto filter = qmk_logger::parse_filter("trace");
    EXPECT_TRUE(filter.has_value());
    EXPECT_TRUE(qmk_logger::install(
        std::make_unique<qmk_logger::Dispatcher>(std::move(*filter), std::move(channels))));
    return t;
  }();
  return installed;
}

// Fixture for the tests that need live span contexts. SetUp installs the bridge before the body
// creates its first span; the W3c tests are plain string work and do without it.
class TraceContextTest : public ::testing::Test {
 protected:
  void SetUp() override { telemetry(); }
};

// Turns raw id bytes into the lowercase digits used in headers, high half first: 0xb7 gives 11 and
// 7, so "b7". Reading the bytes as unsigned keeps values from 0x80 up from becoming negative
// indexes.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Builds an incoming request with an empty body, where only the headers vary.
Message request(Headers headers) {
  return Message{"probe.p.info", "_INBOX.reply", std::move(headers), ""};
}

// Creates the span without entering it. The name matters to exported(), which returns the first
// span carrying it, so a test that looks up its span there needs a name of its own.
qmk_logger::Span handler_span(std::string_view name) {
  return QMK_SPAN(Level::Trace, "probe", name, qmk_logger::field("subject", "probe.p.info"));
}

// The context of `span` as its children see it.
TraceContext context_in(const qmk_logger::Span& span) {
  return qmk_logger::in_span(span, [] { return qmk_logger::current_trace_context(); })
      .value_or(TraceContext{});
}

// The exported span named `name`, once the processor has sent it.
std::optional<tarnwick::otlp::Span> exported(std::string_view name) {
  // Exporting goes through HTTP to another component, so the lookup repeats until this deadline
  // instead of relying on a single flush. A span that does not turn up gives nullopt after about
  // 30 seconds, which the caller has to check.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each flush has its own limit of 10 seconds, counted from now.
    telemetry().processor->force_flush(std::chrono::steady_clock::now() + 10s);
    for (const auto& r : telemetry().collector->requests()) {
      tarnwick::otlp::ExportTraceServiceRequest decoded;
      // A body that is not a valid export request is passed over, and the search goes on with the
      // next one.
      if (!decoded.ParseFromString(r.body)) continue;
      for (const auto& resource : decoded.resource_spans()) {
        for (const auto& scope : resource.scope_spans()) {
          for (const auto& span : scope.spans()) {
            if (span.name() == name) return span;
          }
        }
      }
    }
  }
  return std::nullopt;
}

TEST_F(TraceContextTest, RequestContinuesTheIncomingTrace) {
  const qmk_logger::Span span = handler_span("continues_incoming_trace");
  const Headers reply = propagate_trace_context(
      span, request({{"traceparent", kTraceparent}, {"tracestate", "vendor=abc,other=1"}}));

  const TraceContext own = context_in(span);
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0].first, "traceparent");
  EXPECT_EQ(reply[0].second, tarnwick::nats_client::format_traceparent(own));
  EXPECT_EQ(reply[0].second.substr(3, 32), kTraceId);
  EXPECT_NE(reply[0].second.substr(36, 16), kParentId);
  EXPECT_EQ(reply[1], (std::pair<std::string, std::string>{"tracestate", "vendor=abc,other=1"}));

  // A child of the handler span stays in the trace and carries the trace state on.
  const auto child = qmk_logger::in_span(span, [] {
    const qmk_logger::Span inner = QMK_SPAN(Level::Trace, "probe", "child");
    return qmk_logger::in_span(inner, [] { return inject_trace_context(); });
  });
  ASSERT_EQ(child.size(), 2u);
  EXPECT_EQ(child[0].second.substr(3, 32), kTraceId);
  EXPECT_EQ(child[1].second, "vendor=abc,other=1");
}

TEST_F(TraceContextTest, ExportedHandlerSpanHasTheRemoteParentAndTraceState) {
  {
    const qmk_logger::Span span = handler_span("exported_with_remote_parent");
    ASSERT_TRUE(extract_trace_context(
        span, request({{"traceparent", kTraceparent}, {"tracestate", "vendor=abc"}})));
    qmk_logger::in_span(span, [] {
      const qmk_logger::Span inner = QMK_SPAN(Level::Trace, "probe", "exported_remote_child");
    });
  }
  const auto span = exported("exported_with_remote_parent");
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(hex(span->trace_id()), kTraceId);
  EXPECT_EQ(hex(span->parent_span_id()), kParentId);
  EXPECT_EQ(span->trace_state(), "vendor=abc");
  // A child inherits the state along with the trace.
  const auto child = exported("exported_remote_child");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->trace_id(), span->trace_id());
  EXPECT_EQ(child->parent_span_id(), span->span_id());
  EXPECT_EQ(child->trace_state(), "vendor=abc");

  // Without a "tracestate" header the exported state is empty.
  {
    const qmk_logger::Span plain = handler_span("exported_without_trace_state");
    ASSERT_TRUE(extract_trace_context(plain, request({{"traceparent", kTraceparent}})));
  }
  const auto plain = exported("exported_without_trace_state");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->trace_state(), "");
}

TEST_F(TraceContextTest, TraceparentWithoutTracestateGivesAnEmptyState) {
  const qmk_logger::Span span = handler_span("without_tracestate");
  const Headers reply = propagate_trace_context(span, request({{"traceparent", kTraceparent}}));
  // The context exists and continues the trace; only its state is empty.
  EXPECT_EQ(context_in(span).trace_state, "");
  // The empty state travels as no "tracestate" header at all.
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].first, "traceparent");
  EXPECT_EQ(reply[0].second.substr(3, 32), kTraceId);
}

TEST_F(TraceContextTest, SeveralTracestateHeadersMakeOneListAndAnInvalidListIsDropped) {
  const qmk_logger::Span joined = handler_span("joined_tracestate");
  // The two "tracestate" headers stand on either side of the "traceparent", so they must be
  // gathered from the whole list and joined with a comma in the order they appear.
  const Headers reply = propagate_trace_context(
      joined,
      request({{"tracestate", "a=1"}, {"traceparent", kTraceparent}, {"tracestate", "b=2"}}));
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[1].second, "a=1,b=2");

  // An uppercase key makes the list invalid. That costs only the state: the trace id from the
  // valid traceparent is still continued.
  const qmk_logger::Span invalid = handler_span("invalid_tracestate");
  const Headers dropped = propagate_trace_context(
      invalid, request({{"traceparent", kTraceparent}, {"tracestate", "A=1"}}));
  EXPECT_EQ(context_in(invalid).trace_state, "");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].first, "traceparent");
  EXPECT_EQ(dropped[0].second.substr(3, 32), kTraceId);
}

// The sender's decision not to sample carries over to the reply instead of being taken anew by the
// probe.
TEST_F(TraceContextTest, UnsampledParentStaysUnsampled) {
  const qmk_logger::Span span = handler_span("unsampled");
  std::string unsampled = kTraceparent;
  // The flags begin at 3 + 32 + 1 + 16 + 1 = 53, so this turns the final "01" into "00" and leaves
  // the ids as they are.
  unsampled.replace(53, 2, "00");
  const Headers reply = propagate_trace_context(span, request({{"traceparent", unsampled}}));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].second.substr(3, 32), kTraceId);
  EXPECT_EQ(reply[0].second.substr(53), "00");
}

TEST_F(TraceContextTest, MissingTraceparentIsLoggedAndTheRequestGoesOn) {
  struct Case {
    std::string_view name;
    Headers headers;
  };
  const Case cases[] = {
      {"no headers", {}},
      {"other headers", {{"tracestate", "a=1"}, {"x", "y"}}},
      {"name in another letter case", {{"Traceparent", kTraceparent}}},
      {"name in capitals", {{"TRACEPARENT", kTraceparent}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmk_logger::testing::Capture capture;
    const qmk_logger::Span span = handler_span("missing_traceparent");
    const TraceContext before = context_in(span);

    const auto extracted = extract_trace_context(span, request(c.headers));
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().display(), "Missing 'traceparent' header in NATS message");

    const Headers reply = propagate_trace_context(span, request(c.headers));
    const auto events = capture.events();
    const auto line = std::find_if(events.begin(), events.end(), [](const auto& event) {
      return event.message == "Could not extract tracing context from NATS message.";
    });
    ASSERT_NE(line, events.end());
    EXPECT_EQ(line->level, Level::Trace);
    EXPECT_EQ(line->target, "probe");
    EXPECT_EQ(line->field("error"), "Missing 'traceparent' header in NATS message");
    EXPECT_EQ(line->spans, std::vector<std::string>{"missing_traceparent"});

    // Handled without a parent: the reply carries the span's own, unchanged trace.
    EXPECT_EQ(context_in(span), before);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].second, tarnwick::nats_client::format_traceparent(before));
    EXPECT_NE(reply[0].second.substr(3, 32), kTraceId);
  }
}

// A header that is present but unreadable is treated differently from a missing one: no error, no
// log line, and the span keeps the context it had.
TEST_F(TraceContextTest, UnparsableTraceparentLeavesTheParentAlone) {
  qmk_logger::testing::Capture capture;
  const qmk_logger::Span span = handler_span("unparsable_traceparent");
  const TraceContext before = context_in(span);
  const Message message = request({{"traceparent", "00-not-a-context-01"}, {"tracestate", "a=1"}});
  // Success here means that the header was found, not that its value could be used.
  EXPECT_TRUE(extract_trace_context(span, message).has_value());
  EXPECT_EQ(context_in(span), before);
  // Called for its logging alone; the capture below shows that it stayed silent.
  propagate_trace_context(span, message);
  EXPECT_FALSE(capture.contains(Level::Trace, "probe",
                                "Could not extract tracing context from NATS message."));
}

TEST_F(TraceContextTest, PropagateInsideTheEnteredSpanDoesNotEnterItAgain) {
  qmk_logger::testing::Capture capture;
  const qmk_logger::Span span = handler_span("entered_by_caller");
  // The caller has already entered the span, so propagate_trace_context must find it current and
  // work within it.
  const Headers reply = qmk_logger::in_span(span, [&] {
    return propagate_trace_context(span, request({{"traceparent", kTraceparent}}));
  });
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].second.substr(3, 32), kTraceId);
  // Only Enter events of this span count. A second entry inside the call would raise the number to
  // two.
  std::size_t enters = 0;
  for (const auto& event : capture.span_events()) {
    if (event.name == "entered_by_caller" &&
        event.kind == qmk_logger::testing::CapturedSpanEvent::Kind::Enter) {
      ++enters;
    }
  }
  EXPECT_EQ(enters, 1u);
}

// The whole way over a real server: the core's context reaches the probe in the request's
// headers, and the reply carries the handler span's own context in the same trace.
TEST_F(TraceContextTest, InfoReplyOverNatsContinuesTheCoresTrace) {
  using namespace tarnwick::nats_client::testing;
  tarnwick::testing::NatsServer server;
  auto made = connect_now(config_for(server.url()));
  ASSERT_TRUE(made) << made.error().debug();
  tarnwick::nats_client::Client client = made->client;
  ASSERT_TRUE(eventually([&] { return client.is_connected(); }));
  auto requests = subscribe_now(client, "probe.p.info");
  ASSERT_TRUE(requests);
  ASSERT_TRUE(client.publish("probe.p.info", {}, "sync"));
  ASSERT_TRUE(receive(*requests).has_value());
  probe::testing::CorePeer core(server.url());
  natsSubscription* inbox = core.subscribe("_INBOX.core");

  autogen::next::ProbeInfoRequest body;
  body.set_session_protocol_version(4);
  const auto bytes = protobuf_messages::encode_to_vec(body);
  core.send("probe.p.info", "_INBOX.core",
            {{"traceparent", kTraceparent}, {"tracestate", "core=1"}},
            std::string(bytes.begin(), bytes.end()));
  auto message = receive(*requests);
  ASSERT_TRUE(message.has_value());

  tarnwick::config::ProbeConfig config;
  const std::vector<std::uint8_t> key = {1};
  SessionProtocol protocol;
  auto [scheduler_tx, scheduler_rx] = runtime::bounded_queue<scheduler::SchedulerCommand>(2);
  const qmk_logger::Span span = handler_span("on_info_request");
  const auto handled = runtime::testing::run(
      on_info_request(span, *message, config, key, protocol, scheduler_tx, client));
  ASSERT_TRUE(handled.has_value()) << handled.error().display();

  const auto reply = probe::testing::CorePeer::next(inbox);
  ASSERT_TRUE(reply.has_value());
  const tarnwick::nats_client::Headers expected = {
      {"traceparent", tarnwick::nats_client::format_traceparent(context_in(span))},
      {"tracestate", "core=1"}};
  EXPECT_EQ(reply->headers, expected);
  EXPECT_EQ(reply->headers[0].second.substr(3, 32), kTraceId);
}

// A core that sends no "tracestate" gets a reply without one: an empty header value would be
// read by the client library as the start of the next header, and the traceparent would be lost.
TEST_F(TraceContextTest, InfoReplyOverNatsWithoutTracestate) {
  using namespace tarnwick::nats_client::testing;
  tarnwick::testing::NatsServer server;
  auto made = connect_now(config_for(server.url()));
  ASSERT_TRUE(made) << made.error().debug();
  tarnwick::nats_client::Client client = made->client;
  ASSERT_TRUE(eventually([&] { return client.is_connected(); }));
  auto requests = subscribe_now(client, "probe.p.info");
  ASSERT_TRUE(requests);
  ASSERT_TRUE(client.publish("probe.p.info", {}, "sync"));
  ASSERT_TRUE(receive(*requests).has_value());
  probe::testing::CorePeer core(server.url());
  natsSubscription* inbox = core.subscribe("_INBOX.core");

  autogen::next::ProbeInfoRequest body;
  body.set_session_protocol_version(5);
  const auto bytes = protobuf_messages::encode_to_vec(body);
  core.send("probe.p.info", "_INBOX.core", {{"traceparent", kTraceparent}},
            std::string(bytes.begin(), bytes.end()));
  auto message = receive(*requests);
  ASSERT_TRUE(message.has_value());

  tarnwick::config::ProbeConfig config;
  const std::vector<std::uint8_t> key = {1};
  SessionProtocol protocol;
  auto [scheduler_tx, scheduler_rx] = runtime::bounded_queue<scheduler::SchedulerCommand>(2);
  const qmk_logger::Span span = handler_span("on_info_request");
  const auto handled = runtime::testing::run(
      on_info_request(span, *message, config, key, protocol, scheduler_tx, client));
  ASSERT_TRUE(handled.has_value()) << handled.error().display();

  const auto reply = probe::testing::CorePeer::next(inbox);
  ASSERT_TRUE(reply.has_value());
  const auto response = protobuf_messages::decode<autogen::next::ProbeInfoResponse>(reply->payload);
  ASSERT_TRUE(response.has_value());
  const tarnwick::nats_client::Headers expected = {
      {"traceparent", tarnwick::nats_client::format_traceparent(context_in(span))}};
  EXPECT_EQ(reply->headers, expected);
  EXPECT_EQ(expected[0].second.substr(3, 32), kTraceId);
}

// The bridge is installed, but without an entered span there is no context to write, so the result
// is an empty list and not a header with zero ids.
TEST_F(TraceContextTest, NoCurrentSpanInjectsNothing) {
  EXPECT_TRUE(inject_trace_context().empty());
}

}  // namespace
}  // namespace tarnwick::probe
