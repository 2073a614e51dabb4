#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "config/config.h"
#include "nats_client/client.h"
#include "nats_client/error.h"
#include "nats_client/event.h"

namespace tarnwick::nats_client {

// The program's one connection: the client handle and the first receiver of the latest
// connection event.
struct NatsClient {
  Client client;
  NatsEventReceiver events;
};

// Creates the connection from the `nats` section. Never waits for the server: when none can be
// reached the client keeps trying in the background (for ever) and reports through events. It
// suspends for the credentials file and for the client library's first attempt, both done on
// the blocking pool. Errors: a credentials file that cannot be read or parsed ("loading creds
// file '<path>': <cause>"), or options/a URL the client library refuses.
boost::asio::awaitable<std::expected<NatsClient, Error>> connect(config::NatsConfig nats);

}  // namespace tarnwick::nats_client
