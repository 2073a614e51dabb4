#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "nats_client/message.h"
#include "runtime/bounded_queue.h"
#include "runtime/doorbell.h"

namespace tarnwick::nats_client {

namespace detail {
struct SubscriptionCore;
}

// One subscription of the shared connection. Messages arrive on the client library's delivery
// thread and wait in a queue of ours, bounded by count and by bytes as the library bounds its
// own, until the owning task takes them; when that queue is full the message is dropped and a
// slow-consumer event is reported, as the library does with its own pending limits. A subscription
// survives reconnections, including a connection opened afresh after the library gave up on one (it
// is made again there). It ends only when subscribing on such a new connection fails; messages
// already queued can still be taken. Destroying it unsubscribes.
//
// It is a select source ("runtime/select.h"): ready when a message can be taken or it ended.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next queued message without waiting; nullopt when none is queued now or it ended.
  std::optional<Message> try_next();
  // Waits for the next message; nullopt once the subscription has ended and is drained.
  boost::asio::awaitable<std::optional<Message>> next();
  // True once nothing more can arrive and nothing is left queued.
  bool ended() const;

  // The subject this subscription listens to.
  const std::string& subject() const;
  // The client library's number of this subscription (as slow-consumer events show it).
  std::uint64_t id() const;

  // Select source.
  bool ready() const { return messages_.ready(); }
  void attach(runtime::DoorbellPtr bell) { messages_.attach(std::move(bell)); }

 private:
  friend class Client;
  // Tests end a subscription as a failed subscription on a reopened connection does.
  friend struct SubscriptionAccess;
  Subscription(std::shared_ptr<detail::SubscriptionCore> core, runtime::Receiver<Message> messages);

  std::shared_ptr<detail::SubscriptionCore> core_;
  runtime::Receiver<Message> messages_;
};

}  // namespace tarnwick::nats_client
