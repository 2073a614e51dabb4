/*
 * Hands queued messages to the owning task and keeps the count of queued bytes in step. Both ways
 * of taking a message subtract its size from the counter shared through the core.
 */
#include "nats_client/subscription.h"

#include "nats_client/connection.h"

namespace tarnwick::nats_client {

Subscription::Subscription(std::shared_ptr<detail::SubscriptionCore> core,
                           runtime::Receiver<Message> messages)
    : core_(std::move(core)), messages_(std::move(messages)) {}

Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
Subscription::~Subscription() = default;

std::optional<Message> Subscription::try_next() {
  auto item = messages_.try_recv();
  if (!item) return std::nullopt;
  // The size is measured before the message is moved out, and must be computed just as it was when
  // added, or the byte count drifts.
  core_->queued->fetch_sub(detail::message_bytes(*item));
  return std::move(*item);
}

boost::asio::awaitable<std::optional<Message>> Subscription::next() {
  std::optional<Message> message = co_await messages_.recv();
  if (message) core_->queued->fetch_sub(detail::message_bytes(*message));
  co_return message;
}

// A closed queue may still hold messages, so both conditions are needed.
bool Subscription::ended() const { return messages_.is_closed() && messages_.empty(); }

const std::string& Subscription::subject() const { return core_->subject; }

std::uint64_t Subscription::id() const { return core_->id.load(); }

}  // namespace tarnwick::nats_client
