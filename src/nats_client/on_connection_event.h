#pragma once

#include <string_view>

#include "nats_client/event.h"

namespace tarnwick::nats {

inline constexpr std::string_view kLogTarget = "tarnwick::nats";

// Logs one connection event (target "tarnwick::nats", field `nats_server` = `nats_server`) and
// stores it as the latest event. With no receiver left the event is dropped with a warning.
// The caller hands events over one at a time, in the order the client reported them.
void on_connection_event(const ConnectionEvent& event, std::string_view nats_server,
                         NatsEventSender& watch);

}  // namespace tarnwick::nats
