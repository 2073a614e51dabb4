#pragma once

// The inside of the client: what the client library's callbacks and the handles share.

#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "nats_client/error.h"
#include "nats_client/event.h"
#include "nats_client/message.h"
#include "nats_client/redact.h"
#include "runtime/bounded_queue.h"

namespace tarnwick::nats::detail {

// Takes the connection's events from whatever thread reports them and hands them to
// on_connection_event one at a time.
//
// The client library makes every connection callback from one thread of its own, in the
// order of the events, so handling each event right there, under this lock, keeps the log lines
// and the stored values in report order without a queue and a task of ours: logging and
// storing never wait. The lock orders the few reports that come from elsewhere (the first
// connection made by the connect call itself, and dropped messages of our subscription queues).
class EventSink {
 public:
  EventSink(std::string server, NatsEventSender watch, Redactor redactor);

  void report(const ConnectionEvent& event);
  // Reports `event` only when no event has been reported yet. The connect call uses it for the
  // connection it made itself (the library reports only later ones): if the library has
  // reported anything meanwhile, that is newer news.
  void report_if_first(const ConnectionEvent& event);

  const Redactor& redactor() const { return redactor_; }

 private:
  std::mutex mutex_;
  bool reported_ = false;
  std::string server_;
  NatsEventSender watch_;
  Redactor redactor_;
};

// The closure of the connection callbacks. The library's closed callback is the last one it
// makes for a connection, so that callback deletes it.
struct CallbackContext {
  std::shared_ptr<EventSink> sink;
  std::string jwt;   // from a credentials file
  std::string seed;  // from a credentials file or the NKey login; wiped when deleted

  CallbackContext() = default;
  CallbackContext(const CallbackContext&) = delete;
  CallbackContext& operator=(const CallbackContext&) = delete;
  ~CallbackContext();
};

// The one connection. Closed and destroyed with the last handle (client or subscription).
struct Connection {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::shared_ptr<EventSink> sink;
  std::chrono::seconds request_timeout{0};

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
};

// The closure of one subscription's message callback; deleted by the library's completion
// callback of the subscription, after the last message callback.
struct SubscriptionClosure {
  runtime::Sender<Message> messages;
  std::shared_ptr<EventSink> sink;
  bool overflowing = false;  // touched only on the subscription's delivery thread
};

struct SubscriptionCore {
  natsSubscription* sub = nullptr;
  std::shared_ptr<Connection> connection;
  std::string subject;
  std::uint64_t id = 0;

  SubscriptionCore() = default;
  SubscriptionCore(const SubscriptionCore&) = delete;
  SubscriptionCore& operator=(const SubscriptionCore&) = delete;
  ~SubscriptionCore();
};

// An error value from a failed library call made on this thread: the library's own detail
// text when it has one for this status, otherwise the status's text; secrets scrubbed.
Error library_error(natsStatus status, const Redactor* redactor = nullptr);

// Capacity of a subscription's queue: as many messages as the library itself buffers per
// subscription by default, so that a burst the library takes fits ours too.
inline constexpr std::size_t kSubscriptionCapacity = 65536;

}  // namespace tarnwick::nats::detail
