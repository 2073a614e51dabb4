// The OpenTelemetry channel's parts against a real HTTP collector on a loopback port.

#include <gtest/gtest.h>

#include <ctime>

#ifdef QMK_LOGGER_TEST_GZIP
#include <zlib.h>
#endif

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "otlp_trace.pb.h"
#include "qmk_logger/otel_bridge.h"
#include "qmk_logger/otel_env.h"
#include "qmk_logger/otel_exporter.h"
#include "qmk_logger/otel_output.h"
#include "qmk_logger/otel_processor.h"
#include "qmk_logger/otel_test_collector.h"
#include "qmk_logger/span.h"

namespace tarnwick::qmk_logger {

namespace {

using namespace std::chrono_literals;
using qmk_logger::BatchProcessor;
using qmk_logger::BatchSettings;
using qmk_logger::ExporterSettings;
using qmk_logger::HttpExporter;
using qmk_logger::OtelEnvLookup;
using qmk_logger::SpanData;
using testing::Collector;
using Clock = std::chrono::steady_clock;

// Stands in for the process environment. The lambda owns the map, so the lookup may outlive the
// argument, and it keeps an unset variable (nullopt) apart from one set to an empty string.
OtelEnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// A body that does not parse is reported as a failure, and the caller still gets the message
// object.
tarnwick::otlp::ExportTraceServiceRequest decode(const std::string& body) {
  tarnwick::otlp::ExportTraceServiceRequest request;
  EXPECT_TRUE(request.ParseFromString(body));
  return request;
}

// Keeps the order of the requests and of the spans inside them; the batch tests rely on this to
// check the sending order.
std::vector<tarnwick::otlp::Span> spans_of(const std::vector<testing::Request>& requests) {
  std::vector<tarnwick::otlp::Span> out;
  for (const auto& request : requests) {
    const auto decoded = decode(request.body);
    for (const auto& resource : decoded.resource_spans()) {
      for (const auto& scope : resource.scope_spans()) {
        for (const auto& span : scope.spans()) out.push_back(span);
      }
    }
  }
  return out;
}

// Returns the first match, or null when the key is missing. The pointer leads into the message
// that owns the attributes, so that message has to outlive it.
const tarnwick::otlp::AnyValue* find_attribute(
    const google::protobuf::RepeatedPtrField<tarnwick::otlp::KeyValue>& attributes,
    const std::string& key) {
  for (const auto& attribute : attributes) {
    if (attribute.key() == key) return &attribute.value();
  }
  return nullptr;
}

// Spans made with the same seed share both ids: the default gives a trace id of sixteen 01 bytes
// and a span id of eight 02 bytes. A test that needs distinct spans must change the ids itself.
SpanData span_named(std::string name, std::uint8_t seed = 1) {
  SpanData span;
  span.trace_id.fill(seed);
  span.span_id.fill(static_cast<std::uint8_t>(seed + 1));
  span.name = std::move(name);
  span.start_time_unix_nano = 1000;
  span.end_time_unix_nano = 2000;
  return span;
}

std::unique_ptr<HttpExporter> exporter_to(const std::string& endpoint, KeyValues headers = {},
                                          std::chrono::milliseconds timeout = 10s) {
  // The resource is always service.name=probe-test, which the wire format test spells out again in
  // bytes, so the two must change together.
  ExporterSettings settings;
  settings.endpoint = endpoint;
  settings.headers = std::move(headers);
  settings.timeout = timeout;
  auto exporter = HttpExporter::create(settings, {{"service.name", "probe-test"}});
  EXPECT_TRUE(exporter.has_value());
  // The exporter is moved out of the result object; a unique_ptr cannot be copied, and the
  // dereferenced value is not moved by itself on return.
  return std::move(*exporter);
}

// ---------------------------------------------------------------- environment

TEST(OtelEnvironment, OnlyPlainHttpPasses) {
  struct Case {
    std::optional<std::string> protocol;
    bool passes;
  };
  // The match is exact and respects case. An empty value is refused and not treated as unset,
  // while a value that is not valid UTF-8 passes just as an unset one does.
  const Case cases[] = {{std::nullopt, true},     {"http", true},    {"grpc", false},
                        {"http/protobuf", false}, {"HTTP", false},   {"", false},
                        {"http/json", false},     {"\xff\xfe", true}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> values;
    // Left out of the map when there is no value, so the lookup reports it as unset.
    if (c.protocol) values["OTEL_EXPORTER_OTLP_PROTOCOL"] = *c.protocol;
    EXPECT_EQ(protocol_supported(table(values)), c.passes)
        << (c.protocol ? *c.protocol : "<unset>");
  }
}

TEST(OtelEnvironment, EndpointFromTheVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string endpoint;
  };
  const Case cases[] = {
      {{}, "http://localhost:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:9999"}},
       "http://collector:9999/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c/base/"}}, "https://c/base/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://c:1/custom"}}, "http://c:1/custom"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://b/x"}},
       "http://b/x"},
  };
  for (const Case& c : cases) {
    const auto settings = exporter_settings(table(c.env));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->endpoint, c.endpoint);
  }
}

TEST(OtelEnvironment, HeadersTimeoutAndCompression) {
  // Values are percent-decoded, so a%20b%3Dc becomes "a b=c", and spaces around names and values
  // are trimmed. The entries "broken", without an equals sign, and "=empty", without a name, are
  // skipped.
  const auto settings = exporter_settings(table({
      {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=a%20b%3Dc, x-team = probes ,broken,=empty"},
      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "x-team=traces"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
  }));
  ASSERT_TRUE(settings.has_value());
  // The traces headers replace a general header of the same name, so x-team appears once, with
  // "traces".
  const KeyValues expected{{"api-key", "a b=c"}, {"x-team", "traces"}};
  EXPECT_EQ(settings->headers, expected);
  EXPECT_EQ(settings->timeout, 2500ms);
  EXPECT_TRUE(settings->gzip);

  // A timeout that is not a number falls back to the default of ten seconds instead of failing the
  // settings.
  const auto defaults = exporter_settings(
      table({{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}, {"OTEL_EXPORTER_OTLP_COMPRESSION", "none"}}));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->timeout, 10000ms);
  EXPECT_FALSE(defaults->gzip);

  // A header that would split the request is dropped.
  const auto injected =
      exporter_settings(table({{"OTEL_EXPORTER_OTLP_HEADERS", "a=1%0D%0AHost: evil,b=2"}}));
  ASSERT_TRUE(injected.has_value());
  // The encoded line break shows only after decoding, so the check has to look at the decoded
  // value. Only that header goes; b=2 from the same list stays.
  EXPECT_EQ(injected->headers, (KeyValues{{"b", "2"}}));
}

TEST(OtelEnvironment, SettingsTheExporterCannotUse) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  // The second endpoint carries a user name and a password, and the expected message repeats no
  // part of the URL, so credentials do not end up in the error output.
  const Case cases[] = {
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "localhost:4318"}},
       "invalid endpoint: expected an http:// or https:// URL"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "ftp://user:secret@c/x"}},
       "invalid endpoint: expected an http:// or https:// URL"},
      {{{"OTEL_EXPORTER_OTLP_COMPRESSION", "brotli"}},
       "unsupported compression \"brotli\": expected gzip or none"},
  };
  for (const Case& c : cases) {
    const auto settings = exporter_settings(table(c.env));
    ASSERT_FALSE(settings.has_value()) << c.env.begin()->second;
    EXPECT_EQ(settings.error(), c.error);
  }
}

TEST(OtelEnvironment, BatchSettings) {
  // With nothing set, the defaults apply: a partial batch may wait five seconds, one export may
  // take thirty, and 512 spans fill a batch.
  const BatchSettings defaults = batch_settings(table({}));
  EXPECT_EQ(defaults.schedule_delay, 5000ms);
  EXPECT_EQ(defaults.export_timeout, 30000ms);
  EXPECT_EQ(defaults.max_queue_size, 2048u);
  EXPECT_EQ(defaults.max_export_batch_size, 512u);

  const BatchSettings set = batch_settings(table({
      {"OTEL_BSP_SCHEDULE_DELAY", "100"},
      {"OTEL_BSP_EXPORT_TIMEOUT", "700"},
      {"OTEL_BSP_MAX_QUEUE_SIZE", "10"},
      {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "50"},
  }));
  EXPECT_EQ(set.schedule_delay, 100ms);
  EXPECT_EQ(set.export_timeout, 700ms);
  EXPECT_EQ(set.max_queue_size, 10u);
  // A batch never exceeds the queue.
  EXPECT_EQ(set.max_export_batch_size, 10u);

  // Zero and negative numbers fall back to the default one variable at a time. A queue of size
  // zero could hold no span at all.
  const BatchSettings bad =
      batch_settings(table({{"OTEL_BSP_MAX_QUEUE_SIZE", "0"}, {"OTEL_BSP_SCHEDULE_DELAY", "-5"}}));
  EXPECT_EQ(bad.max_queue_size, 2048u);
  EXPECT_EQ(bad.schedule_delay, 5000ms);
}

TEST(OtelEnvironment, ServiceName) {
  const auto named = resource_attributes(table(
      {{"OTEL_SERVICE_NAME", "probe-7"}, {"OTEL_RESOURCE_ATTRIBUTES", "service.name=x,site=lab"}}));
  // OTEL_SERVICE_NAME takes precedence over a service.name in the attribute list, and the name
  // appears once, in front.
  EXPECT_EQ(named, (KeyValues{{"service.name", "probe-7"}, {"site", "lab"}}));

  const auto listed = resource_attributes(table({{"OTEL_RESOURCE_ATTRIBUTES", "service.name=x"}}));
  EXPECT_EQ(listed, (KeyValues{{"service.name", "x"}}));

  const auto unnamed = resource_attributes(table({}));
  ASSERT_EQ(unnamed.size(), 1u);
  // The fallback name ends in the name of the running executable, so renaming this test program
  // changes the expected text.
  EXPECT_EQ(unnamed[0].second, "unknown_service:qmk_logger_otel_output_test");
}

// ---------------------------------------------------------------- exporter

TEST(OtelExporter, PostsProtobufToTheEndpoint) {
  Collector collector;
  auto exporter = exporter_to(collector.base_url() + "/v1/traces", {{"api-key", "secret value"}});
  SpanData parent = span_named("parent", 1);
  parent.attributes = {
      {"text", std::string("value")}, {"flag", true}, {"count", std::int64_t{-3}}, {"ratio", 0.5}};
  SpanData child = span_named("child", 1);
  // Both spans were made with seed 1 and so share the span id of 02 bytes. Without this change the
  // child would be its own parent.
  child.span_id.fill(9);
  child.parent_span_id = parent.span_id;
  child.events.push_back({1500, "happened", {{"level", std::string("INFO")}}});
  const SpanData spans[] = {parent, child};
  // The deadline given here is separate from the exporter's own timeout, which is ten seconds by
  // default in exporter_to.
  ASSERT_TRUE(exporter->export_spans(spans, Clock::now() + 30s).has_value());

  const auto requests = collector.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/traces");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-protobuf");
  EXPECT_EQ(request.headers.at("api-key"), "secret value");
  // Without compression the header is absent altogether.
  EXPECT_EQ(request.headers.count("content-encoding"), 0u);

  const auto decoded = decode(request.body);
  ASSERT_EQ(decoded.resource_spans_size(), 1);
  const auto& resource = decoded.resource_spans(0);
  const auto* service = find_attribute(resource.resource().attributes(), "service.name");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->string_value(), "probe-test");
  ASSERT_EQ(resource.scope_spans_size(), 1);
  EXPECT_EQ(resource.scope_spans(0).scope().name(), "qmk-logger");
  EXPECT_EQ(resource.scope_spans(0).scope().version(), "0.16.1");
  ASSERT_EQ(resource.scope_spans(0).spans_size(), 2);
  const auto& first = resource.scope_spans(0).spans(0);
  const auto& second = resource.scope_spans(0).spans(1);
  EXPECT_EQ(first.name(), "parent");
  // Ids travel as raw bytes, sixteen for a trace and eight for a span, not as hex text.
  EXPECT_EQ(first.trace_id(), std::string(16, '\1'));
  EXPECT_EQ(first.span_id(), std::string(8, '\2'));
  // A root span leaves the parent id empty instead of sending eight zero bytes.
  EXPECT_TRUE(first.parent_span_id().empty());
  EXPECT_EQ(first.kind(), tarnwick::otlp::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(first.start_time_unix_nano(), 1000u);
  EXPECT_EQ(first.end_time_unix_nano(), 2000u);
  EXPECT_EQ(find_attribute(first.attributes(), "text")->string_value(), "value");
  EXPECT_TRUE(find_attribute(first.attributes(), "flag")->bool_value());
  EXPECT_EQ(find_attribute(first.attributes(), "count")->int_value(), -3);
  EXPECT_EQ(find_attribute(first.attributes(), "ratio")->double_value(), 0.5);
  EXPECT_EQ(second.parent_span_id(), std::string(8, '\2'));
  ASSERT_EQ(second.events_size(), 1);
  EXPECT_EQ(second.events(0).name(), "happened");
  EXPECT_EQ(second.events(0).time_unix_nano(), 1500u);
  EXPECT_EQ(find_attribute(second.events(0).attributes(), "level")->string_value(), "INFO");
}

#ifdef QMK_LOGGER_TEST_GZIP
// Sends one span compressed and unpacks the body with zlib itself, so the check does not depend on
// the code that packed it.
TEST(OtelExporter, GzipBody) {
  Collector collector;
  ExporterSettings settings;
  settings.endpoint = collector.base_url() + "/v1/traces";
  settings.gzip = true;
  auto exporter = HttpExporter::create(settings, {});
  ASSERT_TRUE(exporter.has_value()) << exporter.error();
  const SpanData spans[] = {span_named("zipped")};
  ASSERT_TRUE((*exporter)->export_spans(spans, Clock::now() + 30s).has_value());
  const auto requests = collector.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("content-encoding"), "gzip");

  z_stream stream{};
  // Window bits of 15 plus 16 make zlib accept a gzip wrapper only, so a body in the plain zlib
  // format would fail here.
  ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // 64 KiB is far more than one small span needs, so a single inflate call can reach the end of
  // the stream.
  std::string plain(1 << 16, '\0');
  // zlib may declare its input pointer without const, but inflate only reads from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(requests[0].body.data()));
  stream.avail_in = static_cast<uInt>(requests[0].body.size());
  stream.next_out = reinterpret_cast<Bytef*>(plain.data());
  stream.avail_out = static_cast<uInt>(plain.size());
  ASSERT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes really written; the zero bytes left behind them would make the
  // protobuf parse fail.
  plain.resize(stream.total_out);
  inflateEnd(&stream);
  const auto spans_sent = spans_of({{"POST", "/", {}, plain}});
  ASSERT_EQ(spans_sent.size(), 1u);
  EXPECT_EQ(spans_sent[0].name(), "zipped");
}

#endif

TEST(OtelExporter, FailuresAreErrors) {
  const SpanData spans[] = {span_named("lost")};
  {
    // This collector answers with status 503. An answer other than success is an error, and its
    // text has to name the status.
    Collector refusing(503);
    auto exporter = exporter_to(refusing.base_url() + "/v1/traces");
    const auto result = exporter->export_spans(spans, Clock::now() + 30s);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("503"), std::string::npos) << result.error();
  }
  // No server listens on this port, so the failure comes from the connection and not from a
  // status.
  auto nobody =
      exporter_to("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1/traces");
  EXPECT_FALSE(nobody->export_spans(spans, Clock::now() + 30s).has_value());
}

TEST(OtelExporter, GivesUpAtTheTimeout) {
  Collector collector;
  collector.hold();
  // The 300 ms timeout is far shorter than the 30 s deadline passed below, so finishing within 20
  // s shows that the exporter's own timeout applied.
  auto exporter = exporter_to(collector.base_url() + "/v1/traces", {}, 300ms);
  const SpanData spans[] = {span_named("slow")};
  const auto start = Clock::now();
  EXPECT_FALSE(exporter->export_spans(spans, Clock::now() + 30s).has_value());
  EXPECT_LT(Clock::now() - start, 20s);
  collector.release();
}

// The protobuf wire form, written out by hand so that the exporter's body is checked against
// the OTLP trace messages' published field numbers rather than against our own schema.
namespace wire {

// Writes seven bits at a time, lowest first, and sets the top bit on each byte that has another
// after it. For 300 the low seven bits are 0x2c, giving 0xac, and the remaining 2 gives 0x02. The
// loop tests at its end so that zero still produces one byte.
std::string varint(std::uint64_t value) {
  std::string out;
  do {
    const auto low = static_cast<char>(value & 0x7f);
    value >>= 7;
    out.push_back(static_cast<char>(low | (value != 0 ? 0x80 : 0)));
  } while (value != 0);
  return out;
}
// The field number sits above three bits of wire type: field 6 with type 0 is 0x30, and field 15
// with type 2 is 0x7a.
std::string tag(int field, int wire_type) {
  return varint(static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire_type));
}
std::string number(int field, std::uint64_t value) { return tag(field, 0) + varint(value); }
// Eight bytes with the lowest first, whatever the byte order of the machine. The shift binds
// tighter than the mask, so each round takes one byte of the value.
std::string fixed64(int field, std::uint64_t value) {
  std::string out = tag(field, 1);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
  return out;
}
// Strings, raw ids and nested messages share this form, a length followed by the content. Messages
// are therefore built from the inside out by nesting calls.
std::string bytes(int field, const std::string& value) {
  return tag(field, 2) + varint(value.size()) + value;
}

}  // namespace wire

TEST(OtelExporter, BodyMatchesThePublishedWireFormat) {
  using wire::bytes;
  using wire::fixed64;
  using wire::number;
  // Nothing is sent in this test. The exporter only needs an endpoint that it accepts, and encode
  // returns the body directly.
  auto exporter =
      exporter_to("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1/traces");
  SpanData span;
  // Every byte of the three ids differs, so a swapped id or a reversed byte order shows up in the
  // comparison.
  for (std::uint8_t i = 0; i < 16; ++i) span.trace_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (std::uint8_t i = 0; i < 8; ++i) span.span_id[i] = static_cast<std::uint8_t>(0xb0 + i);
  span.parent_span_id = SpanId{0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7};
  span.trace_state = "vendor=abc";
  span.name = "on_info_request";
  span.start_time_unix_nano = 1'700'000'000'000'000'001;
  span.end_time_unix_nano = 1'700'000'000'500'000'002;
  span.attributes = {{"subject", std::string("probe.p.info")},
                     {"ok", true},
                     {"count", std::int64_t{-3}},
                     {"ratio", 0.5}};
  span.events.push_back({1'700'000'000'250'000'003, "Retrying", {{"level", std::string("WARN")}}});
  const SpanData spans[] = {span};

  const std::string trace_id = "\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf";
  const std::string span_id = "\xb0\xb1\xb2\xb3\xb4\xb5\xb6\xb7";
  const std::string parent_id = "\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7";
  // AnyValue: string_value 1, bool_value 2, int_value 3, double_value 4 (a fixed64).
  // KeyValue: key 1, value 2.
  const auto key_value = [](const std::string& key, const std::string& any_value) {
    // Takes the value already encoded as an AnyValue, so callers choose the type by the field
    // number they write.
    return bytes(1, key) + bytes(2, any_value);
  };
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, which would end a plain literal early. The tag 0x21 is
  // field 4 with type 1, followed by the double 0x3fe0000000000000, lowest byte first.
  const std::string half = "\x21\x00\x00\x00\x00\x00\x00\xe0\x3f"s;  // field 4: 0.5, a double
  // A negative int64 is sent as its 64-bit two's complement, which always takes ten varint bytes;
  // the tag 0x18 is field 3 with type 0.
  const std::string minus_three = "\x18\xfd\xff\xff\xff\xff\xff\xff\xff\xff\x01";  // field 3, -3
  // Span.Event: time_unix_nano 1 (fixed64), name 2, attributes 3.
  const std::string event = fixed64(1, 1'700'000'000'250'000'003) + bytes(2, "Retrying") +
                            bytes(3, key_value("level", bytes(1, "WARN")));
  // Span: trace_id 1, span_id 2, trace_state 3, parent_span_id 4, name 5, kind 6 (INTERNAL is 1),
  // start_time_unix_nano 7 and end_time_unix_nano 8 (fixed64), attributes 9, events 11,
  // status 15 (here empty: code UNSET).
  const std::string span_bytes =
      bytes(1, trace_id) + bytes(2, span_id) + bytes(3, "vendor=abc") + bytes(4, parent_id) +
      bytes(5, "on_info_request") + number(6, 1) + fixed64(7, 1'700'000'000'000'000'001) +
      fixed64(8, 1'700'000'000'500'000'002) +
      bytes(9, key_value("subject", bytes(1, "probe.p.info"))) +
      bytes(9, key_value("ok", number(2, 1))) + bytes(9, key_value("count", minus_three)) +
      bytes(9, key_value("ratio", half)) + bytes(11, event) + bytes(15, "");
  // InstrumentationScope: name 1, version 2. ScopeSpans: scope 1, spans 2.
  const std::string scope_spans =
      bytes(1, bytes(1, "qmk-logger") + bytes(2, "0.16.1")) + bytes(2, span_bytes);
  // Resource: attributes 1. ResourceSpans: resource 1, scope_spans 2.
  const std::string resource = bytes(1, key_value("service.name", bytes(1, "probe-test")));
  // Scope and resource are each written once per body, and all spans of the call would sit inside
  // the one scope_spans message.
  const std::string resource_spans = bytes(1, resource) + bytes(2, scope_spans);
  // ExportTraceServiceRequest: resource_spans 1.
  const std::string expected = bytes(1, resource_spans);

  // The comparison covers the whole body, so the order of the fields matters too, and an extra
  // field with a set value would fail it.
  const std::string body = exporter->encode(spans);
  EXPECT_EQ(body, expected);
  // Spot checks of the helper's framing against bytes spelled out in full.
  EXPECT_EQ(number(6, 1), "\x30\x01");
  // The length is explicit because the second byte is zero: an empty message is still written, as
  // its tag and a length of 0.
  EXPECT_EQ(bytes(15, ""), std::string("\x7a\x00", 2));
  EXPECT_EQ(fixed64(7, 1).substr(0, 2), std::string("\x39\x01", 2));
}

// ---------------------------------------------------------------- batch processor

BatchSettings batches(std::size_t queue, std::size_t batch, std::chrono::milliseconds delay = 1h) {
  // The default delay of one hour keeps the timer out of the test, so that only a full batch, a
  // flush or a shutdown can send spans.
  BatchSettings settings;
  settings.max_queue_size = queue;
  settings.max_export_batch_size = batch;
  settings.schedule_delay = delay;
  return settings;
}

TEST(OtelProcessor, FullBatchesGoAtOnceAndShutdownSendsTheRest) {
  Collector collector;
  BatchProcessor processor(exporter_to(collector.base_url() + "/v1/traces"), batches(100, 3));
  // Seven spans with a batch size of three fill two batches and leave one span over. With the
  // timer an hour away, that last span has to wait for the shutdown.
  for (int i = 0; i < 7; ++i) processor.on_end(span_named("s" + std::to_string(i)));
  const auto early = collector.wait_for(2);
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(spans_of({early[0]}).size(), 3u);
  EXPECT_EQ(spans_of({early[1]}).size(), 3u);

  // Shutdown drains the queue before it returns, so the third request is already there and needs
  // no wait.
  ASSERT_TRUE(processor.shutdown(5s).has_value());
  const auto all = collector.requests();
  ASSERT_EQ(all.size(), 3u);
  const auto spans = spans_of(all);
  ASSERT_EQ(spans.size(), 7u);
  // Spans leave in the order in which they ended, within a batch and from one batch to the next.
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(spans[static_cast<std::size_t>(i)].name(), "s" + std::to_string(i));
  // After shutdown, spans are dropped and a second shutdown is an error.
  processor.on_end(span_named("late"));
  // The late span is counted as dropped, so it does not vanish without a trace.
  EXPECT_EQ(processor.counts().dropped, 1u);
  EXPECT_FALSE(processor.shutdown(5s).has_value());
}

TEST(OtelProcessor, ScheduleDelaySendsAPartialBatch) {
  Collector collector;
  BatchProcessor processor(exporter_to(collector.base_url() + "/v1/traces"),
                           batches(100, 50, 50ms));
  // One span is far from the batch size of 50, so only the 50 ms delay can send it.
  processor.on_end(span_named("alone"));
  const auto requests = collector.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(spans_of(requests)[0].name(), "alone");
}

// With no delay at all, spans still go out one after another, and an idle processor sleeps
// instead of spinning on a timer that is always due.
TEST(OtelProcessor, ZeroDelaySendsAtOnceAndIdlesWithoutSpinning) {
  Collector collector;
  BatchProcessor processor(exporter_to(collector.base_url() + "/v1/traces"), batches(100, 50, 0ms));
  processor.on_end(span_named("first"));
  ASSERT_EQ(collector.wait_for(1).size(), 1u);
  // Measures the CPU time of the whole process, so the work of the processor's thread counts
  // although the test thread sleeps.
  const auto cpu_now = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto cpu_before = cpu_now();
  // The window measured, not a synchronisation: a spinning thread burns all of it.
  std::this_thread::sleep_for(400ms);
  // An idle thread uses almost none of the 400 ms window, while a spinning one would use about all
  // of it; 20 ms leaves room for noise.
  EXPECT_LT(cpu_now() - cpu_before, 20ms);
  // The sleeping thread must still wake for new work, so the saving of CPU time has not cost a
  // lost signal.
  processor.on_end(span_named("second"));
  const auto requests = collector.wait_for(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(spans_of({requests[1]})[0].name(), "second");
}

TEST(OtelProcessor, ForceFlushSendsEverythingQueued) {
  Collector collector;
  BatchProcessor processor(exporter_to(collector.base_url() + "/v1/traces"), batches(100, 50));
  processor.on_end(span_named("a"));
  processor.on_end(span_named("b"));
  // Two spans of a possible 50 and a delay of an hour: only the flush can send them, and it
  // returns true once they are out.
  ASSERT_TRUE(processor.force_flush(Clock::now() + 30s));
  EXPECT_EQ(spans_of(collector.requests()).size(), 2u);
}

TEST(OtelProcessor, AFullQueueDropsWithoutBlocking) {
  Collector collector;
  collector.hold();
  BatchProcessor processor(exporter_to(collector.base_url() + "/v1/traces"), batches(4, 4));
  // Four spans make a full batch, so the export starts at once and leaves the queue empty.
  for (int i = 0; i < 4; ++i) processor.on_end(span_named("first"));
  // The thread is now stuck in the held export; the queue takes four more and drops the rest.
  ASSERT_EQ(collector.wait_for(1).size(), 1u);
  // Seven more arrive while the export hangs. The queue has room for four, so three are dropped.
  // These calls must return without waiting, because the collector is released only further down.
  for (int i = 0; i < 7; ++i) processor.on_end(span_named("second"));
  EXPECT_EQ(processor.counts().dropped, 3u);
  // Has to come before the shutdown, which would otherwise spend its five seconds on the held
  // export.
  collector.release();
  ASSERT_TRUE(processor.shutdown(5s).has_value());
  // Four spans from the held batch and four from the queue; the three dropped ones never arrive.
  EXPECT_EQ(spans_of(collector.requests()).size(), 8u);
  EXPECT_EQ(processor.counts().exported, 8u);
}

TEST(OtelProcessor, ShutdownWithoutCollectorReturns) {
  BatchProcessor processor(
      exporter_to("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1/traces"),
      batches(100, 50));
  processor.on_end(span_named("nowhere"));
  // A failed export does not make the shutdown fail. The loss shows only in the counter.
  EXPECT_TRUE(processor.shutdown(5s).has_value());
  EXPECT_EQ(processor.counts().failed_exports, 1u);
}

TEST(OtelProcessor, ShutdownKeepsItsLimitWhenTheCollectorHangs) {
  Collector collector;
  collector.hold();
  // The exporter would wait 60 s on its own, so a quick return can only come from the one-second
  // limit of the shutdown.
  BatchProcessor processor(exporter_to(collector.base_url() + "/v1/traces", {}, 60s),
                           batches(100, 50));
  processor.on_end(span_named("stuck"));
  const auto start = Clock::now();
  (void)processor.shutdown(1s);
  // The limit plus generous slack for a loaded machine, far below the exporter's own minute.
  EXPECT_LT(Clock::now() - start, 20s);
  // Released only after the time was taken, so the answer cannot have shortened the measured wait.
  collector.release();
}

// ---------------------------------------------------------------- bridge

std::unique_ptr<qmk_logger::SpanRecord> record(std::uint64_t id, std::string name,
                                               std::vector<qmk_logger::Field> fields = {}) {
  // Records are built by hand here, so the test calls the bridge's callbacks itself and gives
  // every record an id of its own.
  auto span = std::make_unique<qmk_logger::SpanRecord>();
  span->id = id;
  span->level = qmk_logger::Level::Info;
  span->target = "probe::jobs";
  span->name = std::move(name);
  span->fields = std::move(fields);
  // Evaluated in this function, so the location is always this source file. The check of
  // code.filepath depends on that.
  span->location = std::source_location::current();
  return span;
}

qmk_logger::Event event_at(qmk_logger::Level level, std::string_view message,
                           std::span<const qmk_logger::Field> fields) {
  // The event keeps no time of its own making here; the tests only compare the exported time with
  // the start and end of the span.
  qmk_logger::Event event;
  event.level = level;
  event.target = "probe::jobs";
  event.message = message;
  event.fields = fields;
  event.location = std::source_location::current();
  return event;
}

TEST(OtelBridge, SpansParentsAttributesAndEvents) {
  Collector collector;
  // Shared between the bridge and the test, which shuts the processor down itself at the end.
  auto processor = std::make_shared<BatchProcessor>(
      exporter_to(collector.base_url() + "/v1/traces"), batches(100, 50));
  OtelBridge bridge(processor);

  auto job =
      record(1, "process_job", {qmk_logger::field("job_id", 3), qmk_logger::field("name", "scan")});
  // 2 to the power of 63 is one more than a signed 64-bit integer can hold, and OTLP has no
  // unsigned integer value.
  auto step = record(2, "step", {qmk_logger::field("big", std::uint64_t{1} << 63)});
  auto other = record(3, "other");
  // C++ has no arrays of size zero, so a one-element array is viewed with length 0 to stand for
  // "inside no span".
  const qmk_logger::SpanRecord* none[] = {nullptr};
  const qmk_logger::SpanRecord* in_job[] = {job.get()};
  // The context lists the open spans from the outermost to the innermost, so the last entry is the
  // current one.
  const qmk_logger::SpanRecord* in_step[] = {job.get(), step.get()};

  bridge.on_new_span(*job, qmk_logger::SpanContext(none, 0));
  // A new span is not yet part of the context it is created in. The last entry there, job, becomes
  // its parent; an empty context makes a root span.
  bridge.on_new_span(*step, in_job);
  bridge.on_new_span(*other, qmk_logger::SpanContext(none, 0));
  bridge.on_enter(*job, in_job);
  // On entering and leaving, by contrast, the context already includes the span itself.
  bridge.on_enter(*step, in_step);
  const qmk_logger::Field event_fields[] = {qmk_logger::field("attempt", 2),
                                            qmk_logger::error("error", "Failed")};
  bridge.on_event(event_at(qmk_logger::Level::Warn, "Retrying", event_fields), in_step);
  // Outside every span: not exported.
  bridge.on_event(event_at(qmk_logger::Level::Error, "Alone", {}),
                  qmk_logger::SpanContext(none, 0));
  // Spans are left in the reverse order of entering. Leaving does not finish a span; that happens
  // in on_close.
  bridge.on_exit(*step, in_step);
  bridge.on_exit(*job, in_job);
  bridge.on_close(*step);
  // This span was created but never entered, and it is still exported when it closes.
  bridge.on_close(*other);
  bridge.on_close(*job);
  // With a batch size of 50 and a delay of an hour the three spans would stay queued, so the flush
  // is needed before the requests are read.
  bridge.flush(Clock::now() + 30s);

  const auto spans = spans_of(collector.requests());
  ASSERT_EQ(spans.size(), 3u);
  // Spans arrive in the order they were closed, not created, so they are looked up by name.
  const auto by_name = [&](const std::string& name) {
    return *std::ranges::find_if(spans, [&](const auto& s) { return s.name() == name; });
  };
  const auto job_span = by_name("process_job");
  const auto step_span = by_name("step");
  const auto other_span = by_name("other");
  EXPECT_EQ(job_span.trace_id().size(), 16u);
  EXPECT_EQ(job_span.span_id().size(), 8u);
  EXPECT_NE(job_span.trace_id(), std::string(16, '\0'));
  EXPECT_TRUE(job_span.parent_span_id().empty());
  // A child takes over the trace id of its parent, while a second root span starts a trace of its
  // own.
  EXPECT_EQ(step_span.trace_id(), job_span.trace_id());
  EXPECT_EQ(step_span.parent_span_id(), job_span.span_id());
  EXPECT_NE(step_span.span_id(), job_span.span_id());
  EXPECT_NE(other_span.trace_id(), job_span.trace_id());
  EXPECT_TRUE(other_span.parent_span_id().empty());
  // Less or equal, because two steps close together may read the same clock value.
  EXPECT_LE(job_span.start_time_unix_nano(), step_span.start_time_unix_nano());
  EXPECT_LE(step_span.end_time_unix_nano(), job_span.end_time_unix_nano());
  EXPECT_LE(job_span.start_time_unix_nano(), job_span.end_time_unix_nano());

  EXPECT_EQ(find_attribute(job_span.attributes(), "job_id")->int_value(), 3);
  EXPECT_EQ(find_attribute(job_span.attributes(), "name")->string_value(), "scan");
  EXPECT_EQ(find_attribute(job_span.attributes(), "code.namespace")->string_value(), "probe::jobs");
  EXPECT_NE(find_attribute(job_span.attributes(), "code.filepath")
                ->string_value()
                .find("otel_output_test.cpp"),
            std::string::npos);
  EXPECT_GT(find_attribute(job_span.attributes(), "code.lineno")->int_value(), 0);
  // Only the presence of the two durations is checked, since their values depend on the speed of
  // the machine.
  EXPECT_NE(find_attribute(job_span.attributes(), "busy_ns"), nullptr);
  EXPECT_NE(find_attribute(job_span.attributes(), "idle_ns"), nullptr);
  // The value that does not fit a signed integer is sent as decimal text instead of wrapping to a
  // negative number.
  EXPECT_EQ(find_attribute(step_span.attributes(), "big")->string_value(), "9223372036854775808");

  // The event named Retrying goes to the innermost span alone and is not repeated on its parent.
  EXPECT_EQ(job_span.events_size(), 0);
  EXPECT_EQ(other_span.events_size(), 0);
  ASSERT_EQ(step_span.events_size(), 1);
  const auto& event = step_span.events(0);
  EXPECT_EQ(event.name(), "Retrying");
  // The level travels as an attribute beside the event's own fields, and the message becomes the
  // event name.
  EXPECT_EQ(find_attribute(event.attributes(), "level")->string_value(), "WARN");
  EXPECT_EQ(find_attribute(event.attributes(), "attempt")->int_value(), 2);
  EXPECT_EQ(find_attribute(event.attributes(), "error")->string_value(), "Failed");
  EXPECT_GE(event.time_unix_nano(), step_span.start_time_unix_nano());
  EXPECT_LE(event.time_unix_nano(), step_span.end_time_unix_nano());
  EXPECT_TRUE(processor->shutdown(5s).has_value());
}

TEST(OtelBridge, EventsPerSpanAreCapped) {
  Collector collector;
  auto processor = std::make_shared<BatchProcessor>(
      exporter_to(collector.base_url() + "/v1/traces"), batches(100, 50));
  OtelBridge bridge(processor);
  auto busy = record(7, "busy");
  const qmk_logger::SpanRecord* inside[] = {busy.get()};
  bridge.on_new_span(*busy, qmk_logger::SpanContext(inside, 0));
  // Ten events more than the limit, so the expected number of dropped ones does not depend on the
  // value of the limit.
  const std::size_t total = OtelBridge::kMaxEventsPerSpan + 10;
  for (std::size_t i = 0; i < total; ++i) {
    bridge.on_event(event_at(qmk_logger::Level::Info, "tick", {}), inside);
  }
  bridge.on_close(*busy);
  bridge.flush(Clock::now() + 30s);
  const auto spans = spans_of(collector.requests());
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(static_cast<std::size_t>(spans[0].events_size()), OtelBridge::kMaxEventsPerSpan);
  // The span keeps events up to the limit and reports the rest as a count in an attribute, so a
  // reader can tell that the list is cut short.
  EXPECT_EQ(find_attribute(spans[0].attributes(), "dropped_events")->int_value(), 10);
}

}  // namespace

}  // namespace tarnwick::qmk_logger
