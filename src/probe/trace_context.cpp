#include "probe/trace_context.h"

#include <string_view>

#include "nats_client/trace_context_headers.h"
#include "qmk_logger/log.h"
#include "qmk_logger/otel_context.h"

namespace tarnwick::probe {
namespace {

constexpr std::string_view kTarget = "probe";

}  // namespace

std::expected<void, MissingTraceparent> extract_trace_context(
    const qmk_logger::Span& span, const tarnwick::nats_client::Headers& headers) {
  if (!tarnwick::nats_client::has_traceparent(headers))
    return std::unexpected(MissingTraceparent{});
  if (const auto context = tarnwick::nats_client::read_trace_context(headers)) {
    qmk_logger::set_remote_parent(span, *context);
  }
  return {};
}

std::expected<void, MissingTraceparent> extract_trace_context(
    const qmk_logger::Span& span, const tarnwick::nats_client::Message& message) {
  return extract_trace_context(span, message.headers);
}

tarnwick::nats_client::Headers inject_trace_context() {
  const auto context = qmk_logger::current_trace_context();
  if (!context) return {};
  return tarnwick::nats_client::trace_context_headers(*context);
}

tarnwick::nats_client::Headers propagate_trace_context(
    const qmk_logger::Span& span, const tarnwick::nats_client::Message& message) {
  const auto extracted = extract_trace_context(span, message);
  return in_handler_span(span, [&] {
    if (!extracted) {
      QMK_TRACE(kTarget, "Could not extract tracing context from NATS message.",
                qmk_logger::error("error", extracted.error()));
    }
    return inject_trace_context();
  });
}

}  // namespace tarnwick::probe
