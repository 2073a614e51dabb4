#include "nats_client/subscription_core.h"

#include <cstdlib>
#include <unordered_map>

#include "nats_client/connection.h"
#include "nats_client/event_sink.h"
#include "nats_client/library_error.h"
#include "nats_client/link.h"

namespace tarnwick::nats_client::detail {

namespace {

// The closures of the message callbacks, by a key that the library gets in place of a pointer.
// The library can still be inside a message callback when a subscription is released, and it
// never reports the end of one that a closing connection took before the completion callback
// could be set; with a key, a callback that comes late finds nothing and drops its message,
// and the closure is freed when its subscription is released, whatever the library did.
class ClosureRegistry {
 public:
  void* add(std::shared_ptr<SubscriptionClosure> closure) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t key = next_++;
    live_.emplace(key, std::move(closure));
    return reinterpret_cast<void*>(key);
  }
  std::shared_ptr<SubscriptionClosure> find(void* key) {
    std::lock_guard lock(mutex_);
    const auto found = live_.find(reinterpret_cast<std::uintptr_t>(key));
    return found == live_.end() ? nullptr : found->second;
  }
  void remove(void* key) {
    std::shared_ptr<SubscriptionClosure> gone;
    std::lock_guard lock(mutex_);
    const auto found = live_.find(reinterpret_cast<std::uintptr_t>(key));
    if (found == live_.end()) return;
    gone = std::move(found->second);
    live_.erase(found);
  }

 private:
  std::mutex mutex_;
  std::uintptr_t next_ = 1;
  std::unordered_map<std::uintptr_t, std::shared_ptr<SubscriptionClosure>> live_;
};

// Never destroyed: library threads may call back until the process ends.
ClosureRegistry& closures() {
  static auto* registry = new ClosureRegistry;
  return *registry;
}

Headers read_headers(natsMsg* msg) {
  Headers headers;
  const char** keys = nullptr;
  int key_count = 0;
  if (natsMsgHeader_Keys(msg, &keys, &key_count) != NATS_OK) return headers;
  for (int k = 0; k < key_count; ++k) {
    const char** values = nullptr;
    int value_count = 0;
    if (natsMsgHeader_Values(msg, keys[k], &values, &value_count) != NATS_OK) continue;
    for (int v = 0; v < value_count; ++v) headers.emplace_back(keys[k], values[v]);
    std::free(static_cast<void*>(values));
  }
  std::free(static_cast<void*>(keys));
  return headers;
}

// Runs on the subscription's delivery thread of the client library.
void on_message(natsConnection*, natsSubscription* sub, natsMsg* msg, void* closure) {
  const std::shared_ptr<SubscriptionClosure> self = closures().find(closure);
  if (!self) {
    natsMsg_Destroy(msg);  // the subscription has been released
    return;
  }
  Message message;
  message.subject = natsMsg_GetSubject(msg);
  if (const char* reply = natsMsg_GetReply(msg); reply != nullptr) message.reply = reply;
  message.headers = read_headers(msg);
  if (const char* data = natsMsg_GetData(msg); data != nullptr) {
    message.payload.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  }
  natsMsg_Destroy(msg);
  // Counted before it is queued, so that the taker never subtracts what was not yet added.
  const std::size_t bytes = message_bytes(message);
  bool full = self->queued->fetch_add(bytes) + bytes > kSubscriptionByteLimit;
  if (!full) {
    auto sent = self->messages.try_send(std::move(message));
    if (sent) {
      self->overflowing = false;
      return;
    }
    // A closed queue means nobody listens any more.
    full = sent.error().is_full();
  }
  self->queued->fetch_sub(bytes);
  // A full queue drops the message, as the library does at its own pending limits; the event is
  // reported once for each run of drops.
  if (full && !self->overflowing) {
    self->overflowing = true;
    self->sink->report(ConnectionEvent::slow_consumer(natsSubscription_GetID(sub)));
  }
}

}  // namespace

void SubscriptionCore::set_sender(runtime::Sender<Message> sender) {
  std::lock_guard lock(mutex_);
  sender_.emplace(std::move(sender));
}

std::expected<void, Error> SubscriptionCore::attach_current() {
  std::lock_guard lock(mutex_);
  if (!sender_) return {};  // ended already
  // Read under our lock: whoever attaches last attaches to the newest connection.
  std::shared_ptr<Link> link = connection->link();
  if (link_ == link) return {};
  release_locked();
  void* closure = closures().add(std::make_shared<SubscriptionClosure>(
      SubscriptionClosure{*sender_, connection->sink_shared(), queued, false}));
  natsSubscription* sub = nullptr;
  // Takes the connection's lock and queues the request; it does not wait for the server.
  const natsStatus status =
      natsConnection_Subscribe(&sub, link->nc, subject.c_str(), on_message, closure);
  if (status == NATS_CONNECTION_CLOSED) {
    // The library has given up on this connection; the next one takes the subscription.
    closures().remove(closure);
    link_ = std::move(link);
    return {};
  }
  if (status != NATS_OK) {
    Error error = library_error(status, &connection->sink().redactor());
    closures().remove(closure);
    sender_.reset();  // nothing more can come: the subscription has ended
    return std::unexpected(std::move(error));
  }
  closure_ = closure;
  sub_ = sub;
  link_ = std::move(link);
  id.store(natsSubscription_GetID(sub));
  return {};
}

void SubscriptionCore::release_locked() {
  if (sub_ != nullptr) {
    // Fails harmlessly when the connection has closed the subscription already.
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
  }
  if (closure_ != nullptr) {
    closures().remove(closure_);
    closure_ = nullptr;
  }
  // Only now: the library connection must outlive its subscription.
  link_.reset();
}

SubscriptionCore::~SubscriptionCore() {
  std::lock_guard lock(mutex_);
  release_locked();
}

std::size_t message_bytes(const Message& message) {
  std::size_t bytes = message.subject.size() + message.reply.size() + message.payload.size();
  for (const auto& [name, value] : message.headers) bytes += name.size() + value.size();
  return bytes;
}

}  // namespace tarnwick::nats_client::detail
