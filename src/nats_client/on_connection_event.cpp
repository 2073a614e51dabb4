/*
 * Turns one connection event into a log line and then passes the event on to the receivers of
 * `watch`. The caller's server strings become log fields first, and the helper appends them to
 * whichever message the kind of event selects. Logging comes before the check for receivers, so an
 * event that nobody can receive still leaves its own line, followed by the warning.
 */
#include "nats_client/on_connection_event.h"

#include "qmk_logger/log.h"

namespace tarnwick::nats_client {

namespace {

// `server` holds the fields every line of the connection carries.
template <typename... Server>
void log_event(const ConnectionEvent& event, const Server&... server) {
  using qmk_logger::field;
  // The kind fixes the level, the wording and which members of the event are read: the
  // subscription id for a slow consumer, the error text for the two error kinds. There is no
  // default case, so a new kind logs nothing until it gets a case here.
  switch (event.kind) {
    case EventKind::Connected:
      QMK_INFO(kLogTarget, "Established connection", server...);
      return;
    case EventKind::Disconnected:
      QMK_WARN(kLogTarget, "Lost connection", server...);
      return;
    case EventKind::LameDuckMode:
      QMK_DEBUG(kLogTarget, "Entered 'Lame Duck' Mode", server...);
      return;
    case EventKind::Draining:
      QMK_WARN(kLogTarget, "Server is draining", server...);
      return;
    case EventKind::Closed:
      QMK_ERROR(kLogTarget, "Connection closed", server...);
      return;
    case EventKind::SlowConsumer:
      QMK_DEBUG(kLogTarget, "Detected slow consumer", server...,
                field("subscription_id", event.subscription_id));
      return;
    case EventKind::ServerError:
      QMK_ERROR(kLogTarget, "Server error", server..., field("error", event.error));
      return;
    case EventKind::ClientError:
      QMK_ERROR(kLogTarget, "Client error", server..., field("error", event.error));
      return;
  }
}

}  // namespace

void on_connection_event(const ConnectionEvent& event, std::string_view nats_server,
                         NatsEventSender& watch, std::string_view connected_server) {
  using qmk_logger::field;
  // An empty name means the server is not known, and the field is then left out altogether instead
  // of being logged empty.
  if (connected_server.empty()) {
    log_event(event, field("nats_server", nats_server));
  } else {
    log_event(event, field("nats_server", nats_server),
              field("connected_server", connected_server));
  }
  // A store with no receiver left would succeed silently; the event then reaches nobody.
  if (watch.receiver_count() == 0) {
    QMK_WARN(kLogTarget, "Failed to notify nats connection event " + event.text());
    return;
  }
  watch.send(event);
}

}  // namespace tarnwick::nats_client
