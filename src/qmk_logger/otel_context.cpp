/*
 * Finds the bridge in the installed dispatcher's channels on each call and passes trace context
 * questions on to it, so nothing is cached here and a missing bridge simply reads as "off".
 */
#include "qmk_logger/otel_context.h"

#include "qmk_logger/dispatcher.h"
#include "qmk_logger/otel_bridge.h"

namespace tarnwick::qmk_logger {
namespace {

// The bridge of the installed channel list; there is at most one OpenTelemetry output.
OtelBridge* installed_bridge() {
  const Dispatcher* dispatcher = installed_dispatcher();
  if (dispatcher == nullptr) return nullptr;
  for (const ChannelEntry& entry : dispatcher->channels()) {
    // The first match is returned, as a plain pointer that the channel entry still owns.
    if (auto* bridge = dynamic_cast<OtelBridge*>(entry.channel.get())) return bridge;
  }
  return nullptr;
}

}  // namespace

std::optional<TraceContext> current_trace_context() {
  OtelBridge* bridge = installed_bridge();
  if (bridge == nullptr) return std::nullopt;
  const auto spans = current_spans();
  // Walks from the innermost span outwards, skipping spans the bridge does not track.
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    if (auto context = bridge->context_of((*span)->id)) return context;
  }
  return std::nullopt;
}

bool output_on() { return installed_bridge() != nullptr; }

bool set_remote_parent(const Span& span, const TraceContext& remote) {
  // Checked first because the record's id is read below.
  if (!span.is_enabled()) return false;
  OtelBridge* bridge = installed_bridge();
  return bridge != nullptr && bridge->set_remote_parent(span.record()->id, remote);
}

}  // namespace tarnwick::qmk_logger
