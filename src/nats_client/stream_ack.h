#pragma once

// The acknowledgement of one stream publication that the client library has taken: a select
// source of the task that sent it, ready once the server's answer, the library's own failure or
// the time limit has come.
//
// It spares the waiting task a task of its own per publication and the hops between them: the
// library's callback thread leaves the outcome here and rings the task's doorbell, which resumes
// the task once on its executor. Dropping the handle gives the wait up (the publication itself
// is with the library and may still be stored); an outcome that comes later is discarded.
// Everything but the library's completion happens on the executor the handle was made for, one
// handler at a time (a strand, as every task has).

#include <nats/nats.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "nats_client/error.h"
#include "runtime/doorbell.h"

namespace tarnwick::nats_client {

namespace detail {
class PendingAcks;
}

class StreamAck {
 public:
  using Outcome = std::expected<void, Error>;

  // A message made ready and not handed to the library yet; freed with the handle.
  struct UnsentDeleter {
    void operator()(natsMsg* msg) const;
  };
  using Unsent = std::unique_ptr<natsMsg, UnsentDeleter>;

  // Where the library's completion meets the waiting task.
  struct State {
    std::mutex mutex;
    std::optional<Outcome> outcome;
    bool taken = false;
    runtime::DoorbellPtr bell;
    // The send of the publication made to follow this one: run once, by the completion that
    // brings success (a failure, or no completion at all, leaves it unsent).
    std::function<void()> then;
    // A publication that follows another: its message until the library takes it, and whether
    // its handle is gone (it must not be sent any more).
    Unsent unsent;
    bool dropped = false;

    // Keeps the first outcome, starts what follows on success and wakes the waiter; safe from
    // any thread.
    void complete(Outcome result);
  };

  // Waits for the publication registered in `acks` under `key`, at most `limit` from now.
  StreamAck(boost::asio::any_io_executor executor, std::shared_ptr<detail::PendingAcks> acks,
            const void* key, std::shared_ptr<State> state, std::chrono::milliseconds limit);
  StreamAck(StreamAck&&) noexcept = default;
  StreamAck& operator=(StreamAck&&) noexcept = default;
  StreamAck(const StreamAck&) = delete;
  StreamAck& operator=(const StreamAck&) = delete;
  ~StreamAck();

  // Select source.
  bool ready() const;
  void attach(runtime::DoorbellPtr bell);

  // The outcome once ready (nullopt before, and after it was taken).
  std::optional<Outcome> take();

  // The time limit counted anew from now: for a publication that followed another, from when
  // its wait really began.
  void restart_limit();

 private:
  friend class Client;
  std::shared_ptr<State>& state() { return state_; }

  std::shared_ptr<detail::PendingAcks> acks_;
  const void* key_ = nullptr;
  std::shared_ptr<State> state_;
  // Owned here, so that it is cancelled on the executor that runs its handler.
  std::unique_ptr<boost::asio::steady_timer> limit_;
  std::chrono::milliseconds limit_length_{0};
};

}  // namespace tarnwick::nats_client
