#pragma once

// Where the connection's events go: logged and stored by on_connection_event, one at a time.

#include <mutex>
#include <string>

#include "nats_client/event.h"
#include "nats_client/redact.h"

namespace tarnwick::nats_client::detail {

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

}  // namespace tarnwick::nats_client::detail
