#pragma once

// The probe's request subscriptions, one per row of the request table, made by the start-up
// before the probe task starts: first the information subjects, then the job subjects.

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nats_client/client.h"
#include "nats_client/error.h"
#include "nats_client/subscription.h"
#include "probe/request_kind.h"

namespace tarnwick::probe {

struct SubscriptionError {
  enum class Kind { InformationSubscription, JobSubscription, Cryptography };
  Kind kind;
  // The client's subscribe error (both subscription cases).
  std::optional<tarnwick::nats_client::Error> cause;

  // "Could not subscribe to information request subjects (<cause>)", "Could not subscribe to
  // job request subjects (<cause>)", "Could not set up cryptography".
  std::string display() const;
};

// A subscription and the row of the requests it brings.
struct RequestSubscription {
  const RequestKind* kind;
  tarnwick::nats_client::Subscription subscription;
};

// The subscriptions of one group, in the order of the table.
using Subscriptions = std::vector<RequestSubscription>;

// The first failing subscription ends each with its error; the ones made before it are dropped
// (unsubscribed).
boost::asio::awaitable<std::expected<Subscriptions, SubscriptionError>> subscribe_info(
    tarnwick::nats_client::Client& client, const boost::uuids::uuid& probe_id);
boost::asio::awaitable<std::expected<Subscriptions, SubscriptionError>> subscribe_jobs(
    tarnwick::nats_client::Client& client, const boost::uuids::uuid& probe_id);

}  // namespace tarnwick::probe
