#pragma once

// The inside of the client: the one connection as the handles see it, with what the client
// library's callbacks and the handles share, each part in a header of its own (the event sink,
// the library connection and its callbacks, the options, the subscription core).

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/config.h"
#include "nats_client/credentials.h"
#include "nats_client/error.h"
#include "nats_client/event_sink.h"
#include "nats_client/library_error.h"
#include "nats_client/link.h"
#include "nats_client/options.h"
#include "nats_client/subscription_core.h"

namespace tarnwick::nats_client::detail {

// The one connection as the handles see it. The client library reconnects by itself, but it
// gives up for good on some failures (a refused login, a failed TLS handshake): the connection
// is then opened afresh after a pause, for ever, and every live subscription is made again on
// it, so that a probe whose server was misconfigured for a while finds it again.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(config::NatsConfig config, std::optional<Credentials> credentials,
             std::shared_ptr<EventSink> sink);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the first library connection (blocking: the library's first attempt).
  std::expected<void, Error> open();

  // The library connection in use now.
  std::shared_ptr<Link> link() const;
  EventSink& sink() const { return *sink_; }
  const std::shared_ptr<EventSink>& sink_shared() const { return sink_; }
  std::chrono::seconds request_timeout() const { return config_.request_timeout; }
  // Writes of the buffer asked for and not yet done (see Client::send_buffered).
  std::atomic<int> buffered_writes{0};

  void add(const std::shared_ptr<SubscriptionCore>& subscription);

  // Called when the library has closed a connection on its own: opens a new one after a pause
  // (on the blocking pool), unless every handle is gone by then.
  static void reopen_later(std::weak_ptr<Connection> connection);

 private:
  // `retry_first`: the library keeps trying in the background when its first attempt fails
  // (and the call returns at once); otherwise the first attempt's failure is returned.
  std::expected<std::shared_ptr<Link>, Error> open_link(bool retry_first);
  void reopen();
  void report_connected_at_open(Link& link);

  config::NatsConfig config_;
  std::optional<Credentials> credentials_;
  std::shared_ptr<EventSink> sink_;
  mutable std::mutex mutex_;
  std::shared_ptr<Link> link_;
  std::vector<std::weak_ptr<SubscriptionCore>> subscriptions_;
};

// The pause before a connection the library gave up on is opened again (the library's own
// pause between reconnection attempts).
inline constexpr std::chrono::seconds kReopenPause{2};

}  // namespace tarnwick::nats_client::detail
