#include "probe/job_handlers.h"

#include <utility>

#include "probe/info.h"
#include "probe/job.h"
#include "probe/job_targets.h"
#include "probe/trace_context.h"
#include "qmk_logger/log.h"

namespace tarnwick::probe {

namespace {

using scheduler::SchedulerCommand;
using Reply = std::string (*)(const Error*);

// Queues the command, waiting while the queue is full. False when the scheduler is gone; the
// command is dropped then.
boost::asio::awaitable<bool> queue(scheduler::CommandSender& scheduler, SchedulerCommand command) {
  // Tries without suspending first. A full queue hands the command back inside the error, so it
  // can be moved out and sent again with waiting. A closed queue is told apart before that, as
  // waiting could not help.
  auto sent = scheduler.try_send(std::move(command));
  if (sent) co_return true;
  if (sent.error().is_closed()) co_return false;
  SchedulerCommand waiting = std::move(sent.error().item);
  auto waited = co_await scheduler.send(std::move(waiting));
  co_return waited.has_value();
}

JobOutcome publish(const qmk_logger::Span& span, tarnwick::nats_client::Client& client,
                   const tarnwick::nats_client::Message& message,
                   const tarnwick::nats_client::Headers& headers, const std::string& reply) {
  auto published =
      qmk_logger::in_span(span, [&] { return client.respond(message, headers, reply); });
  if (!published) return std::unexpected(Error::reply_publication(published.error().display()));
  return {};
}

// The steps after the command was built (or refused): an error is answered (and logged when
// `log_errors`), a command is queued and then answered with success.
boost::asio::awaitable<JobOutcome> answer(const qmk_logger::Span& span,
                                          const tarnwick::nats_client::Message& message,
                                          const tarnwick::nats_client::Headers& headers,
                                          std::expected<SchedulerCommand, Error> built, Reply reply,
                                          bool log_errors, scheduler::CommandSender& scheduler,
                                          tarnwick::nats_client::Client& client) {
  std::string bytes;
  if (!built) {
    qmk_logger::in_span(span, [&] {
      if (log_errors) QMK_ERROR(kJobTarget, "", qmk_logger::error("error", built.error()));
    });
    bytes = reply(&built.error());
  } else {
    SchedulerCommand command = std::move(*built);
    const bool queued = co_await queue(scheduler, std::move(command));
    if (!queued) co_return std::unexpected(Error::scheduler_shut_down());
    bytes = reply(nullptr);
  }
  co_return publish(span, client, message, headers, bytes);
}

// Delete, trigger and clear differ only in their first line, their command, their reply and
// whether a request error is logged.
using Decode = std::expected<SchedulerCommand, Error> (*)(const tarnwick::nats_client::Message&);

std::expected<SchedulerCommand, Error> delete_of(const tarnwick::nats_client::Message& m) {
  return decode_delete(m.subject, m.payload);
}
std::expected<SchedulerCommand, Error> trigger_of(const tarnwick::nats_client::Message& m) {
  return decode_trigger(m.subject, m.payload);
}
std::expected<SchedulerCommand, Error> clear_of(const tarnwick::nats_client::Message& m) {
  return decode_delete_all(m.payload);
}

std::expected<TakenJob, Error> take_simple(const qmk_logger::Span& span,
                                           const tarnwick::nats_client::Message& message,
                                           const char* first_line, Decode decode, Reply reply,
                                           bool log_errors) {
  TakenJob taken;
  taken.headers = propagate_trace_context(span, message);
  taken.reply = reply;
  taken.log_errors = log_errors;
  TakenJob::Built built = qmk_logger::in_span(span, [&]() -> TakenJob::Built {
    QMK_TRACE(kJobTarget, first_line, qmk_logger::display("request", debug_request(message)));
    if (message.reply.empty()) {
      return std::unexpected(Error::missing_reply_subject(message.subject));
    }
    return decode(message);
  });
  if (!built && built.error().kind == ErrorKind::MissingReplySubject) {
    return std::unexpected(std::move(built.error()));
  }
  taken.work = std::move(built);
  return taken;
}

boost::asio::awaitable<JobOutcome> serve(const qmk_logger::Span& span,
                                         const tarnwick::nats_client::Message& message,
                                         std::expected<TakenJob, Error> taken,
                                         const qmk_crypto::PrivateKey* key,
                                         scheduler::CommandSender& scheduler,
                                         tarnwick::nats_client::Client& client) {
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (auto* prepared = std::get_if<PreparedCreate>(&taken->work)) {
    TakenJob::Built built = finish_job(span, std::move(*prepared), *key);
    taken->work = std::move(built);
  }
  TakenJob ready = std::move(*taken);
  co_return co_await apply_job(span, message, std::move(ready), scheduler, client);
}

}  // namespace

std::expected<TakenJob, Error> take_create(const qmk_logger::Span& span,
                                           const tarnwick::nats_client::Message& message,
                                           std::optional<std::uint32_t> protocol) {
  TakenJob taken;
  taken.headers = propagate_trace_context(span, message);
  taken.reply = &create_job_response;
  taken.log_errors = true;
  if (!protocol) return std::unexpected(Error::no_protocol());
  if (message.reply.empty()) return std::unexpected(Error::missing_reply_subject(message.subject));
  auto prepared = qmk_logger::in_span(span, [&] {
    return *protocol < kCompactCreateProtocol
               ? prepare_create_job(message.subject, message.payload)
               : prepare_create_job_v5(message.subject, message.payload);
  });
  if (prepared) {
    taken.work = std::move(*prepared);
  } else {
    taken.work = TakenJob::Built(std::unexpect, std::move(prepared.error()));
  }
  return taken;
}

std::expected<TakenJob, Error> take_delete(const qmk_logger::Span& span,
                                           const tarnwick::nats_client::Message& message) {
  return take_simple(span, message, "Trying to destroy", &delete_of, &delete_job_response, false);
}

std::expected<TakenJob, Error> take_trigger(const qmk_logger::Span& span,
                                            const tarnwick::nats_client::Message& message) {
  return take_simple(span, message, "Trying to trigger", &trigger_of, &trigger_job_response, true);
}

std::expected<TakenJob, Error> take_clear(const qmk_logger::Span& span,
                                          const tarnwick::nats_client::Message& message) {
  return take_simple(span, message, "Trying to delete all jobs", &clear_of, &delete_job_response,
                     true);
}

TakenJob::Built finish_job(const qmk_logger::Span& span, PreparedCreate prepared,
                           const qmk_crypto::PrivateKey& key) {
  return qmk_logger::in_span(span, [&] { return finish_create_job(std::move(prepared), key); });
}

boost::asio::awaitable<JobOutcome> apply_job(const qmk_logger::Span& span,
                                             const tarnwick::nats_client::Message& message,
                                             TakenJob taken, scheduler::CommandSender& scheduler,
                                             tarnwick::nats_client::Client& client) {
  TakenJob::Built built = std::move(std::get<TakenJob::Built>(taken.work));
  co_return co_await answer(span, message, taken.headers, std::move(built), taken.reply,
                            taken.log_errors, scheduler, client);
}

boost::asio::awaitable<JobOutcome> on_create_job_request(
    const qmk_logger::Span& span, const tarnwick::nats_client::Message& message,
    const qmk_crypto::PrivateKey& key, std::optional<std::uint32_t> protocol,
    scheduler::CommandSender& scheduler, tarnwick::nats_client::Client& client) {
  std::expected<TakenJob, Error> taken = take_create(span, message, protocol);
  co_return co_await serve(span, message, std::move(taken), &key, scheduler, client);
}

boost::asio::awaitable<JobOutcome> on_delete_job_request(
    const qmk_logger::Span& span, const tarnwick::nats_client::Message& message,
    scheduler::CommandSender& scheduler, tarnwick::nats_client::Client& client) {
  std::expected<TakenJob, Error> taken = take_delete(span, message);
  co_return co_await serve(span, message, std::move(taken), nullptr, scheduler, client);
}

boost::asio::awaitable<JobOutcome> on_trigger(const qmk_logger::Span& span,
                                              const tarnwick::nats_client::Message& message,
                                              scheduler::CommandSender& scheduler,
                                              tarnwick::nats_client::Client& client) {
  std::expected<TakenJob, Error> taken = take_trigger(span, message);
  co_return co_await serve(span, message, std::move(taken), nullptr, scheduler, client);
}

boost::asio::awaitable<JobOutcome> on_clear_request(const qmk_logger::Span& span,
                                                    const tarnwick::nats_client::Message& message,
                                                    scheduler::CommandSender& scheduler,
                                                    tarnwick::nats_client::Client& client) {
  std::expected<TakenJob, Error> taken = take_clear(span, message);
  co_return co_await serve(span, message, std::move(taken), nullptr, scheduler, client);
}

}  // namespace tarnwick::probe
