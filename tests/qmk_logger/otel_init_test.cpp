// The OpenTelemetry channel of a real initialisation, in a child process with its own
// environment.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "otlp_trace.pb.h"
#include "qmk_logger/child_program.h"
#include "qmk_logger/otel_test_collector.h"

namespace tarnwick::qmk_logger {

namespace {

using Clock = std::chrono::steady_clock;

using Result = qmk_logger::testing::ChildResult;

// Passes no arguments to the child program, so the cases differ only in the environment entries
// given here.
Result run(std::vector<std::string> env) {
  return qmk_logger::testing::run_child(QMK_LOGGER_OTEL_PROGRAM, {}, env);
}

// WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first. A child
// killed by a signal therefore counts as a failure.
bool exited_cleanly(const Result& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

// Flattens the requests into one list and keeps the order of arrival and the order inside each
// body, which lets tests address spans by index.
std::vector<tarnwick::otlp::Span> spans_of(const std::vector<testing::Request>& requests) {
  std::vector<tarnwick::otlp::Span> out;
  for (const auto& request : requests) {
    tarnwick::otlp::ExportTraceServiceRequest decoded;
    // An expectation rather than an assertion, because the fatal form cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(decoded.ParseFromString(request.body));
    for (const auto& resource : decoded.resource_spans()) {
      for (const auto& scope : resource.scope_spans()) {
        for (const auto& span : scope.spans()) out.push_back(span);
      }
    }
  }
  return out;
}

// A refused protocol is reported on stderr and leaves the program without a tracer provider, but
// it still ends with status 0. The value http/protobuf is refused as well; only the bare http
// passes.
TEST(OtelInit, OnlyPlainHttpIsAccepted) {
  for (const char* protocol : {"grpc", "http/protobuf"}) {
    const Result r = run({std::string("OTEL_EXPORTER_OTLP_PROTOCOL=") + protocol});
    EXPECT_TRUE(exited_cleanly(r));
    EXPECT_EQ(r.err, "Only HTTP is supported for otel\n") << protocol;
    EXPECT_EQ(r.out, "tracer_provider=0\n");
  }
}

TEST(OtelInit, TheGuardExportsPendingSpansWithTheConfiguredHeaders) {
  testing::Collector collector;
  // The default schedule delay is far longer than the program runs: only the guard's shutdown
  // can have sent the spans.
  const Result r = run({"OTEL_EXPORTER_OTLP_PROTOCOL=http",
                        "OTEL_EXPORTER_OTLP_ENDPOINT=" + collector.base_url(),
                        "OTEL_EXPORTER_OTLP_HEADERS=authorization=Bearer%20token,x-probe=7",
                        "OTEL_SERVICE_NAME=probe-under-test"});
  EXPECT_TRUE(exited_cleanly(r));
  EXPECT_EQ(r.out, "tracer_provider=1\n");
  EXPECT_EQ(r.err, "");
  const auto requests = collector.requests();
  // Both spans share one batch, hence one request. The assertion stops the test here because the
  // lines below index into the list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/traces");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-protobuf");
  // The %20 of the variable has been decoded to a space.
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer token");
  EXPECT_EQ(requests[0].headers.at("x-probe"), "7");

  tarnwick::otlp::ExportTraceServiceRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(requests[0].body));
  const auto& resource = decoded.resource_spans(0).resource();
  ASSERT_GE(resource.attributes_size(), 1);
  // Reads the first attribute by position, so this also fixes service.name at the front of the
  // resource.
  EXPECT_EQ(resource.attributes(0).key(), "service.name");
  EXPECT_EQ(resource.attributes(0).value().string_value(), "probe-under-test");

  const auto spans = spans_of(requests);
  ASSERT_EQ(spans.size(), 2u);
  // The inner span closes first.
  EXPECT_EQ(spans[0].name(), "step");
  EXPECT_EQ(spans[1].name(), "process_job");
  // One trace for both spans, with step pointing at process_job as its parent.
  EXPECT_EQ(spans[0].trace_id(), spans[1].trace_id());
  EXPECT_EQ(spans[0].parent_span_id(), spans[1].span_id());
  ASSERT_EQ(spans[0].events_size(), 1);
  // The event belongs to the innermost span open at the time, so the outer span has none.
  EXPECT_EQ(spans[0].events(0).name(), "Inside");
  EXPECT_EQ(spans[1].events_size(), 0);
}

// The traces variable wins over the general one and gets no /v1/traces suffix. The general
// endpoint names a different port, so using it by mistake would leave the collector without a
// request.
TEST(OtelInit, TracesEndpointIsUsedAsItIs) {
  testing::Collector collector;
  const Result r =
      run({"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT=" + collector.base_url() + "/custom/path",
           "OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:1"});
  EXPECT_TRUE(exited_cleanly(r));
  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/custom/path");
}

TEST(OtelInit, BatchSizeFromTheEnvironment) {
  testing::Collector collector;
  // One span per batch: both spans travel in requests of their own.
  const Result r = run(
      {"OTEL_EXPORTER_OTLP_ENDPOINT=" + collector.base_url(), "OTEL_BSP_MAX_EXPORT_BATCH_SIZE=1"});
  EXPECT_TRUE(exited_cleanly(r));
  const auto requests = collector.requests();
  // Two spans with a batch limit of one make two requests, each checked on its own below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(spans_of({requests[0]}).size(), 1u);
  EXPECT_EQ(spans_of({requests[1]}).size(), 1u);
}

TEST(OtelInit, NoCollectorListening) {
  // Nothing listens on this port, so the export fails. The program must still get its provider,
  // stay quiet and exit with 0.
  const std::uint16_t port = testing::unused_port();
  const Result r = run({"OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:" + std::to_string(port)});
  EXPECT_TRUE(exited_cleanly(r));
  EXPECT_EQ(r.out, "tracer_provider=1\n");
  // Export failures are never reported per span, and shutdown keeps its limit.
  EXPECT_EQ(r.err, "");
  EXPECT_LT(r.took, std::chrono::seconds(30));
}

TEST(OtelInit, AHangingCollectorDoesNotHoldTheExitBeyondTheShutdownLimit) {
  testing::Collector collector;
  // Held before the child starts, so the first export already waits for its answer.
  collector.hold();
  // The exporter alone would wait a minute for the answer; the guard gives it five seconds.
  const Result r = run(
      {"OTEL_EXPORTER_OTLP_ENDPOINT=" + collector.base_url(), "OTEL_EXPORTER_OTLP_TIMEOUT=60000"});
  collector.release();
  EXPECT_TRUE(exited_cleanly(r));
  // The request did arrive, so the child was waiting for an answer and had not failed to connect.
  EXPECT_EQ(collector.requests().size(), 1u);
  // The bound lies between the five-second limit and the one-minute exporter timeout, so it tells
  // which of the two ended the wait.
  EXPECT_LT(r.took, std::chrono::seconds(30));
}

TEST(OtelInit, ExporterThatCannotBeBuilt) {
  // Without a scheme the endpoint is refused when the exporter is built. The program then runs on
  // without a provider and prints the reason once.
  const Result r = run({"OTEL_EXPORTER_OTLP_ENDPOINT=localhost:4318"});
  EXPECT_TRUE(exited_cleanly(r));
  EXPECT_EQ(r.out, "tracer_provider=0\n");
  EXPECT_EQ(
      r.err,
      "Failed to create otel exporter: invalid endpoint: expected an http:// or https:// URL\n");
}

}  // namespace

}  // namespace tarnwick::qmk_logger
