#include "probe/request_kind.h"

#include <array>
#include <expected>
#include <utility>

#include "probe/job_targets.h"
#include "probe/subject.h"

namespace tarnwick::probe {

HandlerFailure job_failure(const Error& error) {
  return HandlerFailure{error.display(), error.kind == ErrorKind::SchedulerShutDown};
}

namespace {

using qmk_logger::Level;
using tarnwick::nats_client::Message;

// The scheduler's end stops the process by itself; an information handler never stops the probe.
Handled served(const std::expected<void, InfoError>& outcome) {
  if (outcome) return std::monostate{};
  return HandlerFailure{outcome.error().display(), false};
}

Handled taken(std::expected<TakenJob, Error> taken) {
  if (!taken) return job_failure(taken.error());
  return std::move(*taken);
}

boost::asio::awaitable<Handled> info_request(HandlerState& state, const qmk_logger::Span& span,
                                             const Message& message) {
  auto outcome = co_await on_info_request(span, message, state.config, state.public_key,
                                          state.session_protocol, state.scheduler, state.client);
  co_return served(outcome);
}

boost::asio::awaitable<Handled> modules_request(HandlerState& state, const qmk_logger::Span& span,
                                                const Message& message) {
  co_return served(on_modules_request(span, message, state.store, state.client));
}

boost::asio::awaitable<Handled> mim_request(HandlerState& state, const qmk_logger::Span& span,
                                            const Message& message) {
  co_return served(on_mim_request(span, message, state.store, state.client));
}

boost::asio::awaitable<Handled> create_request(HandlerState& state, const qmk_logger::Span& span,
                                               const Message& message) {
  co_return taken(take_create(span, message, state.session_protocol));
}

boost::asio::awaitable<Handled> delete_request(HandlerState&, const qmk_logger::Span& span,
                                               const Message& message) {
  co_return taken(take_delete(span, message));
}

boost::asio::awaitable<Handled> trigger_request(HandlerState&, const qmk_logger::Span& span,
                                                const Message& message) {
  co_return taken(take_trigger(span, message));
}

boost::asio::awaitable<Handled> clear_request(HandlerState&, const qmk_logger::Span& span,
                                              const Message& message) {
  co_return taken(take_clear(span, message));
}

constexpr RequestGroup kInformation = RequestGroup::Information;
constexpr RequestGroup kJob = RequestGroup::Job;

// clang-format off
constexpr std::array kRequestKinds{
    RequestKind{kInformation, subject_info, "probe::info", "on_info_request",
                Level::Warn, "Failed to handle probe info request", info_request},
    RequestKind{kInformation, subject_info_modules, "probe::info", "on_modules_request",
                Level::Warn, "Failed to handle modules request", modules_request},
    RequestKind{kInformation, subject_info_modules_all, "probe::info", "on_mim_request",
                Level::Warn, "Failed to handle module information request", mim_request},
    RequestKind{kJob, subject_jobs_create, kJobTarget, "on_create_job_request",
                Level::Error, "Failed to handle create job request", create_request},
    RequestKind{kJob, subject_jobs_delete, kJobTarget, "on_delete_job_request",
                Level::Error, "Failed to handle delete job request", delete_request},
    RequestKind{kJob, subject_jobs_trigger, kJobTarget, "on_trigger",
                Level::Error, "Failed to handle trigger request", trigger_request},
    RequestKind{kJob, subject_control_clear, kJobTarget, "on_clear_request",
                Level::Error, "Failed to handle delete all jobs message", clear_request},
};
// clang-format on

}  // namespace

std::span<const RequestKind> request_kinds() { return kRequestKinds; }

}  // namespace tarnwick::probe
