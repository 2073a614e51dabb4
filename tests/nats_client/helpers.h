#pragma once

// Shared by the tests of the NATS client: configurations for a test server, a bounded wait for
// a subscription's next message, and waiting on conditions with a generous deadline.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/config.h"
#include "nats_client/connect.h"
#include "runtime/run.h"
#include "runtime/select.h"
#include "runtime/timers.h"
#include "support/eventually.h"

namespace tarnwick::nats_client::testing {

inline constexpr std::chrono::seconds kPatience{30};

inline config::NatsConfig config_for(
    const std::string& url, config::Authentication authentication = config::UserPassword{}) {
  config::NatsConfig nats;
  auto parsed = config::parse_nats_url(url);
  if (!parsed) throw std::runtime_error("bad test URL " + url);
  nats.url = *parsed;
  nats.authentication = std::move(authentication);
  nats.client_name = "tarnwick-test";
  return nats;
}

inline std::expected<NatsClient, Error> connect_now(config::NatsConfig nats) {
  return runtime::testing::run(connect(std::move(nats)));
}

using tarnwick::testing::eventually;

// The next message of `subscription`, or nullopt when none came within `limit`.
inline boost::asio::awaitable<std::optional<Message>> next_within(
    Subscription& subscription, std::chrono::milliseconds limit = kPatience) {
  runtime::Select select;
  runtime::Deadline deadline(runtime::real_clock());
  deadline.set_after(limit);
  const std::size_t timer = select.add(deadline);
  select.add(subscription);
  const std::size_t branch = co_await select.next();
  if (branch == timer) co_return std::nullopt;
  std::optional<Message> message = subscription.try_next();
  co_return message;
}

inline std::optional<Message> receive(Subscription& subscription,
                                      std::chrono::milliseconds limit = kPatience) {
  return runtime::testing::run(next_within(subscription, limit));
}

inline std::expected<Subscription, Error> subscribe_now(Client& client, std::string subject) {
  return runtime::testing::run(client.subscribe(std::move(subject)));
}

}  // namespace tarnwick::nats_client::testing
