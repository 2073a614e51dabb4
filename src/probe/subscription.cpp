#include "probe/subscription.h"

#include <utility>

#include "probe/job_targets.h"
#include "qmk_logger/log.h"

namespace tarnwick::probe {

std::string SubscriptionError::display() const {
  const std::string inner = cause ? cause->display() : std::string();
  switch (kind) {
    case Kind::InformationSubscription:
      return "Could not subscribe to information request subjects (" + inner + ")";
    case Kind::JobSubscription:
      return "Could not subscribe to job request subjects (" + inner + ")";
    case Kind::Cryptography:
      return "Could not set up cryptography";
  }
  return "Could not set up the probe's subscriptions";
}

namespace {

using Subscribed = std::expected<tarnwick::nats_client::Subscription, tarnwick::nats_client::Error>;

// Subscribes to the group's rows one after the other.
boost::asio::awaitable<std::expected<Subscriptions, SubscriptionError>> subscribe_group(
    tarnwick::nats_client::Client& client, const boost::uuids::uuid& probe_id, RequestGroup group,
    SubscriptionError::Kind failure) {
  Subscriptions made;
  for (const RequestKind& kind : request_kinds()) {
    if (kind.group != group) continue;
    std::string subject = kind.subject(probe_id);
    Subscribed subscribed = co_await client.subscribe(std::move(subject));
    if (!subscribed) {
      SubscriptionError error{failure, std::move(subscribed.error())};
      co_return std::unexpected(std::move(error));
    }
    RequestSubscription entry{&kind, std::move(*subscribed)};
    made.push_back(std::move(entry));
  }
  co_return made;
}

}  // namespace

boost::asio::awaitable<std::expected<Subscriptions, SubscriptionError>> subscribe_info(
    tarnwick::nats_client::Client& client, const boost::uuids::uuid& probe_id) {
  QMK_TRACE(kSubscriptionTarget, "Creating info-related subscriptions");
  co_return co_await subscribe_group(client, probe_id, RequestGroup::Information,
                                     SubscriptionError::Kind::InformationSubscription);
}

boost::asio::awaitable<std::expected<Subscriptions, SubscriptionError>> subscribe_jobs(
    tarnwick::nats_client::Client& client, const boost::uuids::uuid& probe_id) {
  QMK_TRACE(kSubscriptionTarget, "Creating job-related subscriptions");
  co_return co_await subscribe_group(client, probe_id, RequestGroup::Job,
                                     SubscriptionError::Kind::JobSubscription);
}

}  // namespace tarnwick::probe
