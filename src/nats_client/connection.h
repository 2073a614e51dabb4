#pragma once

// The inside of the client: what the client library's callbacks and the handles share.

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "nats_client/credentials.h"
#include "nats_client/error.h"
#include "nats_client/event.h"
#include "nats_client/message.h"
#include "nats_client/redact.h"
#include "runtime/bounded_queue.h"

namespace tarnwick::nats::detail {

struct LinkState;

// Takes the connection's events from whatever thread reports them and hands them to
// on_connection_event one at a time.
//
// The client library makes every connection callback from one thread of its own, in the
// order of the events, so handling each event right there, under this lock, keeps the log lines
// and the stored values in report order without a queue and a task of ours: logging and
// storing never wait. The lock orders the few reports that come from elsewhere (the first
// connection made by a connect call itself, and messages dropped by our subscription queues).
class EventSink {
 public:
  EventSink(std::string server, NatsEventSender watch, Redactor redactor);

  void report(const ConnectionEvent& event);
  // A report by a callback of one library connection; `connected`, when not empty, is the
  // server it is on now, named on this and every later line until the next one.
  void report(const ConnectionEvent& event, LinkState& origin, std::string connected = {});
  // Reports `event` only when `origin` has reported nothing yet. A connect call uses it for the
  // connection it made itself (the library reports only later ones): if the library has
  // reported anything meanwhile, that is newer news.
  void report_if_first(const ConnectionEvent& event, LinkState& origin, std::string connected = {});

  const Redactor& redactor() const { return redactor_; }

 private:
  std::mutex mutex_;
  std::string server_;
  std::string connected_;  // the server the connection is or was last on; empty before
  NatsEventSender watch_;
  Redactor redactor_;
};

class Connection;

// What the callbacks of one library connection share. The library gets a heap box holding a
// reference as the callbacks' closure; its closed callback, the last one it makes for a
// connection, deletes the box.
struct LinkState {
  std::shared_ptr<EventSink> sink;
  std::weak_ptr<Connection> owner;
  std::string jwt;   // from a credentials file
  std::string seed;  // from a credentials file or the NKey login; wiped when destroyed
  std::atomic<bool> closed_by_us{false};
  bool reported = false;  // guarded by the sink's lock

  LinkState() = default;
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;
  ~LinkState();
};

// One connection of the client library. Closed and destroyed with its last user.
struct Link {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::shared_ptr<LinkState> state;
  bool connected_at_open = false;  // the connect call itself connected (no callback tells)

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();
};

struct SubscriptionCore;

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

// The bytes a subscription's queue holds (see message_bytes).
using QueuedBytes = std::atomic<std::size_t>;

// The closure of one subscription's message callback; the library holds a key to it (see
// connection.cpp), and it goes when the subscription is released.
struct SubscriptionClosure {
  runtime::Sender<Message> messages;
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<QueuedBytes> queued;
  bool overflowing = false;  // touched only on the subscription's delivery thread
};

struct SubscriptionCore {
  std::string subject;
  std::shared_ptr<Connection> connection;
  std::atomic<std::uint64_t> id{0};
  // What the subscription's queue holds, in bytes: added by the delivery thread, taken off by
  // the task that takes a message. Shared with every closure the subscription had.
  std::shared_ptr<QueuedBytes> queued = std::make_shared<QueuedBytes>(0);

  SubscriptionCore() = default;
  SubscriptionCore(const SubscriptionCore&) = delete;
  SubscriptionCore& operator=(const SubscriptionCore&) = delete;
  ~SubscriptionCore();

  // Subscribes on the connection's current library connection, in place of a subscription on
  // an earlier one. On a connection the library has given up on, it waits for the next one.
  // When subscribing fails otherwise the queue is closed: the subscription has ended.
  std::expected<void, Error> attach_current();

  // Keeps the queue open while the subscription lives; set before the first attach.
  void set_sender(runtime::Sender<Message> sender);

 private:
  void release_locked();

  std::mutex mutex_;
  std::optional<runtime::Sender<Message>> sender_;
  natsSubscription* sub_ = nullptr;
  void* closure_ = nullptr;     // the key of `sub_`'s message callback closure
  std::shared_ptr<Link> link_;  // the library connection `sub_` belongs to (or waits on)
};

// The URL the library connects to: scheme, host and the port (the default one when the
// configured URL has none). Credentials never go into it, they are set as options, so that the
// library's own texts cannot show the password.
std::string connect_url(const config::NatsUrl& url);

// The URL of the server a library connection is on (as the library names it: scheme, host and
// port, no credentials); empty when it is on none.
std::string connected_url(natsConnection* nc);

// An error value from a failed library call made on this thread: the library's own detail
// text when it has one for this status, otherwise the status's text; secrets scrubbed.
Error library_error(natsStatus status, const Redactor* redactor = nullptr);

// Capacity of a subscription's queue: as many messages as the library itself buffers per
// subscription by default, so that a burst the library takes fits ours too.
inline constexpr std::size_t kSubscriptionCapacity = 65536;
// And at most as many bytes as the library buffers per subscription by default: by count alone,
// a task that waits could leave 65,536 messages of the server's largest payload queued.
inline constexpr std::size_t kSubscriptionByteLimit = std::size_t{64} * 1024 * 1024;

// The bytes a queued message counts for: its subject, reply, headers and payload.
std::size_t message_bytes(const Message& message);

// The pause before a connection the library gave up on is opened again (the library's own
// pause between reconnection attempts).
inline constexpr std::chrono::seconds kReopenPause{2};

}  // namespace tarnwick::nats::detail
