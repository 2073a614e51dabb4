#include "nats_client/event.h"

namespace tarnwick::nats_client {

std::string ConnectionEvent::text() const {
  switch (kind) {
    case EventKind::Connected:
      return "connected";
    case EventKind::Disconnected:
      return "disconnected";
    case EventKind::LameDuckMode:
      return "lame duck mode detected";
    case EventKind::Draining:
      return "draining";
    case EventKind::Closed:
      return "closed";
    case EventKind::SlowConsumer:
      return "slow consumers for subscription " + std::to_string(subscription_id);
    case EventKind::ServerError:
      return "server error: " + error;
    case EventKind::ClientError:
      return "client error: " + error;
  }
  // Reached only when `kind` holds a value outside the enumerators, as each declared kind returns
  // above.
  return "unknown event";
}

}  // namespace tarnwick::nats_client
