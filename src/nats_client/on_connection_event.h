#pragma once

#include <string_view>

#include "nats_client/event.h"

namespace tarnwick::nats_client {

inline constexpr std::string_view kLogTarget = "tarnwick::nats";

// Logs one connection event (target "tarnwick::nats", field `nats_server` = `nats_server`, the
// server as configured) and stores it as the latest event. With no receiver left the event is
// dropped with a warning. The caller hands events over one at a time, in the order the client
// reported them. `connected_server`, when known, is the server the connection is on or was last
// on (after a failover in a cluster, another than the configured one): a URL without
// credentials, logged as the field `connected_server`.
void on_connection_event(const ConnectionEvent& event, std::string_view nats_server,
                         NatsEventSender& watch, std::string_view connected_server = {});

}  // namespace tarnwick::nats_client
