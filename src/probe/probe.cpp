/*
 * Serves the probe's requests one at a time from a single coroutine loop. run builds the Probe,
 * then alternates between run_select, which waits for a message, and handle, which picks the
 * handler by branch and awaits it to the end before the next pass. The numeric value of Branch
 * ties the parts together: it is the select index, the case that finds the subscription and, less
 * an offset, the row of the log table. A job handler that finds the scheduler gone cancels the
 * shutdown token, which comes back to the loop as the Stop branch.
 */
#include "probe/probe.h"

#include <array>
#include <string_view>
#include <utility>

#include "probe/job_handlers.h"
#include "probe/job_targets.h"
#include "qmk_logger/log.h"

namespace probe {

namespace {

// The subscriptions occupy the branches from Info (2) to ClearJobs (8), so the count is 9 and the
// table below has 9 - 2 = 7 rows. A branch added after ClearJobs would be left out of the select
// until the count is derived from it instead.
constexpr std::size_t kFirstSubscription = static_cast<std::size_t>(Branch::Info);
constexpr std::size_t kBranchCount = static_cast<std::size_t>(Branch::ClearJobs) + 1;

// Per request kind: the handler span and how a failure is logged.
struct RequestKind {
  const char* span_target;
  const char* span_name;
  qmk_logger::Level failure_level;
  const char* failure_message;
};

// The rows follow the order of Branch from Info on: CreateJob is 5, so it reads row 5 - 2 = 3.
// Stop and Heartbeat have no row; for them the unsigned subtraction wraps and at() throws
// std::out_of_range.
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

// The initializers read parts_, not the parameter, which has been moved from by then. This relies
// on parts_ being declared first in the class, since members are initialised in declaration order.
Probe::Probe(ProbeParts parts)
    : parts_(std::move(parts)),
      heartbeat_(parts_.config.heartbeat_interval, parts_.config.id, parts_.instance_id,
                 parts_.client, *parts_.clock),
      public_key_(qmk_crypto::export_public_key(parts_.key)),
      select_(*parts_.clock) {
  // The order of these calls fixes the select's indices and has to match Branch: the token is 0,
  // the heartbeat 1, then the subscriptions from 2 on. run_select casts the index straight back to
  // a Branch.
  select_.add(parts_.shutdown);
  select_.add(heartbeat_);
  for (std::size_t branch = kFirstSubscription; branch < kBranchCount; ++branch) {
    select_.add(subscription_of(static_cast<Branch>(branch)));
  }
}

// Stop and Heartbeat have no subscription and would fall through to the clear subscription, so
// callers sort them out first: the constructor starts at Info, and run_select deals with both
// before it asks.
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
      break;
  }
  return parts_.job_subscriptions.clear;
}

boost::asio::awaitable<Probe::Selected> Probe::run_select() {
  // Undoes what an earlier pass switched off, so an ended subscription is looked at again once per
  // pass.
  for (std::size_t branch = 0; branch < kBranchCount; ++branch) select_.enable(branch, true);
  for (;;) {
    const auto branch = static_cast<Branch>(co_await select_.next());
    // An empty result is the stop signal for run; a request is never reported this way.
    if (branch == Branch::Stop) co_return std::nullopt;
    if (branch == Branch::Heartbeat) {
      heartbeat_.beat();
      continue;
    }
    tarnwick::nats::Subscription& subscription = subscription_of(branch);
    // Readiness does not guarantee a message. Without one the loop simply selects again, after
    // disabling the branch if the subscription has ended.
    if (std::optional<tarnwick::nats::Message> message = subscription.try_next()) {
      Request request{branch, std::move(*message)};
      co_return request;
    }
    // An ended subscription stays ready; it sits this pass out so that the others are served
    // (and the pass can wait) instead of spinning on it.
    if (subscription.ended()) select_.enable(static_cast<std::size_t>(branch), false);
  }
}

// g++ 12 pairs the coroutine frame's sized delete with a global new it inlined elsewhere and
// reports a mismatch that is not there (the frame's own operator new and delete are used).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> Probe::handle(Request request) {
  // Refers to the static table, so it stays valid across the suspensions below.
  const RequestKind& kind = kind_of(request.branch);
  const qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kind.span_target, kind.span_name,
                                         qmk_logger::field("subject", request.message.subject));
  // request was taken by value and lives in the coroutine frame, so this reference holds while a
  // handler is suspended.
  const tarnwick::nats::Message& message = request.message;
  tarnwick::nats::Client& client = parts_.client;
  scheduler::CommandSender& scheduler = parts_.scheduler;

  std::optional<std::string> failure;
  bool scheduler_gone = false;
  switch (request.branch) {
    // Receives session_protocol_, the same member that the create job case passes on as its
    // protocol.
    case Branch::Info: {
      auto outcome = co_await info::on_info_request(span, message, parts_.config, public_key_,
                                                    session_protocol_, scheduler, client);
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
    case Branch::CreateJob:
    case Branch::DeleteJob:
    case Branch::TriggerJob:
    case Branch::ClearJobs: {
      // A default-constructed Outcome means success; one of the four branches below replaces it.
      job::Outcome outcome;
      if (request.branch == Branch::CreateJob) {
        outcome = co_await job::on_create_job_request(span, message, parts_.key, session_protocol_,
                                                      scheduler, client);
      } else if (request.branch == Branch::DeleteJob) {
        outcome = co_await job::on_delete_job_request(span, message, scheduler, client);
      } else if (request.branch == Branch::TriggerJob) {
        outcome = co_await job::on_trigger(span, message, scheduler, client);
      } else {
        outcome = co_await job::on_clear_request(span, message, scheduler, client);
      }
      if (!outcome) {
        failure = outcome.error().display();
        // Other job errors are logged and the probe carries on; this kind alone leads to the
        // cancel at the end.
        scheduler_gone = outcome.error().kind == ErrorKind::SchedulerShutDown;
      }
      break;
    }
    case Branch::Stop:
    case Branch::Heartbeat:
      break;
  }
  if (!failure) co_return;
  QMK_EVENT(kind.failure_level, targets::kProbe, kind.failure_message,
            qmk_logger::error("error", *failure));
  // Without the scheduler no job can be served any more: the whole probe shuts down.
  if (scheduler_gone) parts_.shutdown.cancel();
}

// The next select pass starts after handle has finished, so requests never overlap and a slow
// handler also delays the heartbeat, which is served inside run_select. The token is likewise
// noticed between requests, not during one.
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
  }
  QMK_INFO(targets::kProbe, "Probe shutdown");
}
#pragma GCC diagnostic pop

}  // namespace probe
