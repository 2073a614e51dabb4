#pragma once

// The probe task: the one actor on the server side. It owns the request subscriptions, drives
// the heartbeat and serves every request of the core strictly one at a time, in the order its
// select picks them. It is the only sender on the scheduler's queue; while a handler waits for
// room there, nothing else of the task runs (the probe's back-pressure towards the core).

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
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
#include "probe/subscription.h"
#include "qmk_crypto/crypto.h"
#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/select.h"
#include "scheduler/scheduler.h"

namespace probe {

// The select's branches: 0 the shutdown token, 1 the heartbeat, 2 to 8 the subscriptions.
enum class Branch : std::size_t {
  Stop = 0,
  Heartbeat = 1,
  Info = 2,
  Modules = 3,
  ModuleInformation = 4,
  CreateJob = 5,
  DeleteJob = 6,
  TriggerJob = 7,
  ClearJobs = 8,
};

// What the start-up hands the task.
struct ProbeParts {
  tarnwick::config::ProbeConfig config;
  qmk_crypto::PrivateKey key;
  std::shared_ptr<const momo::MomoStore> store;
  tarnwick::nats::Client client;
  scheduler::CommandSender scheduler;
  subscription::InfoSubscriptions info_subscriptions;
  subscription::JobSubscriptions job_subscriptions;
  runtime::CancellationToken shutdown;
  // Made anew at every start; the heartbeat carries it.
  boost::uuids::uuid instance_id;
  // The heartbeat's time source (tests pass a manual clock); must outlive the task.
  runtime::Clock* clock = &runtime::real_clock();
};

class Probe {
 public:
  // One pass of the select: stop, or a request and the branch that brought it.
  struct Request {
    Branch branch;
    tarnwick::nats::Message message;
  };
  using Selected = std::optional<Request>;

  explicit Probe(ProbeParts parts);
  Probe(Probe&&) = delete;
  Probe& operator=(Probe&&) = delete;

  // The task: exports the public key, builds the heartbeat, then serves until the shutdown
  // token is cancelled. It has no error exit.
  static boost::asio::awaitable<void> run(ProbeParts parts);

  // One pass of the nine-branch select; ended subscriptions are skipped for the pass. The
  // heartbeat is served inside the pass and never ends it.
  boost::asio::awaitable<Selected> run_select();

  // Runs the branch's handler inside its span and logs its failure.
  boost::asio::awaitable<void> handle(Request request);

  const info::SessionProtocol& session_protocol() const { return session_protocol_; }

 private:
  tarnwick::nats::Subscription& subscription_of(Branch branch);

  ProbeParts parts_;
  heartbeat::Heartbeat heartbeat_;
  std::vector<std::uint8_t> public_key_;
  info::SessionProtocol session_protocol_;
  runtime::Select select_;
};

}  // namespace probe
