#include "probe/probe.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>
#include <utility>

#include "probe/decryption_pool.h"
#include "probe/job_handlers.h"
#include "probe/job_targets.h"
#include "qmk_logger/log.h"

namespace probe {

namespace {

constexpr std::size_t kFirstSubscription = static_cast<std::size_t>(Branch::Info);
constexpr std::size_t kBranchCount = static_cast<std::size_t>(Branch::ClearJobs) + 1;
constexpr std::size_t kFirstJobBranch = static_cast<std::size_t>(Branch::CreateJob);

// Enough waiting job requests to keep every core decrypting while the next ones are taken; a
// bound, so that a flood of creates stays queued in the subscriptions rather than in the probe.
// Requests are applied in order, so one decryption held off the processor holds up those behind
// it: at twice the cores, creates with encrypted passwords kept under half the cores busy on a
// loaded machine, at four times about 7 of 12 cores and 1.25 times the rate, and more bought
// almost nothing.
std::size_t pending_limit() {
  return std::max<std::size_t>(4, 4 * std::thread::hardware_concurrency());
}

bool is_job(Branch branch) {
  return static_cast<std::size_t>(branch) >= kFirstJobBranch &&
         static_cast<std::size_t>(branch) < kBranchCount;
}

// Per request kind: the handler span and how a failure is logged.
struct RequestKind {
  const char* span_target;
  const char* span_name;
  qmk_logger::Level failure_level;
  const char* failure_message;
};

const RequestKind& kind_of(Branch branch) {
  using qmk_logger::Level;
  static const std::array<RequestKind, kBranchCount - kFirstSubscription> kinds{{
      {"probe::info", "on_info_request", Level::Warn, "Failed to handle probe info request"},
      {"probe::info", "on_modules_request", Level::Warn, "Failed to handle modules request"},
      {"probe::info", "on_mim_request", Level::Warn, "Failed to handle module information request"},
      {targets::kJob, "on_create_job_request", Level::Error, "Failed to handle create job request"},
      {targets::kJob, "on_delete_job_request", Level::Error, "Failed to handle delete job request"},
      {targets::kJob, "on_trigger", Level::Error, "Failed to handle trigger request"},
      {targets::kJob, "on_clear_request", Level::Error, "Failed to handle delete all jobs message"},
  }};
  return kinds.at(static_cast<std::size_t>(branch) - kFirstSubscription);
}

}  // namespace

Probe::Probe(ProbeParts parts)
    : parts_(std::move(parts)),
      heartbeat_(parts_.config.heartbeat_interval, parts_.config.id, parts_.instance_id,
                 parts_.client, *parts_.clock),
      public_key_(qmk_crypto::export_public_key(parts_.key)),
      pending_limit_(pending_limit()),
      select_(*parts_.clock) {
  select_.add(parts_.shutdown);
  select_.add(heartbeat_);
  for (std::size_t branch = kFirstSubscription; branch < kBranchCount; ++branch) {
    select_.add(subscription_of(static_cast<Branch>(branch)));
  }
  // Decryptions ring the select's bell when they end (attached when each one starts).
  select_.add_custom([this] { return !pending_.empty() && pending_.front().ready(); });
}

tarnwick::nats::Subscription& Probe::subscription_of(Branch branch) {
  switch (branch) {
    case Branch::Info:
      return parts_.info_subscriptions.info;
    case Branch::Modules:
      return parts_.info_subscriptions.modules;
    case Branch::ModuleInformation:
      return parts_.info_subscriptions.module_information;
    case Branch::CreateJob:
      return parts_.job_subscriptions.create;
    case Branch::DeleteJob:
      return parts_.job_subscriptions.remove;
    case Branch::TriggerJob:
      return parts_.job_subscriptions.trigger;
    case Branch::ClearJobs:
    case Branch::Stop:
    case Branch::Heartbeat:
    case Branch::Applicable:
      break;
  }
  return parts_.job_subscriptions.clear;
}

boost::asio::awaitable<Probe::Selected> Probe::run_select() {
  const bool take_jobs = pending_.size() < pending_limit_;
  for (std::size_t branch = 0; branch < kBranchCount; ++branch) {
    select_.enable(branch, take_jobs || !is_job(static_cast<Branch>(branch)));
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
    const auto branch = static_cast<Branch>(index);
    if (branch == Branch::Stop) co_return std::nullopt;
    if (branch == Branch::Heartbeat) {
      heartbeat_.beat();
      continue;
    }
    if (branch == Branch::Applicable) {
      Request request{branch, {}};
      co_return request;
    }
    tarnwick::nats::Subscription& subscription = subscription_of(branch);
    if (std::optional<tarnwick::nats::Message> message = subscription.try_next()) {
      Request request{branch, std::move(*message)};
      co_return request;
    }
    // An ended subscription stays ready; it sits this pass out so that the others are served
    // (and the pass can wait) instead of spinning on it.
    if (subscription.ended()) select_.enable(static_cast<std::size_t>(branch), false);
  }
}

boost::asio::awaitable<void> Probe::handle(Request request) {
  if (request.branch == Branch::Applicable) {
    while (!pending_.empty() && pending_.front().ready()) co_await apply_first();
    co_return;
  }
  const RequestKind& kind = kind_of(request.branch);
  const qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kind.span_target, kind.span_name,
                                         qmk_logger::field("subject", request.message.subject));
  if (is_job(request.branch)) {
    co_await handle_job(std::move(request), span);
    co_return;
  }
  const tarnwick::nats::Message& message = request.message;
  tarnwick::nats::Client& client = parts_.client;

  std::optional<std::string> failure;
  switch (request.branch) {
    case Branch::Info: {
      auto outcome = co_await info::on_info_request(span, message, parts_.config, public_key_,
                                                    session_protocol_, parts_.scheduler, client);
      // The scheduler's end stops the process by itself; only a job handler cancels here.
      if (!outcome) failure = outcome.error().display();
      break;
    }
    case Branch::Modules: {
      auto outcome = info::on_modules_request(span, message, *parts_.store, client);
      if (!outcome) failure = outcome.error().display();
      break;
    }
    case Branch::ModuleInformation: {
      auto outcome = info::on_mim_request(span, message, *parts_.store, client);
      if (!outcome) failure = outcome.error().display();
      break;
    }
    default:
      break;
  }
  if (!failure) co_return;
  QMK_EVENT(kind.failure_level, targets::kProbe, kind.failure_message,
            qmk_logger::error("error", *failure));
}

boost::asio::awaitable<void> Probe::handle_job(Request request, const qmk_logger::Span& span) {
  std::expected<job::Taken, Error> taken;
  switch (request.branch) {
    case Branch::CreateJob:
      taken = job::take_create(span, request.message, session_protocol_);
      break;
    case Branch::DeleteJob:
      taken = job::take_delete(span, request.message);
      break;
    case Branch::TriggerJob:
      taken = job::take_trigger(span, request.message);
      break;
    default:
      taken = job::take_clear(span, request.message);
      break;
  }
  if (!taken) {
    report(request.branch, std::unexpected(std::move(taken.error())));
    co_return;
  }
  Pending entry{request.branch, std::move(request.message), span, std::move(*taken), std::nullopt};
  if (auto* prepared = std::get_if<job::PreparedCreate>(&entry.taken.work)) {
    if (prepared->needs_decryption()) {
      auto work = [span, key = parts_.key, prepared = std::move(*prepared)]() mutable {
        return job::finish(span, std::move(prepared), key);
      };
      entry.decrypting.emplace(DecryptionPool::global().spawn(std::move(work)));
      entry.decrypting->attach(select_.bell());
    } else {
      job::Taken::Built built = job::finish(span, std::move(*prepared), parts_.key);
      entry.taken.work = std::move(built);
    }
  }
  const bool first = pending_.empty();
  pending_.push_back(std::move(entry));
  // Alone and ready, it is applied at once, as it would be without waiting.
  if (first && pending_.front().ready()) co_await apply_first();
}

boost::asio::awaitable<void> Probe::apply_first() {
  Pending entry = std::move(pending_.front());
  pending_.pop_front();
  if (entry.decrypting) {
    runtime::JoinResult<job::Taken::Built> joined = co_await entry.decrypting->wait();
    if (joined) {
      entry.taken.work = std::move(*joined);
    } else {
      // The work threw or never ran: nothing was decrypted.
      qmk_crypto::CryptoError cause{qmk_crypto::CryptoErrorKind::RsaError,
                                    joined.error().display()};
      entry.taken.work = job::Taken::Built(std::unexpect, Error::decryption(std::move(cause)));
    }
  }
  job::Outcome outcome = co_await job::apply(entry.span, entry.message, std::move(entry.taken),
                                             parts_.scheduler, parts_.client);
  report(entry.branch, outcome);
}

void Probe::report(Branch branch, const job::Outcome& outcome) {
  if (outcome) return;
  const RequestKind& kind = kind_of(branch);
  QMK_EVENT(kind.failure_level, targets::kProbe, kind.failure_message,
            qmk_logger::error("error", outcome.error().display()));
  // Without the scheduler no job can be served any more: the whole probe shuts down.
  if (outcome.error().kind == ErrorKind::SchedulerShutDown) parts_.shutdown.cancel();
}

boost::asio::awaitable<void> Probe::drain() {
  while (!pending_.empty()) co_await apply_first();
}

boost::asio::awaitable<void> Probe::run(ProbeParts parts) {
  QMK_TRACE(targets::kProbe, "setting up heartbeat service");
  // Pinned on the coroutine frame: the select holds references into it.
  auto self = std::make_unique<Probe>(std::move(parts));
  for (;;) {
    Selected selected = co_await self->run_select();
    if (!selected) {
      QMK_INFO(targets::kProbe, "Probe stop requested");
      break;
    }
    co_await self->handle(std::move(*selected));
    self->replies_buffered_ = true;
  }
  // Requests already taken are answered, as a request being handled is before a stop.
  co_await self->drain();
  QMK_INFO(targets::kProbe, "Probe shutdown");
}

}  // namespace probe
