/*
 * Matches the library's asynchronous publish answers with the publications waiting for them, and
 * writes out buffered data once an answer has been handed on. The callback looks up the message,
 * runs its completion under the registry's mutex, and does the slow write only after that mutex is
 * released. Two thread-local variables link a send made inside the completion to that later write.
 * Closing fails what still waits, then blocks until the writes under way have finished.
 */
#include "nats_client/pending_acks.h"

#include <cstdint>
#include <string>
#include <utility>

namespace tarnwick::nats_client::detail {

void write_buffer(natsConnection* nc) {
  constexpr std::int64_t kBufferedWriteWaitMs = 200;
  (void)natsConnection_FlushTimeout(nc, kBufferedWriteWaitMs);
}

bool PendingAcks::add(const natsMsg* msg, Completion complete, const void* owner) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // A newer publication whose message has the address of an older entry replaces that entry. The
  // older owner's `forget` then finds another owner and removes nothing.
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
  // A missing failure, or one that carries no status, becomes the general NATS_ERR, so an answer
  // without an acknowledgement is an error in every case. The text falls back to the status's own
  // in the same way, and a code of 7 would add " (error code 7)" to it.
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
  // No entry means that the wait was forgotten, completed or closed before, and the answer is
  // dropped.
  if (found == waiting_.end()) return;
  // Moved out first, since erasing the entry destroys the function it holds. The entry is gone
  // before the call, so a second answer finds nothing.
  Completion done = std::move(found->second.complete);
  waiting_.erase(found);
  done(std::move(outcome));
}

void PendingAcks::set_connection(natsConnection* nc) {
  std::lock_guard lock(mutex_);
  nc_ = nc;
}

void PendingAcks::write_buffered_tail() {
  natsConnection* nc = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A registry closed meanwhile fails its publications anyway, the one just sent included.
    if (closed_ || nc_ == nullptr) return;
    nc = nc_;
    // Counted under the same lock that checked `closed_`: `close` either stops this write from
    // starting or sees it in the count and waits, which keeps `nc` usable without the lock.
    ++tail_writers_;
  }
  // The server's answer to the write's ping comes before the acknowledgement of what was just
  // sent, so this thread has nothing else to hand on meanwhile.
  write_buffer(nc);
  {
    std::lock_guard lock(mutex_);
    --tail_writers_;
  }
  tail_written_.notify_all();
}

int PendingAcks::tail_writes_in_progress() {
  std::lock_guard lock(mutex_);
  return tail_writers_;
}

void PendingAcks::close(const Error& error) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  for (auto& [msg, waiting] : waiting_) waiting.complete(std::unexpected(error));
  waiting_.clear();
  // The wait releases the mutex, which the writers need in order to lower the count.
  tail_written_.wait(lock, [this] { return tail_writers_ == 0; });
}

namespace {
thread_local jsCtx* t_acknowledging = nullptr;
thread_local bool t_tail_to_write = false;
}  // namespace

jsCtx* acknowledging_context() { return t_acknowledging; }

void write_tail_after_answer() { t_tail_to_write = t_acknowledging != nullptr; }

void on_publish_ack(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* failure, void* closure) {
  PendingAcks& acks = **static_cast<std::shared_ptr<PendingAcks>*>(closure);
  // Set only around `answer`, so a completion run by it can tell which context it is being called
  // for.
  t_acknowledging = js;
  acks.answer(msg, ack, failure);
  t_acknowledging = nullptr;
  // The library leaves the message to this callback.
  natsMsg_Destroy(msg);
  if (t_tail_to_write) {
    // Cleared before the write, so the next acknowledgement on this thread starts without a
    // request left over.
    t_tail_to_write = false;
    acks.write_buffered_tail();
  }
}

}  // namespace tarnwick::nats_client::detail
