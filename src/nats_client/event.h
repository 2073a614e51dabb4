#pragma once

#include <cstdint>
#include <string>

#include "runtime/watch.h"

namespace tarnwick::nats_client {

// What the connection last did, in the order the kinds are declared.
enum class EventKind {
  Connected,
  Disconnected,
  LameDuckMode,
  Draining,
  Closed,
  SlowConsumer,
  ServerError,
  ClientError,
};

struct ConnectionEvent {
  EventKind kind = EventKind::Disconnected;
  std::uint64_t subscription_id = 0;  // SlowConsumer only
  std::string error;                  // ServerError and ClientError only

  static ConnectionEvent connected() { return {EventKind::Connected, 0, {}}; }
  static ConnectionEvent disconnected() { return {EventKind::Disconnected, 0, {}}; }
  static ConnectionEvent lame_duck_mode() { return {EventKind::LameDuckMode, 0, {}}; }
  static ConnectionEvent draining() { return {EventKind::Draining, 0, {}}; }
  static ConnectionEvent closed() { return {EventKind::Closed, 0, {}}; }
  static ConnectionEvent slow_consumer(std::uint64_t subscription) {
    return {EventKind::SlowConsumer, subscription, {}};
  }
  static ConnectionEvent server_error(std::string text) {
    return {EventKind::ServerError, 0, std::move(text)};
  }
  static ConnectionEvent client_error(std::string text) {
    return {EventKind::ClientError, 0, std::move(text)};
  }

  // "connected", "disconnected", "lame duck mode detected", "draining", "closed",
  // "slow consumers for subscription 7", "server error: <text>", "client error: <text>".
  std::string text() const;

  friend bool operator==(const ConnectionEvent&, const ConnectionEvent&) = default;
};

// The latest connection event. It starts as a disconnected event, so every reader sees the
// connection as down until the first connection is established. Only the event callback of
// the connection writes it.
using NatsEventSender = runtime::WatchSender<ConnectionEvent>;
using NatsEventReceiver = runtime::WatchReceiver<ConnectionEvent>;

}  // namespace tarnwick::nats_client
