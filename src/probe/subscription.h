#pragma once

// The probe's seven request subscriptions, made by the start-up before the probe task starts:
// first the information subjects, then the job subjects.

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <expected>
#include <optional>
#include <string>

#include "nats_client/client.h"
#include "nats_client/error.h"
#include "nats_client/subscription.h"

namespace probe {

struct SubscriptionError {
  enum class Kind { InformationSubscription, JobSubscription, Cryptography };
  Kind kind;
  // The client's subscribe error (both subscription cases).
  std::optional<tarnwick::nats::Error> cause;

  // "Could not subscribe to information request subjects (<cause>)", "Could not subscribe to
  // job request subjects (<cause>)", "Could not set up cryptography".
  std::string display() const;
};

namespace subscription {

struct InfoSubscriptions {
  tarnwick::nats::Subscription info;                // <prefix>.info
  tarnwick::nats::Subscription modules;             // <prefix>.info.modules
  tarnwick::nats::Subscription module_information;  // <prefix>.info.modules.>
};

struct JobSubscriptions {
  tarnwick::nats::Subscription create;   // <prefix>.jobs.*.create
  tarnwick::nats::Subscription remove;   // <prefix>.jobs.*.delete
  tarnwick::nats::Subscription trigger;  // <prefix>.jobs.*.trigger
  tarnwick::nats::Subscription clear;    // <prefix>.control.clear
};

// The first failing subscription ends each with its error; the ones made before it are dropped
// (unsubscribed).
boost::asio::awaitable<std::expected<InfoSubscriptions, SubscriptionError>> subscribe_info(
    tarnwick::nats::Client& client, const boost::uuids::uuid& probe_id);
boost::asio::awaitable<std::expected<JobSubscriptions, SubscriptionError>> subscribe_jobs(
    tarnwick::nats::Client& client, const boost::uuids::uuid& probe_id);

}  // namespace subscription
}  // namespace probe
