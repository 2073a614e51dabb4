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

#include "nats_client/client.h"
#include "nats_client/message.h"
#include "probe/job_error.h"
#include "qmk_crypto/crypto.h"
#include "qmk_logger/span.h"
#include "scheduler/scheduler.h"

namespace probe::job {

using Outcome = std::expected<void, Error>;

boost::asio::awaitable<Outcome> on_create_job_request(const qmk_logger::Span& span,
                                                      const tarnwick::nats::Message& message,
                                                      const qmk_crypto::PrivateKey& key,
                                                      std::optional<std::uint32_t> protocol,
                                                      scheduler::CommandSender& scheduler,
                                                      tarnwick::nats::Client& client);

boost::asio::awaitable<Outcome> on_delete_job_request(const qmk_logger::Span& span,
                                                      const tarnwick::nats::Message& message,
                                                      scheduler::CommandSender& scheduler,
                                                      tarnwick::nats::Client& client);

boost::asio::awaitable<Outcome> on_trigger(const qmk_logger::Span& span,
                                           const tarnwick::nats::Message& message,
                                           scheduler::CommandSender& scheduler,
                                           tarnwick::nats::Client& client);

boost::asio::awaitable<Outcome> on_clear_request(const qmk_logger::Span& span,
                                                 const tarnwick::nats::Message& message,
                                                 scheduler::CommandSender& scheduler,
                                                 tarnwick::nats::Client& client);

}  // namespace probe::job
