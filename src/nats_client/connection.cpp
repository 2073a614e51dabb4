#include "nats_client/connection.h"

#include <openssl/crypto.h>

#include "nats_client/on_connection_event.h"

namespace tarnwick::nats::detail {

EventSink::EventSink(std::string server, NatsEventSender watch, Redactor redactor)
    : server_(std::move(server)), watch_(std::move(watch)), redactor_(std::move(redactor)) {}

void EventSink::report(const ConnectionEvent& event) {
  std::lock_guard lock(mutex_);
  reported_ = true;
  on_connection_event(event, server_, watch_);
}

void EventSink::report_if_first(const ConnectionEvent& event) {
  std::lock_guard lock(mutex_);
  if (reported_) return;
  reported_ = true;
  on_connection_event(event, server_, watch_);
}

CallbackContext::~CallbackContext() {
  OPENSSL_cleanse(seed.data(), seed.size());
  OPENSSL_cleanse(jwt.data(), jwt.size());
}

Connection::~Connection() {
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) {
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
  }
}

SubscriptionCore::~SubscriptionCore() {
  if (sub == nullptr) return;
  // Fails harmlessly when the connection has closed the subscription already.
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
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
