#pragma once

// The stream publications of one library connection that await the server's acknowledgement.
//
// A stream publication is handed to the client library without waiting (its asynchronous
// publish), and the library calls back on a thread of its own when the acknowledgement, an
// error answer or its own time-out comes. Blocking in the library's synchronous publish instead
// would need a thread of the blocking pool per publication and two thread hand-offs on the way
// back, which cost more than the round trip to a server on the same machine. The registry finds
// the waiting publication by the library's message (the library hands back the very message it
// was given), and completes it exactly once: with the library's answer, or with an error when
// the library connection is closed, since the library then drops what it holds without a word.

#include <nats/nats.h>

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "nats_client/error.h"
#include "nats_client/redact.h"

namespace tarnwick::nats_client::detail {

// Writes what the library holds buffered for `nc`, on a thread that may wait: the library offers
// no write of its buffer alone, and its flush writes the buffer at once and then waits for the
// server's answer to a ping, up to 200 ms before the next write may start (while reconnecting,
// the buffer is written on reconnection anyway).
void write_buffer(natsConnection* nc);

class PendingAcks {
 public:
  using Outcome = std::expected<void, Error>;
  // Called at most once, on whatever thread completes the publication and under the registry's
  // lock, so that it never runs once `forget` has returned: it must only hand the outcome on.
  using Completion = std::function<void(Outcome)>;

  // Error texts of the server are scrubbed by `redactor` before anyone sees them.
  explicit PendingAcks(Redactor redactor) : redactor_(std::move(redactor)) {}

  // Waits for the answer to `msg`, which the library does not hold yet, on behalf of `owner`.
  // False, and `complete` dropped without a call, once the registry is closed.
  bool add(const natsMsg* msg, Completion complete, const void* owner = nullptr);

  // Stops waiting for `msg` on behalf of `owner`; its completion is not called any more. A
  // message the library has answered and freed may already lend its address to a newer one,
  // registered by another owner while this one still waited: that wait is left alone.
  void forget(const natsMsg* msg, const void* owner = nullptr);

  // The library's answer for `msg` (`ack` on success, else `failure`).
  void answer(const natsMsg* msg, const jsPubAck* ack, const jsPubAckErr* failure);

  // The library connection the acknowledgements come on, set before the first can come.
  void set_connection(natsConnection* nc);

  // Writes what the library keeps buffered of a send made on this thread while it handed on an
  // acknowledgement (see `write_tail_after_answer`), unless the registry is closed: the library
  // connection stays open meanwhile, since closing the registry, the first step of its end,
  // waits for the write.
  void write_buffered_tail();
  // How many such writes are under way now: lets a test hold one in its wait.
  int tail_writes_in_progress();

  // Completes every waiting publication with `error`, and refuses later ones.
  void close(const Error& error);

 private:
  void complete(const natsMsg* msg, Outcome outcome);

  Redactor redactor_;
  std::mutex mutex_;
  bool closed_ = false;
  struct Waiting {
    const void* owner = nullptr;
    Completion complete;
  };
  std::unordered_map<const natsMsg*, Waiting> waiting_;
  natsConnection* nc_ = nullptr;
  int tail_writers_ = 0;
  std::condition_variable tail_written_;
};

// The stream context whose acknowledgement this thread is handing on, inside the library's
// callback; null elsewhere. The context is alive for as long as it is named here.
jsCtx* acknowledging_context();

// Asks, from inside the library's callback for `acknowledging_context()`, that the library's
// buffered tail of a send made there be written once the acknowledgement was handed on: the
// library writes a large message straight to the socket but keeps its last bytes buffered, and
// the server takes the message only with them. The write waits for the server's answer, which the
// callback must not do under the registry's lock, so it comes after it.
void write_tail_after_answer();

// The library's callback of stream acknowledgements; its closure is a heap
// `std::shared_ptr<PendingAcks>` that outlives the library connection.
void on_publish_ack(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* failure, void* closure);

}  // namespace tarnwick::nats_client::detail
