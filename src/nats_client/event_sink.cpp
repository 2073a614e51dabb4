#include "nats_client/event_sink.h"

#include "nats_client/link.h"
#include "nats_client/on_connection_event.h"

namespace tarnwick::nats_client::detail {

EventSink::EventSink(std::string server, NatsEventSender watch, Redactor redactor)
    : server_(std::move(server)), watch_(std::move(watch)), redactor_(std::move(redactor)) {}

void EventSink::report(const ConnectionEvent& event) {
  std::lock_guard lock(mutex_);
  on_connection_event(event, server_, watch_, connected_);
}

void EventSink::report(const ConnectionEvent& event, LinkState& origin, std::string connected) {
  std::lock_guard lock(mutex_);
  origin.reported = true;
  if (!connected.empty()) connected_ = redactor_.scrub(std::move(connected));
  on_connection_event(event, server_, watch_, connected_);
}

void EventSink::report_if_first(const ConnectionEvent& event, LinkState& origin,
                                std::string connected) {
  std::lock_guard lock(mutex_);
  if (origin.reported) return;
  origin.reported = true;
  if (!connected.empty()) connected_ = redactor_.scrub(std::move(connected));
  on_connection_event(event, server_, watch_, connected_);
}

}  // namespace tarnwick::nats_client::detail
