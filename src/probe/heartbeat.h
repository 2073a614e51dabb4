#pragma once

// The probe's sign of life: at a fixed interval, while connected, the same small message on the
// heartbeat subject. Its UUID is new at every start of the process (not the probe ID), and it
// names the range of session protocols the probe speaks.

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "nats_client/client.h"
#include "runtime/clock.h"
#include "runtime/doorbell.h"
#include "runtime/timers.h"

namespace tarnwick::probe {

inline constexpr std::uint32_t HEARTBEAT_PROTOCOL_MIN = 3;
inline constexpr std::uint32_t HEARTBEAT_PROTOCOL_MAX = 5;

// The encoded HeartbeatMessage: the instance UUID in hyphenated lower case and the protocol range.
std::string encode_heartbeat_payload(const boost::uuids::uuid& instance_id);

// The heartbeat as the probe task holds it: a select source that is ready when a tick is due,
// and `beat` to serve that tick. The first tick is due at once; ticks missed while the task was
// busy are skipped, not caught up.
class Heartbeat {
 public:
  Heartbeat(std::chrono::seconds interval, const boost::uuids::uuid& probe_id,
            const boost::uuids::uuid& instance_id, tarnwick::nats_client::Client client,
            runtime::Clock& clock = runtime::real_clock());

  // Select source.
  bool ready() const { return interval_.ready(); }
  std::optional<runtime::SteadyTime> deadline() const { return interval_.deadline(); }
  void attach(const runtime::DoorbellPtr& bell) { interval_.attach(bell); }

  // Serves the due tick: publishes with the current trace context while connected, and only
  // logs otherwise. A failed publication is logged; the next tick tries again.
  void beat();

  // Waits for the next tick and serves it.
  boost::asio::awaitable<void> next();

  const std::string& subject() const { return subject_; }
  const std::string& payload() const { return payload_; }

 private:
  void publish();

  runtime::Interval interval_;
  std::string subject_;
  std::string payload_;
  tarnwick::nats_client::Client client_;
};

// The heartbeat on its own: beats every `interval` and never returns.
boost::asio::awaitable<void> run_heartbeat(std::chrono::seconds interval,
                                           boost::uuids::uuid probe_id,
                                           boost::uuids::uuid instance_id,
                                           tarnwick::nats_client::Client client,
                                           runtime::Clock& clock = runtime::real_clock());

}  // namespace tarnwick::probe
