#pragma once

// One connection of the client library, and the callbacks through which the library reports on
// it.

#include <nats/nats.h>

#include <atomic>
#include <memory>
#include <string>

#include "nats_client/pending_acks.h"

namespace tarnwick::nats_client::detail {

class Connection;
class EventSink;

// What the callbacks of one library connection share. The library gets a heap box (a LinkBox)
// holding a reference as the callbacks' closure; its closed callback, the last one it makes for
// a connection, deletes the box.
struct LinkState {
  std::shared_ptr<EventSink> sink;
  std::weak_ptr<Connection> owner;
  std::string jwt;   // from a credentials file
  std::string seed;  // from a credentials file or the NKey login; wiped when destroyed
  // The stream publications awaiting their acknowledgement on this connection.
  std::shared_ptr<PendingAcks> acks;
  std::atomic<bool> closed_by_us{false};
  bool reported = false;  // guarded by the sink's lock

  LinkState() = default;
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;
  ~LinkState();
};

using LinkBox = std::shared_ptr<LinkState>;

// One connection of the client library. Closed and destroyed with its last user.
struct Link {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::shared_ptr<LinkState> state;
  // The closure of the stream acknowledgement callback (`state->acks`): freed only after the
  // stream context and the library connection, the last that could still call it.
  std::shared_ptr<PendingAcks>* ack_closure = nullptr;
  bool connected_at_open = false;  // the connect call itself connected (no callback tells)

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();
};

// The URL of the server a library connection is on (as the library names it: scheme, host and
// port, no credentials); empty when it is on none.
std::string connected_url(natsConnection* nc);

// The callbacks of one library connection; each takes its connection's LinkBox as the closure.
// The library calls them on a thread of its own.
void on_connected(natsConnection* nc, void* closure);
void on_disconnected(natsConnection* nc, void* closure);
void on_lame_duck(natsConnection* nc, void* closure);
// The last callback of a library connection: deletes the box, fails the stream publications
// still awaiting their acknowledgement (the library forgets them), and when the library gave up
// on the connection by itself, has the connection opened again.
void on_closed(natsConnection* nc, void* closure);
void on_error(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure);
// The login of a credentials file or an NKey: the user JWT and the signature of the server's
// nonce, from the box's secrets.
natsStatus user_jwt(char** jwt, char** error_text, void* closure);
natsStatus sign_nonce(char** error_text, unsigned char** signature, int* length, const char* nonce,
                      void* closure);

}  // namespace tarnwick::nats_client::detail
