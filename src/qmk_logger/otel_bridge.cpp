/*
 * Keeps one Live entry per open span in live_, keyed by span id, and turns it into a finished
 * SpanData when the span closes. Creation sets ids and clocks, enter and exit split the time into
 * idle and busy, events collect in the entry, and on_close takes it out and hands the result to
 * the processor. mutex_ guards live_ for the callbacks and the trace context calls alike. A call
 * for an id without an entry changes nothing.
 */
#include "qmk_logger/otel_bridge.h"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>

#include "qmk_logger/level.h"
#include "qmk_logger/otel_ids.h"

namespace tarnwick::qmk_logger {
namespace {

// Wall-clock time for exported timestamps; a clock set before 1970 gives 0 instead of wrapping to
// a huge unsigned value.
std::uint64_t now_unix_nano() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
}

Attribute attribute(const Field& field) {
  return std::visit(
      [&](const auto& value) -> Attribute {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, bool> ||
                      std::is_same_v<V, double>) {
          return {field.name, value};
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          // The protocol's integers are signed; a value beyond them travels as its text.
          if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            // The check above makes this cast lossless: 9223372036854775807 still goes out as an
            // integer, 9223372036854775808 as a string.
            return {field.name, static_cast<std::int64_t>(value)};
          }
          return {field.name, std::to_string(value)};
        } else if constexpr (std::is_same_v<V, ErrorValue>) {
          return {field.name, value.display};
        } else {
          // Whatever alternative is left must have a text member, so a new field type without one
          // fails to compile here.
          return {field.name, value.text};
        }
      },
      field.value);
}

void add_location(std::vector<Attribute>& out, const std::source_location& location) {
  // Without a file name both attributes stay out, so a line number never appears alone.
  if (location.file_name() != nullptr && location.file_name()[0] != '\0') {
    out.push_back({"code.filepath", std::string(location.file_name())});
    out.push_back({"code.lineno", static_cast<std::int64_t>(location.line())});
  }
}

// The level as the log lines show it, without their column padding ("INFO", "WARN", ...).
std::string level_text(Level level) {
  std::string_view column = level_column(level);
  // For a column of blanks find_first_not_of returns npos; min cuts that to the column's size,
  // since removing more than the view holds is undefined.
  column.remove_prefix(std::min(column.find_first_not_of(' '), column.size()));
  return std::string(column);
}

}  // namespace

OtelBridge::OtelBridge(std::shared_ptr<BatchProcessor> processor)
    : processor_(std::move(processor)) {}

void OtelBridge::on_new_span(const SpanRecord& span, SpanContext parents) {
  Live live;
  live.span_id = random_span_id();
  live.start_time_unix_nano = now_unix_nano();
  // Busy and idle times use the steady clock, so a change of the system time cannot distort them.
  live.last_change = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  const Live* parent = nullptr;
  if (!parents.empty()) {
    // Only the innermost parent is looked up; if it is not tracked, the new span starts its own
    // trace.
    const auto found = live_.find(parents.back()->id);
    if (found != live_.end()) parent = &found->second;
  }
  if (parent != nullptr) {
    // Copied rather than referenced, so the parent may close before its child.
    live.trace_id = parent->trace_id;
    live.parent_span_id = parent->span_id;
    live.trace_flags = parent->trace_flags;
    live.trace_state = parent->trace_state;
  } else {
    live.trace_id = random_trace_id();
  }
  // An entry still held under the same id is replaced and its data is lost.
  live_.insert_or_assign(span.id, std::move(live));
}

std::optional<TraceContext> OtelBridge::context_of(std::uint64_t span_id) {
  std::lock_guard lock(mutex_);
  const auto found = live_.find(span_id);
  if (found == live_.end()) return std::nullopt;
  const Live& live = found->second;
  return TraceContext{live.trace_id, live.span_id, live.trace_flags, live.trace_state};
}

bool OtelBridge::set_remote_parent(std::uint64_t span_id, const TraceContext& remote) {
  std::lock_guard lock(mutex_);
  const auto found = live_.find(span_id);
  if (found == live_.end()) return false;
  Live& live = found->second;
  // The span keeps its own span_id, so children that already name it as their parent still match.
  live.trace_id = remote.trace_id;
  live.parent_span_id = remote.span_id;
  live.trace_flags = remote.trace_flags;
  live.trace_state = remote.trace_state;
  return true;
}

void OtelBridge::on_enter(const SpanRecord& span, SpanContext) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  const auto found = live_.find(span.id);
  if (found == live_.end()) return;
  Live& live = found->second;
  // Entries are counted because a span can be entered again before it is left; only the step from
  // 0 to 1 ends an idle stretch.
  if (live.entered++ == 0) {
    live.idle += now - live.last_change;
    live.last_change = now;
  }
}

void OtelBridge::on_exit(const SpanRecord& span, SpanContext) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  const auto found = live_.find(span.id);
  if (found == live_.end()) return;
  Live& live = found->second;
  // Only the last exit ends the busy stretch. Created at 0 ms, entered at 10, left at 30 and
  // closed at 35 gives busy 20 and idle 15. The first test keeps an unmatched exit from driving
  // the count below zero.
  if (live.entered > 0 && --live.entered == 0) {
    live.busy += now - live.last_change;
    live.last_change = now;
  }
}

void OtelBridge::on_event(const Event& event, SpanContext spans) {
  if (spans.empty()) return;
  SpanEventData data;
  data.time_unix_nano = now_unix_nano();
  data.name = event.message.empty() ? std::string("event") : std::string(event.message);
  data.attributes.reserve(event.fields.size() + 5);
  data.attributes.push_back({"level", level_text(event.level)});
  data.attributes.push_back({"target", std::string(event.target)});
  add_location(data.attributes, event.location);
  for (const Field& field : event.fields) data.attributes.push_back(attribute(field));
  // Locked only now, so the strings and attributes above are built without holding up other
  // threads.
  std::lock_guard lock(mutex_);
  const auto found = live_.find(spans.back()->id);
  if (found == live_.end()) return;
  Live& live = found->second;
  // The earliest events win: of 130 events the first 128 are kept and dropped_events ends at 2.
  if (live.events.size() >= kMaxEventsPerSpan) {
    ++live.dropped_events;
    return;
  }
  live.events.push_back(std::move(data));
}

void OtelBridge::on_close(const SpanRecord& span) {
  const auto now = std::chrono::steady_clock::now();
  Live live;
  {
    // The entry leaves the map under the lock, and the rest works on the local copy, so
    // processor_->on_end runs without mutex_ held.
    std::lock_guard lock(mutex_);
    const auto found = live_.find(span.id);
    if (found == live_.end()) return;
    live = std::move(found->second);
    live_.erase(found);
  }
  (live.entered > 0 ? live.busy : live.idle) += now - live.last_change;

  SpanData data;
  data.trace_id = live.trace_id;
  data.span_id = live.span_id;
  data.parent_span_id = live.parent_span_id;
  data.trace_state = std::move(live.trace_state);
  data.name = span.name;
  data.start_time_unix_nano = live.start_time_unix_nano;
  // The system clock may have been set back since the start; the end is then raised to the start
  // so the duration is never negative.
  data.end_time_unix_nano = std::max(now_unix_nano(), live.start_time_unix_nano);
  data.attributes.reserve(span.fields.size() + 6);
  add_location(data.attributes, span.location);
  data.attributes.push_back({"code.namespace", span.target});
  for (const Field& field : span.fields) data.attributes.push_back(attribute(field));
  data.attributes.push_back({"busy_ns", static_cast<std::int64_t>(live.busy.count())});
  data.attributes.push_back({"idle_ns", static_cast<std::int64_t>(live.idle.count())});
  if (live.dropped_events > 0) {
    data.attributes.push_back({"dropped_events", static_cast<std::int64_t>(live.dropped_events)});
  }
  data.events = std::move(live.events);
  processor_->on_end(std::move(data));
}

void OtelBridge::flush(std::chrono::steady_clock::time_point deadline) {
  processor_->force_flush(deadline);
}

}  // namespace tarnwick::qmk_logger
