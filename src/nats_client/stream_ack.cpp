#include "nats_client/stream_ack.h"

#include <nats/nats.h>

#include <utility>

#include "nats_client/pending_acks.h"

namespace tarnwick::nats_client {

void StreamAck::UnsentDeleter::operator()(natsMsg* msg) const { natsMsg_Destroy(msg); }

void StreamAck::State::complete(Outcome result) {
  runtime::DoorbellPtr wake;
  std::function<void()> next;
  {
    std::lock_guard lock(mutex);
    if (outcome || taken) return;
    if (result) next = std::move(then);
    then = nullptr;
    outcome = std::move(result);
    wake = bell;
  }
  // The next publication leaves before the waiting task is even woken.
  if (next) next();
  if (wake) wake->ring();
}

StreamAck::StreamAck(boost::asio::any_io_executor executor,
                     std::shared_ptr<detail::PendingAcks> acks, const void* key,
                     std::shared_ptr<State> state, std::chrono::milliseconds limit)
    : acks_(std::move(acks)),
      key_(key),
      state_(std::move(state)),
      limit_(std::make_unique<boost::asio::steady_timer>(std::move(executor), limit)),
      limit_length_(limit) {
  restart_limit();
}

void StreamAck::restart_limit() {
  // Cancels the wait under way, whose handler then sees the error and does nothing.
  limit_->expires_after(limit_length_);
  // The library bounds the wait too; this also ends one whose answer the library never gives.
  limit_->async_wait([state = state_](const boost::system::error_code& error) {
    if (error) return;
    state->complete(std::unexpected(Error{NATS_TIMEOUT, natsStatus_GetText(NATS_TIMEOUT)}));
  });
}

StreamAck::~StreamAck() {
  if (!state_) return;  // moved from
  acks_->forget(static_cast<const natsMsg*>(key_), state_.get());
  limit_->cancel();
  Unsent unsent;
  {
    // No answer can name the message any more: an unsent one is freed only now, so that its
    // address is not reused while it is still a key of the registry.
    std::lock_guard lock(state_->mutex);
    state_->dropped = true;
    state_->then = nullptr;
    unsent = std::move(state_->unsent);
  }
}

bool StreamAck::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->outcome.has_value();
}

void StreamAck::attach(runtime::DoorbellPtr bell) {
  bool done = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->bell = bell;
    done = state_->outcome.has_value();
  }
  if (done) bell->ring();
}

std::optional<StreamAck::Outcome> StreamAck::take() {
  std::optional<Outcome> out;
  {
    std::lock_guard lock(state_->mutex);
    out = std::move(state_->outcome);
    state_->outcome.reset();
    state_->taken = state_->taken || out.has_value();
  }
  if (out) limit_->cancel();
  return out;
}

}  // namespace tarnwick::nats_client
