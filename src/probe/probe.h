#pragma once

// The probe task: the one actor on the server side. It owns the request subscriptions, drives
// the heartbeat and serves the requests of the core in the order its select picks them. It is the
// only sender on the scheduler's queue; while a handler waits for room there, nothing else of the
// task runs (the probe's back-pressure towards the core).
//
// One step is not taken on the task: decrypting the passwords of a create, an RSA private-key
// operation per distinct value, which a request the size limits allow can repeat thousands of
// times. Such a create is decrypted on the decryption threads (one per core, first handed in,
// first taken) while the task goes on selecting, so the heartbeat keeps its interval and
// information requests are answered meanwhile, and creates that arrive together are decrypted
// on all cores. Job requests are still applied (queued on the scheduler and answered) strictly
// in the order the task took them: a job request taken while an earlier one is being decrypted
// waits behind it. At most `pending_limit` job requests wait so; beyond that the job
// subscriptions are not read, and requests stay queued there as before.

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.h"
#include "momo/momo_store.h"
#include "nats_client/client.h"
#include "nats_client/message.h"
#include "probe/heartbeat.h"
#include "probe/info.h"
#include "probe/job_handlers.h"
#include "probe/request_kind.h"
#include "probe/subscription.h"
#include "qmk_crypto/crypto.h"
#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "scheduler/scheduler.h"

namespace tarnwick::probe {

// What the start-up hands the task.
struct ProbeParts {
  tarnwick::config::ProbeConfig config;
  qmk_crypto::PrivateKey key;
  std::shared_ptr<const momo::MomoStore> store;
  tarnwick::nats_client::Client client;
  scheduler::CommandSender scheduler;
  Subscriptions info_subscriptions;
  Subscriptions job_subscriptions;
  runtime::CancellationToken shutdown;
  // Made anew at every start; the heartbeat carries it.
  boost::uuids::uuid instance_id;
  // The heartbeat's time source (tests pass a manual clock); must outlive the task.
  runtime::Clock* clock = &runtime::real_clock();
};

class Probe {
 public:
  // The select's branches: the shutdown token, the heartbeat, one per subscription in the order
  // of the table, and last, the first job request waiting to be applied has become ready.
  // One pass of the select: stop, or a request and the row of its subscription; no row and no
  // message when waiting job requests have become ready to be applied.
  struct Request {
    const RequestKind* kind;
    tarnwick::nats_client::Message message;
  };
  using Selected = std::optional<Request>;

  explicit Probe(ProbeParts parts);
  Probe(Probe&&) = delete;
  Probe& operator=(Probe&&) = delete;

  // The task: exports the public key, builds the heartbeat, then serves until the shutdown
  // token is cancelled. It has no error exit.
  static boost::asio::awaitable<void> run(ProbeParts parts);

  // One pass of the select; ended subscriptions are skipped for the pass, and the job
  // subscriptions while `pending_limit` job requests wait. The heartbeat is served inside the pass
  // and never ends it.
  boost::asio::awaitable<Selected> run_select();

  // Runs the row's handler inside its span and logs its failure; a job request that must wait
  // (it is decrypted, or an earlier one is) is kept, and a request without a row applies those
  // that are ready.
  boost::asio::awaitable<void> handle(Request request);

  // Applies every waiting job request in order, waiting for their decryptions (the task's end).
  boost::asio::awaitable<void> drain();

  std::size_t pending() const { return pending_.size(); }

  const SessionProtocol& session_protocol() const { return session_protocol_; }

 private:
  // A job request taken but not yet applied.
  struct Pending {
    const RequestKind* kind;
    tarnwick::nats_client::Message message;
    qmk_logger::Span span;
    TakenJob taken;
    std::optional<runtime::TaskHandle<TakenJob::Built>> decrypting;

    bool ready() const { return !decrypting || decrypting->is_finished(); }
  };

  // Keeps a taken job request behind the earlier ones; true when it can be applied at once.
  bool handle_job(Request request, const qmk_logger::Span& span, TakenJob taken);
  boost::asio::awaitable<void> apply_first();
  void report(const RequestKind& kind, const JobOutcome& outcome);
  void report(const RequestKind& kind, const HandlerFailure& failure);

  ProbeParts parts_;
  Heartbeat heartbeat_;
  std::vector<std::uint8_t> public_key_;
  SessionProtocol session_protocol_;
  HandlerState handler_state_;
  std::vector<RequestSubscription> subscriptions_;
  std::size_t applicable_branch_ = 0;
  std::deque<Pending> pending_;
  std::size_t pending_limit_;
  runtime::Select select_;
  // A request was handled since the connection's buffer was last written out.
  bool replies_buffered_ = false;
};

}  // namespace tarnwick::probe
