#include "probe/probe.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

#include "probe/decryption_pool.h"
#include "probe/job_handlers.h"
#include "probe/job_targets.h"
#include "qmk_logger/log.h"

namespace tarnwick::probe {

namespace {

constexpr std::size_t kStopBranch = 0;
constexpr std::size_t kHeartbeatBranch = 1;
constexpr std::size_t kFirstSubscriptionBranch = 2;

// Enough waiting job requests to keep every core decrypting while the next ones are taken; a
// bound, so that a flood of creates stays queued in the subscriptions rather than in the probe.
// Requests are applied in order, so one decryption held off the processor holds up those behind
// it: at twice the cores, creates with encrypted passwords kept under half the cores busy on a
// loaded machine, at four times about 7 of 12 cores and 1.25 times the rate, and more bought
// almost nothing.
std::size_t pending_limit() {
  return std::max<std::size_t>(4, 4 * std::thread::hardware_concurrency());
}

}  // namespace

Probe::Probe(ProbeParts parts)
    : parts_(std::move(parts)),
      heartbeat_(parts_.config.heartbeat_interval, parts_.config.id, parts_.instance_id,
                 parts_.client, *parts_.clock),
      public_key_(qmk_crypto::export_public_key(parts_.key)),
      handler_state_{parts_.config,     *parts_.store,    public_key_,
                     session_protocol_, parts_.scheduler, parts_.client},
      pending_limit_(pending_limit()),
      select_(*parts_.clock) {
  for (Subscriptions* group : {&parts_.info_subscriptions, &parts_.job_subscriptions}) {
    std::ranges::move(*group, std::back_inserter(subscriptions_));
    group->clear();
  }
  select_.add(parts_.shutdown);
  select_.add(heartbeat_);
  for (RequestSubscription& entry : subscriptions_) select_.add(entry.subscription);
  // Decryptions ring the select's bell when they end (attached when each one starts).
  applicable_branch_ =
      select_.add_custom([this] { return !pending_.empty() && pending_.front().ready(); });
}

boost::asio::awaitable<Probe::Selected> Probe::run_select() {
  const bool take_jobs = pending_.size() < pending_limit_;
  select_.enable(kStopBranch, true);
  select_.enable(kHeartbeatBranch, true);
  for (std::size_t index = 0; index < subscriptions_.size(); ++index) {
    select_.enable(kFirstSubscriptionBranch + index,
                   take_jobs || subscriptions_[index].kind->group != RequestGroup::Job);
  }
  for (;;) {
    std::optional<std::size_t> polled = select_.poll();
    if (!polled && replies_buffered_) {
      // Nothing more to take: the replies leave now rather than at the library's next flush.
      // While requests keep coming, their replies gather into one write.
      replies_buffered_ = false;
      parts_.client.send_buffered();
    }
    std::size_t index = 0;
    if (polled) {
      index = *polled;
    } else {
      index = co_await select_.next();
    }
    if (index == kStopBranch) co_return std::nullopt;
    if (index == kHeartbeatBranch) {
      heartbeat_.beat();
      continue;
    }
    if (index == applicable_branch_) {
      Request request{nullptr, {}};
      co_return request;
    }
    RequestSubscription& entry = subscriptions_[index - kFirstSubscriptionBranch];
    tarnwick::nats_client::Subscription& subscription = entry.subscription;
    if (std::optional<tarnwick::nats_client::Message> message = subscription.try_next()) {
      Request request{entry.kind, std::move(*message)};
      co_return request;
    }
    // An ended subscription stays ready; it sits this pass out so that the others are served
    // (and the pass can wait) instead of spinning on it.
    if (subscription.ended()) select_.enable(index, false);
  }
}

boost::asio::awaitable<void> Probe::handle(Request request) {
  if (request.kind == nullptr) {
    while (!pending_.empty() && pending_.front().ready()) co_await apply_first();
    co_return;
  }
  const RequestKind& kind = *request.kind;
  const qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kind.span_target, kind.span_name,
                                         qmk_logger::field("subject", request.message.subject));
  Handled handled = co_await kind.handler(handler_state_, span, request.message);
  if (auto* taken = std::get_if<TakenJob>(&handled)) {
    // Alone and ready, it is applied at once, as it would be without waiting.
    if (handle_job(std::move(request), span, std::move(*taken))) co_await apply_first();
    co_return;
  }
  if (const auto* failure = std::get_if<HandlerFailure>(&handled)) report(kind, *failure);
}

bool Probe::handle_job(Request request, const qmk_logger::Span& span, TakenJob taken) {
  Pending entry{request.kind, std::move(request.message), span, std::move(taken), std::nullopt};
  if (auto* prepared = std::get_if<PreparedCreate>(&entry.taken.work)) {
    if (prepared->needs_decryption()) {
      auto work = [span, key = parts_.key, prepared = std::move(*prepared)]() mutable {
        return finish_job(span, std::move(prepared), key);
      };
      entry.decrypting.emplace(DecryptionPool::global().spawn(std::move(work)));
      entry.decrypting->attach(select_.bell());
    } else {
      TakenJob::Built built = finish_job(span, std::move(*prepared), parts_.key);
      entry.taken.work = std::move(built);
    }
  }
  const bool first = pending_.empty();
  pending_.push_back(std::move(entry));
  return first && pending_.front().ready();
}

boost::asio::awaitable<void> Probe::apply_first() {
  Pending entry = std::move(pending_.front());
  pending_.pop_front();
  if (entry.decrypting) {
    runtime::JoinResult<TakenJob::Built> joined = co_await entry.decrypting->wait();
    if (joined) {
      entry.taken.work = std::move(*joined);
    } else {
      // The work threw or never ran: nothing was decrypted.
      qmk_crypto::CryptoError cause{qmk_crypto::CryptoErrorKind::RsaError,
                                    joined.error().display()};
      entry.taken.work = TakenJob::Built(std::unexpect, Error::decryption(std::move(cause)));
    }
  }
  JobOutcome outcome = co_await apply_job(entry.span, entry.message, std::move(entry.taken),
                                          parts_.scheduler, parts_.client);
  report(*entry.kind, outcome);
}

void Probe::report(const RequestKind& kind, const JobOutcome& outcome) {
  if (!outcome) report(kind, job_failure(outcome.error()));
}

void Probe::report(const RequestKind& kind, const HandlerFailure& failure) {
  QMK_EVENT(kind.failure_level, kProbeTarget, kind.failure_message,
            qmk_logger::error("error", failure.error));
  // Without the scheduler no job can be served any more: the whole probe shuts down.
  if (failure.scheduler_gone) parts_.shutdown.cancel();
}

boost::asio::awaitable<void> Probe::drain() {
  while (!pending_.empty()) co_await apply_first();
}

boost::asio::awaitable<void> Probe::run(ProbeParts parts) {
  QMK_TRACE(kProbeTarget, "setting up heartbeat service");
  // Pinned on the coroutine frame: the select holds references into it.
  auto self = std::make_unique<Probe>(std::move(parts));
  for (;;) {
    Selected selected = co_await self->run_select();
    if (!selected) {
      QMK_INFO(kProbeTarget, "Probe stop requested");
      break;
    }
    co_await self->handle(std::move(*selected));
    self->replies_buffered_ = true;
  }
  // Requests already taken are answered, as a request being handled is before a stop.
  co_await self->drain();
  QMK_INFO(kProbeTarget, "Probe shutdown");
}

}  // namespace tarnwick::probe
