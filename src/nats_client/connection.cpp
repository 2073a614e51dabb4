#include "nats_client/connection.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "nats_client/on_connection_event.h"
#include "runtime/blocking_pool.h"

namespace tarnwick::nats::detail {

namespace {

// The client library gives up reconnecting after 60 attempts unless told otherwise; the probe
// must find its server again however long it was away.
constexpr int kReconnectForever = -1;

// The stream API of the server, and how long a stream call may wait for its answer.
constexpr const char* kJetStreamPrefix = "$JS.API";
constexpr std::int64_t kJetStreamWaitMs = 5000;

using Box = std::shared_ptr<LinkState>;

LinkState& state_of(void* closure) { return **static_cast<Box*>(closure); }

void on_connected(natsConnection* nc, void* closure) {
  LinkState& state = state_of(closure);
  state.sink->report(ConnectionEvent::connected(), state, connected_url(nc));
}

void on_disconnected(natsConnection*, void* closure) {
  LinkState& state = state_of(closure);
  state.sink->report(ConnectionEvent::disconnected(), state);
}

void on_lame_duck(natsConnection*, void* closure) {
  LinkState& state = state_of(closure);
  state.sink->report(ConnectionEvent::lame_duck_mode(), state);
}

// The last callback of a library connection: the box goes with it.
void on_closed(natsConnection* nc, void* closure) {
  Box state = std::move(*static_cast<Box*>(closure));
  delete static_cast<Box*>(closure);
  const bool ours = state->closed_by_us.load();
  if (!ours) {
    // The library gives up on its own only for a reason (a refused login, a failed TLS
    // handshake) that it reports through no other callback.
    const char* last = nullptr;
    if (const natsStatus status = natsConnection_GetLastError(nc, &last); status != NATS_OK) {
      std::string text = last != nullptr && *last != '\0' ? last : natsStatus_GetText(status);
      state->sink->report(ConnectionEvent::client_error(state->sink->redactor().scrub(text)),
                          *state);
    }
  }
  state->sink->report(ConnectionEvent::closed(), *state);
  if (!ours) Connection::reopen_later(state->owner);
}

void on_error(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure) {
  LinkState& state = state_of(closure);
  EventSink& sink = *state.sink;
  if (status == NATS_SLOW_CONSUMER) {
    sink.report(ConnectionEvent::slow_consumer(sub != nullptr ? natsSubscription_GetID(sub) : 0),
                state);
    return;
  }
  const char* last = nullptr;
  natsConnection_GetLastError(nc, &last);
  std::string text = last != nullptr && *last != '\0' ? last : natsStatus_GetText(status);
  text = sink.redactor().scrub(std::move(text));
  // What the server refused (its -ERR lines) against what went wrong in the client.
  if (status == NATS_NOT_PERMITTED || status == NATS_CONNECTION_AUTH_FAILED || status == NATS_ERR) {
    sink.report(ConnectionEvent::server_error(std::move(text)), state);
  } else {
    sink.report(ConnectionEvent::client_error(std::move(text)), state);
  }
}

natsStatus user_jwt(char** jwt, char** error_text, void* closure) {
  *jwt = strdup(state_of(closure).jwt.c_str());
  if (*jwt == nullptr) {
    *error_text = strdup("out of memory");
    return NATS_NO_MEMORY;
  }
  return NATS_OK;
}

natsStatus sign_nonce(char** error_text, unsigned char** signature, int* length, const char* nonce,
                      void* closure) {
  const natsStatus status = nats_Sign(state_of(closure).seed.c_str(), nonce, signature, length);
  if (status != NATS_OK) {
    *error_text = strdup("could not sign the server's nonce with the NKey seed");
  }
  return status;
}

struct OptionsDeleter {
  void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

void on_message(natsConnection*, natsSubscription* sub, natsMsg* msg, void* closure);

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

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string connected_url(natsConnection* nc) {
  // Long enough for any host name and port; the library leaves the buffer empty when it is not
  // connected.
  char buffer[512] = {};
  if (nc == nullptr || natsConnection_GetConnectedUrl(nc, buffer, sizeof buffer) != NATS_OK) {
    return {};
  }
  return buffer;
}

std::string connect_url(const config::NatsUrl& url) {
  return url.scheme() + "://" + url.host() + ":" + std::to_string(url.connect_port());
}

EventSink::EventSink(std::string server, NatsEventSender watch, Redactor redactor)
    : server_(std::move(server)), watch_(std::move(watch)), redactor_(std::move(redactor)) {}

void EventSink::report(const ConnectionEvent& event) {
  std::lock_guard lock(mutex_);
  on_connection_event(event, server_, watch_, connected_);
}

void EventSink::report(const ConnectionEvent& event, LinkState& origin, std::string connected) {
  std::lock_guard lock(mutex_);
  origin.reported = true;
  if (!connected.empty()) connected_ = redactor_.scrub(std::move(connected));
  on_connection_event(event, server_, watch_, connected_);
}

void EventSink::report_if_first(const ConnectionEvent& event, LinkState& origin,
                                std::string connected) {
  std::lock_guard lock(mutex_);
  if (origin.reported) return;
  origin.reported = true;
  if (!connected.empty()) connected_ = redactor_.scrub(std::move(connected));
  on_connection_event(event, server_, watch_, connected_);
}

LinkState::~LinkState() {
  OPENSSL_cleanse(seed.data(), seed.size());
  OPENSSL_cleanse(jwt.data(), jwt.size());
}

Link::~Link() {
  if (state) state->closed_by_us.store(true);
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) {
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
  }
}

// ---------------------------------------------------------------------------------------------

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

#define TARNWICK_NATS_TRY(call)                                      \
  do {                                                               \
    const natsStatus try_status_ = (call);                           \
    if (try_status_ != NATS_OK) {                                    \
      return std::unexpected(library_error(try_status_, &redactor)); \
    }                                                                \
  } while (false)

// Runs on the blocking pool: loading the CA file and the library's first connection attempt
// block.
std::expected<std::shared_ptr<Link>, Error> Connection::open_link(bool retry_first) {
  const Redactor& redactor = sink_->redactor();
  auto state = std::make_shared<LinkState>();
  state->sink = sink_;
  state->owner = weak_from_this();
  auto box = std::make_unique<Box>(state);
  void* closure = box.get();

  natsOptions* raw_options = nullptr;
  TARNWICK_NATS_TRY(natsOptions_Create(&raw_options));
  OptionsPtr options(raw_options);
  natsOptions* opts = options.get();

  if (const auto* login = std::get_if<config::UserPassword>(&config_.authentication)) {
    if (!login->user.empty() || !login->password.empty()) {
      TARNWICK_NATS_TRY(
          natsOptions_SetUserInfo(opts, login->user.c_str(), login->password.c_str()));
    } else if (!config_.url.username().empty() || config_.url.password()) {
      const std::string user = percent_decode(config_.url.username());
      const std::string password = percent_decode(config_.url.password().value_or(""));
      TARNWICK_NATS_TRY(natsOptions_SetUserInfo(opts, user.c_str(), password.c_str()));
    }
  } else if (const auto* nkey = std::get_if<config::NKey>(&config_.authentication)) {
    state->seed = nkey->seed;
    // The seed is not judged here: one that is no seed fails each connection attempt, and the
    // client reports that as it reports every failed attempt.
    auto public_key = nkey_public_key(nkey->seed);
    const std::string key = public_key ? *public_key : std::string("UNKNOWN");
    TARNWICK_NATS_TRY(natsOptions_SetNKey(opts, key.c_str(), sign_nonce, closure));
  } else if (credentials_) {
    state->jwt = credentials_->jwt;
    state->seed = credentials_->seed;
    TARNWICK_NATS_TRY(
        natsOptions_SetUserCredentialsCallbacks(opts, user_jwt, closure, sign_nonce, closure));
  }

  TARNWICK_NATS_TRY(natsOptions_SetName(opts, config_.client_name.c_str()));
  TARNWICK_NATS_TRY(natsOptions_SetRetryOnFailedConnect(opts, retry_first, on_connected, closure));
  TARNWICK_NATS_TRY(natsOptions_SetMaxReconnect(opts, kReconnectForever));
  TARNWICK_NATS_TRY(natsOptions_SetDisconnectedCB(opts, on_disconnected, closure));
  TARNWICK_NATS_TRY(natsOptions_SetReconnectedCB(opts, on_connected, closure));
  TARNWICK_NATS_TRY(natsOptions_SetClosedCB(opts, on_closed, closure));
  TARNWICK_NATS_TRY(natsOptions_SetLameDuckModeCB(opts, on_lame_duck, closure));
  TARNWICK_NATS_TRY(natsOptions_SetErrorHandler(opts, on_error, closure));
  if (config_.url.scheme() == "tls") TARNWICK_NATS_TRY(natsOptions_SetSecure(opts, true));
  if (config_.server_ca) {
    TARNWICK_NATS_TRY(natsOptions_LoadCATrustedCertificates(opts, config_.server_ca->c_str()));
  }
  const std::string url = connect_url(config_.url);
  TARNWICK_NATS_TRY(natsOptions_SetURL(opts, url.c_str()));

  natsConnection* nc = nullptr;
  const natsStatus status = natsConnection_Connect(&nc, opts);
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
  TARNWICK_NATS_TRY(natsConnection_JetStream(&link->js, nc, &js_options));
  return link;
}

#undef TARNWICK_NATS_TRY

// ---------------------------------------------------------------------------------------------

namespace {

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

Error library_error(natsStatus status, const Redactor* redactor) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string text;
  if (detail != nullptr && *detail != '\0' && last == status) {
    text = detail;
  } else {
    text = natsStatus_GetText(status);
  }
  if (redactor != nullptr) text = redactor->scrub(std::move(text));
  return Error{static_cast<int>(status), std::move(text)};
}

}  // namespace tarnwick::nats::detail
