#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "qmk_logger/channel.h"
#include "qmk_logger/otel_context.h"
#include "qmk_logger/otel_processor.h"
#include "qmk_logger/otel_span_data.h"

namespace tarnwick::qmk_logger {

// The channel that turns the logging framework's spans into OTLP spans: a span starts when it
// is created and ends when it is closed, a child joins its parent's trace, its fields become
// attributes, and the events inside it become span events. Events outside any span are not
// exported.
class OtelBridge : public Channel {
 public:
  // At most this many events are kept per span (the protocol's usual default limit); the rest
  // are counted as dropped, so a long-lived span cannot grow without end.
  static constexpr std::size_t kMaxEventsPerSpan = 128;

  explicit OtelBridge(std::shared_ptr<BatchProcessor> processor);

  void on_event(const Event& event, SpanContext spans) override;
  void on_new_span(const SpanRecord& span, SpanContext parents) override;
  void on_enter(const SpanRecord& span, SpanContext spans) override;
  void on_exit(const SpanRecord& span, SpanContext spans) override;
  void on_close(const SpanRecord& span) override;
  void flush(std::chrono::steady_clock::time_point deadline) override;

  // The context of a span this channel tracks (see "qmk_logger/otel_context.h").
  std::optional<TraceContext> context_of(std::uint64_t span_id);
  // Joins a tracked span to a remote parent's trace; false when the span is not tracked.
  bool set_remote_parent(std::uint64_t span_id, const TraceContext& remote);

 private:
  struct Live {
    TraceId trace_id{};
    SpanId span_id{};
    std::optional<SpanId> parent_span_id;
    // Every span here is exported, so it counts as sampled unless a remote parent says not.
    std::uint8_t trace_flags = 0x01;
    std::string trace_state;
    std::uint64_t start_time_unix_nano = 0;
    std::vector<SpanEventData> events;
    std::uint64_t dropped_events = 0;
    int entered = 0;
    std::chrono::steady_clock::time_point last_change;
    std::chrono::nanoseconds busy{0};
    std::chrono::nanoseconds idle{0};
  };

  std::shared_ptr<BatchProcessor> processor_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Live> live_;
};

}  // namespace tarnwick::qmk_logger
