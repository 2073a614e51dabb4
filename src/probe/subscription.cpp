#include "probe/subscription.h"

#include <utility>

#include "probe/job_targets.h"
#include "probe/subject.h"
#include "qmk_logger/log.h"

namespace probe {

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

namespace subscription {

namespace {

using Subscribed = std::expected<tarnwick::nats::Subscription, tarnwick::nats::Error>;

std::unexpected<SubscriptionError> failed(SubscriptionError::Kind kind, Subscribed& attempt) {
  return std::unexpected(SubscriptionError{kind, std::move(attempt.error())});
}

}  // namespace

boost::asio::awaitable<std::expected<InfoSubscriptions, SubscriptionError>> subscribe_info(
    tarnwick::nats::Client& client, const boost::uuids::uuid& probe_id) {
  constexpr auto kKind = SubscriptionError::Kind::InformationSubscription;
  QMK_TRACE(targets::kSubscription, "Creating info-related subscriptions");
  std::string info_subject = subject::info(probe_id);
  std::string modules_subject = subject::info_modules(probe_id);
  std::string module_information_subject = subject::info_modules_all(probe_id);
  Subscribed info = co_await client.subscribe(std::move(info_subject));
  if (!info) co_return failed(kKind, info);
  Subscribed modules = co_await client.subscribe(std::move(modules_subject));
  if (!modules) co_return failed(kKind, modules);
  Subscribed module_information = co_await client.subscribe(std::move(module_information_subject));
  if (!module_information) co_return failed(kKind, module_information);
  InfoSubscriptions subscriptions{std::move(*info), std::move(*modules),
                                  std::move(*module_information)};
  co_return subscriptions;
}

boost::asio::awaitable<std::expected<JobSubscriptions, SubscriptionError>> subscribe_jobs(
    tarnwick::nats::Client& client, const boost::uuids::uuid& probe_id) {
  constexpr auto kKind = SubscriptionError::Kind::JobSubscription;
  QMK_TRACE(targets::kSubscription, "Creating job-related subscriptions");
  std::string create_subject = subject::jobs_create(probe_id);
  std::string delete_subject = subject::jobs_delete(probe_id);
  std::string trigger_subject = subject::jobs_trigger(probe_id);
  std::string clear_subject = subject::control_clear(probe_id);
  Subscribed create = co_await client.subscribe(std::move(create_subject));
  if (!create) co_return failed(kKind, create);
  Subscribed remove = co_await client.subscribe(std::move(delete_subject));
  if (!remove) co_return failed(kKind, remove);
  Subscribed trigger = co_await client.subscribe(std::move(trigger_subject));
  if (!trigger) co_return failed(kKind, trigger);
  Subscribed clear = co_await client.subscribe(std::move(clear_subject));
  if (!clear) co_return failed(kKind, clear);
  JobSubscriptions subscriptions{std::move(*create), std::move(*remove), std::move(*trigger),
                                 std::move(*clear)};
  co_return subscriptions;
}

}  // namespace subscription
}  // namespace probe
