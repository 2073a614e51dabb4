#pragma once

// The handlers of the four job requests. Each runs inside the span the probe task opened for the
// request, turns the request into one scheduler command, waits for room in the scheduler's
// queue, and answers on the reply subject. Errors in the request itself are answered and count
// as success; the handler fails (and sends nothing) only without a session protocol or a reply
// subject, with the scheduler gone, or when the reply cannot be handed to the client.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "nats_client/client.h"
#include "nats_client/message.h"
#include "probe/job.h"
#include "probe/job_error.h"
#include "qmk_crypto/crypto.h"
#include "qmk_logger/span.h"
#include "scheduler/scheduler.h"

namespace tarnwick::probe {

using JobOutcome = std::expected<void, Error>;

// Each handler is two halves, so that the probe task can decrypt away from itself and still apply
// every job request in the order it took them: `take_*` runs on the task when the request is
// taken (the reply headers, the checks that fail the handler, the command built or refused, or a
// create whose passwords are still to be decrypted), `apply` later (queue the command, answer).
struct TakenJob {
  using Built = std::expected<scheduler::SchedulerCommand, Error>;
  tarnwick::nats_client::Headers headers;
  std::string (*reply)(const Error*) = nullptr;
  bool log_errors = true;
  std::variant<std::monostate, Built, PreparedCreate> work;

  bool needs_decryption() const {
    const auto* prepared = std::get_if<PreparedCreate>(&work);
    return prepared != nullptr && prepared->needs_decryption();
  }
};

// Fails only as the handler fails (no protocol, no reply subject): nothing is answered then.
std::expected<TakenJob, Error> take_create(const qmk_logger::Span& span,
                                           const tarnwick::nats_client::Message& message,
                                           std::optional<std::uint32_t> protocol);
std::expected<TakenJob, Error> take_delete(const qmk_logger::Span& span,
                                           const tarnwick::nats_client::Message& message);
std::expected<TakenJob, Error> take_trigger(const qmk_logger::Span& span,
                                            const tarnwick::nats_client::Message& message);
std::expected<TakenJob, Error> take_clear(const qmk_logger::Span& span,
                                          const tarnwick::nats_client::Message& message);

// Builds the command of a prepared create (decrypting its passwords) inside the span; any thread.
TakenJob::Built finish_job(const qmk_logger::Span& span, PreparedCreate prepared,
                           const qmk_crypto::PrivateKey& key);

// The second half: an error is answered (and logged where the request kind logs it), a command is
// queued, waiting for room, and then answered with success. `taken.work` must hold the command.
boost::asio::awaitable<JobOutcome> apply_job(const qmk_logger::Span& span,
                                             const tarnwick::nats_client::Message& message,
                                             TakenJob taken, scheduler::CommandSender& scheduler,
                                             tarnwick::nats_client::Client& client);

boost::asio::awaitable<JobOutcome> on_create_job_request(
    const qmk_logger::Span& span, const tarnwick::nats_client::Message& message,
    const qmk_crypto::PrivateKey& key, std::optional<std::uint32_t> protocol,
    scheduler::CommandSender& scheduler, tarnwick::nats_client::Client& client);

boost::asio::awaitable<JobOutcome> on_delete_job_request(
    const qmk_logger::Span& span, const tarnwick::nats_client::Message& message,
    scheduler::CommandSender& scheduler, tarnwick::nats_client::Client& client);

boost::asio::awaitable<JobOutcome> on_trigger(const qmk_logger::Span& span,
                                              const tarnwick::nats_client::Message& message,
                                              scheduler::CommandSender& scheduler,
                                              tarnwick::nats_client::Client& client);

boost::asio::awaitable<JobOutcome> on_clear_request(const qmk_logger::Span& span,
                                                    const tarnwick::nats_client::Message& message,
                                                    scheduler::CommandSender& scheduler,
                                                    tarnwick::nats_client::Client& client);

}  // namespace tarnwick::probe
