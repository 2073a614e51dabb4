#include "nats_client/link.h"

#include <openssl/crypto.h>

#include <cstring>

#include "nats_client/connection.h"
#include "nats_client/event_sink.h"

namespace tarnwick::nats_client::detail {

namespace {

LinkState& state_of(void* closure) { return **static_cast<LinkBox*>(closure); }

Error closed_error() {
  return Error{NATS_CONNECTION_CLOSED, natsStatus_GetText(NATS_CONNECTION_CLOSED)};
}

}  // namespace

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

void on_closed(natsConnection* nc, void* closure) {
  LinkBox state = std::move(*static_cast<LinkBox*>(closure));
  delete static_cast<LinkBox*>(closure);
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
  if (state->acks) state->acks->close(closed_error());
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

std::string connected_url(natsConnection* nc) {
  // Long enough for any host name and port; the library leaves the buffer empty when it is not
  // connected.
  char buffer[512] = {};
  if (nc == nullptr || natsConnection_GetConnectedUrl(nc, buffer, sizeof buffer) != NATS_OK) {
    return {};
  }
  return buffer;
}

LinkState::~LinkState() {
  OPENSSL_cleanse(seed.data(), seed.size());
  OPENSSL_cleanse(jwt.data(), jwt.size());
}

Link::~Link() {
  if (state) state->closed_by_us.store(true);
  // First, so that no publication waits on a context that is going away.
  if (state && state->acks) state->acks->close(closed_error());
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) {
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
  }
  delete ack_closure;
}

}  // namespace tarnwick::nats_client::detail
