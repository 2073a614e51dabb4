#pragma once

// The requests the probe serves, one row per kind: the subject it is subscribed on, the span its
// handler runs in, how a failure of the handler is logged, and the handler. The set-up subscribes
// to the rows in table order, each subscription keeps its row, and a request taken from it carries
// that row through the probe task: its span and failure text are read from the row itself, never
// found again by a position, so no order of the rows can mix them up. A new kind of request is one
// row and its handler.
//
// The handlers share one signature. An information handler serves its request to the end; a job
// handler only takes it (`job::Taken`), and the task applies it later, in the order taken.

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "config/config.h"
#include "momo/momo_store.h"
#include "nats_client/client.h"
#include "nats_client/message.h"
#include "probe/info.h"
#include "probe/job_error.h"
#include "probe/job_handlers.h"
#include "qmk_logger/level.h"
#include "qmk_logger/span.h"
#include "scheduler/scheduler.h"

namespace tarnwick::probe {

// Which set-up subscribes to a kind, and so which error a failed subscription is.
enum class RequestGroup { Information, Job };

// The parts of the task's state that handlers use; the task owns them all.
struct HandlerState {
  const tarnwick::config::ProbeConfig& config;
  const momo::MomoStore& store;
  std::span<const std::uint8_t> public_key;
  SessionProtocol& session_protocol;
  scheduler::CommandSender& scheduler;
  tarnwick::nats_client::Client& client;
};

// A failed handler: the display text of its error, and whether the scheduler is gone, after
// which no job can be served and the whole probe shuts down.
struct HandlerFailure {
  std::string error;
  bool scheduler_gone = false;
};

// A job handler's failure; only a job handler that finds the scheduler gone stops the probe.
HandlerFailure job_failure(const Error& error);

// What a handler leaves to the task: nothing (served), its failure, or a job request taken.
using Handled = std::variant<std::monostate, HandlerFailure, TakenJob>;

using Handler = boost::asio::awaitable<Handled> (*)(HandlerState& state,
                                                    const qmk_logger::Span& span,
                                                    const tarnwick::nats_client::Message& message);

struct RequestKind {
  RequestGroup group;
  std::string (*subject)(const boost::uuids::uuid& probe_id);
  const char* span_target;
  const char* span_name;
  qmk_logger::Level failure_level;
  const char* failure_message;
  Handler handler;
};

// Every kind, the information requests first and then the job requests, each group in the order
// its set-up subscribes.
std::span<const RequestKind> request_kinds();

}  // namespace tarnwick::probe
