/*
 * Logs a connection event and then passes it on to whoever watches the connection state. The log
 * level depends on the kind of event, and the log line is written before the receivers are
 * counted, so an event that nobody can receive is still on record. The watch holds just the latest
 * event, which makes the log the place to look for the full sequence.
 */
#include "nats_client/on_connection_event.h"

#include "qmk_logger/log.h"

namespace tarnwick::nats {

namespace {

// Each kind returns from its own case, so a new EventKind needs a case here as well as in
// ConnectionEvent::text, or it is logged nowhere.
void log_event(const ConnectionEvent& event, std::string_view server) {
  using qmk_logger::field;
  switch (event.kind) {
    case EventKind::Connected:
      QMK_INFO(kLogTarget, "Established connection", field("nats_server", server));
      return;
    case EventKind::Disconnected:
      QMK_WARN(kLogTarget, "Lost connection", field("nats_server", server));
      return;
    case EventKind::LameDuckMode:
      QMK_DEBUG(kLogTarget, "Entered 'Lame Duck' Mode", field("nats_server", server));
      return;
    case EventKind::Draining:
      QMK_WARN(kLogTarget, "Server is draining", field("nats_server", server));
      return;
    case EventKind::Closed:
      QMK_ERROR(kLogTarget, "Connection closed", field("nats_server", server));
      return;
    case EventKind::SlowConsumer:
      QMK_DEBUG(kLogTarget, "Detected slow consumer", field("nats_server", server),
                field("subscription_id", event.subscription_id));
      return;
    case EventKind::ServerError:
      QMK_ERROR(kLogTarget, "Server error", field("nats_server", server),
                field("error", event.error));
      return;
    case EventKind::ClientError:
      QMK_ERROR(kLogTarget, "Client error", field("nats_server", server),
                field("error", event.error));
      return;
  }
}

}  // namespace

void on_connection_event(const ConnectionEvent& event, std::string_view nats_server,
                         NatsEventSender& watch) {
  log_event(event, nats_server);
  // A store with no receiver left would succeed silently; the event then reaches nobody.
  if (watch.receiver_count() == 0) {
    QMK_WARN(kLogTarget, "Failed to notify nats connection event " + event.text());
    return;
  }
  watch.send(event);
}

}  // namespace tarnwick::nats
