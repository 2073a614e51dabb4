#include "nats_client/pending_acks.h"

#include <string>
#include <utility>

namespace tarnwick::nats_client::detail {

bool PendingAcks::add(const natsMsg* msg, Completion complete, const void* owner) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  waiting_.insert_or_assign(msg, Waiting{owner, std::move(complete)});
  return true;
}

void PendingAcks::forget(const natsMsg* msg, const void* owner) {
  std::lock_guard lock(mutex_);
  const auto found = waiting_.find(msg);
  if (found != waiting_.end() && found->second.owner == owner) waiting_.erase(found);
}

void PendingAcks::answer(const natsMsg* msg, const jsPubAck* ack, const jsPubAckErr* failure) {
  if (ack != nullptr) {
    complete(msg, {});
    return;
  }
  const natsStatus status = failure != nullptr && failure->Err != NATS_OK ? failure->Err : NATS_ERR;
  std::string text = failure != nullptr && failure->ErrText != nullptr && *failure->ErrText != '\0'
                         ? failure->ErrText
                         : natsStatus_GetText(status);
  if (failure != nullptr && failure->ErrCode != 0) {
    text += " (error code " + std::to_string(static_cast<int>(failure->ErrCode)) + ")";
  }
  complete(msg, std::unexpected(Error{static_cast<int>(status), redactor_.scrub(std::move(text))}));
}

void PendingAcks::complete(const natsMsg* msg, Outcome outcome) {
  std::lock_guard lock(mutex_);
  const auto found = waiting_.find(msg);
  if (found == waiting_.end()) return;
  Completion done = std::move(found->second.complete);
  waiting_.erase(found);
  done(std::move(outcome));
}

void PendingAcks::close(const Error& error) {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [msg, waiting] : waiting_) waiting.complete(std::unexpected(error));
  waiting_.clear();
}

namespace {
thread_local jsCtx* t_acknowledging = nullptr;
}  // namespace

jsCtx* acknowledging_context() { return t_acknowledging; }

void on_publish_ack(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* failure, void* closure) {
  t_acknowledging = js;
  (*static_cast<std::shared_ptr<PendingAcks>*>(closure))->answer(msg, ack, failure);
  t_acknowledging = nullptr;
  // The library leaves the message to this callback.
  natsMsg_Destroy(msg);
}

}  // namespace tarnwick::nats_client::detail
