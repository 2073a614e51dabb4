#include "nats_client/connection.h"

#include <thread>

#include "nats_client/on_connection_event.h"
#include "runtime/blocking_pool.h"

namespace tarnwick::nats_client::detail {

namespace {

// The stream API of the server, and how long a stream call may wait for its answer.
constexpr const char* kJetStreamPrefix = "$JS.API";
constexpr std::int64_t kJetStreamWaitMs = 5000;

}  // namespace

Connection::Connection(config::NatsConfig config, std::optional<Credentials> credentials,
                       std::shared_ptr<EventSink> sink)
    : config_(std::move(config)), credentials_(std::move(credentials)), sink_(std::move(sink)) {}

std::expected<void, Error> Connection::open() {
  auto link = open_link(true);
  if (!link) return std::unexpected(std::move(link.error()));
  {
    std::lock_guard lock(mutex_);
    link_ = *link;
  }
  report_connected_at_open(**link);
  return {};
}

void Connection::report_connected_at_open(Link& link) {
  // The library reports only the connections it makes later itself.
  if (link.connected_at_open) {
    sink_->report_if_first(ConnectionEvent::connected(), *link.state, connected_url(link.nc));
  }
}

std::shared_ptr<Link> Connection::link() const {
  std::lock_guard lock(mutex_);
  return link_;
}

void Connection::add(const std::shared_ptr<SubscriptionCore>& subscription) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscriptions_, [](const auto& weak) { return weak.expired(); });
  subscriptions_.push_back(subscription);
}

void Connection::reopen_later(std::weak_ptr<Connection> connection) {
  // Never on the library's callback thread: opening blocks, and the last handle may go with
  // this job, which then destroys a library connection.
  runtime::BlockingPool::global().submit([connection = std::move(connection)] {
    std::this_thread::sleep_for(kReopenPause);
    if (auto alive = connection.lock()) alive->reopen();
  });
}

void Connection::reopen() {
  // One attempt of our own first: a login the server refuses again is then reported with the
  // server's own text (the library, retrying in the background, gives up with a text of its own
  // that names no cause). A server that cannot be reached is left to the library's retries.
  auto opened = open_link(false);
  if (!opened && opened.error().status == NATS_NO_SERVER) opened = open_link(true);
  if (!opened) {
    sink_->report(ConnectionEvent::client_error(opened.error().text));
    reopen_later(weak_from_this());
    return;
  }
  std::shared_ptr<Link> old;
  std::vector<std::shared_ptr<SubscriptionCore>> live;
  {
    std::lock_guard lock(mutex_);
    old = std::move(link_);
    link_ = *opened;
    for (const auto& weak : subscriptions_) {
      if (auto subscription = weak.lock()) live.push_back(std::move(subscription));
    }
  }
  for (const auto& subscription : live) {
    if (auto attached = subscription->attach_current(); !attached) {
      sink_->report(ConnectionEvent::client_error(attached.error().text));
    }
  }
  // Only now, as the library does after a reconnection: whoever acts on the news finds the
  // subscriptions in place, ahead of anything it sends.
  report_connected_at_open(**opened);
}

// Runs on the blocking pool: loading the CA file and the library's first connection attempt
// block.
std::expected<std::shared_ptr<Link>, Error> Connection::open_link(bool retry_first) {
  const Redactor& redactor = sink_->redactor();
  auto state = std::make_shared<LinkState>();
  state->sink = sink_;
  state->owner = weak_from_this();
  state->acks = std::make_shared<PendingAcks>(redactor);
  auto box = std::make_unique<LinkBox>(state);
  void* closure = box.get();

  auto options = make_options(config_, credentials_, retry_first, *state, closure, redactor);
  if (!options) return std::unexpected(std::move(options.error()));

  natsConnection* nc = nullptr;
  const natsStatus status = natsConnection_Connect(&nc, options->get());
  if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED) {
    // No connection exists, so no callback will ever see the box.
    return std::unexpected(library_error(status, &redactor));
  }
  // From here on the box belongs to the connection's callbacks.
  (void)box.release();
  auto link = std::make_shared<Link>();
  link->nc = nc;
  link->state = state;
  link->connected_at_open = status == NATS_OK;

  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Prefix = kJetStreamPrefix;
  js_options.Wait = kJetStreamWaitMs;
  state->acks->set_connection(nc);
  link->ack_closure = new std::shared_ptr<PendingAcks>(state->acks);
  js_options.PublishAsync.AckHandler = on_publish_ack;
  js_options.PublishAsync.AckHandlerClosure = link->ack_closure;
  if (const natsStatus js = natsConnection_JetStream(&link->js, nc, &js_options); js != NATS_OK) {
    return std::unexpected(library_error(js, &redactor));
  }
  return link;
}

}  // namespace tarnwick::nats_client::detail
