#include "probe/heartbeat.h"

#include <boost/uuid/uuid_io.hpp>
#include <utility>

#include "probe/subject.h"
#include "probe/trace_context.h"
#include "protobuf_messages/next.h"
#include "qmk_logger/log.h"

namespace tarnwick::probe {
namespace {

constexpr std::string_view kTarget = "probe::heartbeat";

}  // namespace

std::string encode_heartbeat_payload(const boost::uuids::uuid& instance_id) {
  autogen::next::HeartbeatMessage message;
  message.set_probe_id(boost::uuids::to_string(instance_id));
  message.set_min_session_protocol_version(HEARTBEAT_PROTOCOL_MIN);
  message.set_max_session_protocol_version(HEARTBEAT_PROTOCOL_MAX);
  const std::vector<std::uint8_t> bytes = protobuf_messages::encode_to_vec(message);
  return std::string(bytes.begin(), bytes.end());
}

Heartbeat::Heartbeat(std::chrono::seconds interval, const boost::uuids::uuid& probe_id,
                     const boost::uuids::uuid& instance_id, tarnwick::nats_client::Client client,
                     runtime::Clock& clock)
    : interval_(clock, interval),
      subject_(subject_heartbeat(probe_id)),
      payload_(encode_heartbeat_payload(instance_id)),
      client_(std::move(client)) {}

void Heartbeat::beat() {
  // The tick is used up before the connection is checked, so a skipped or failed beat waits for
  // the next tick.
  interval_.consume();
  publish();
}

boost::asio::awaitable<void> Heartbeat::next() {
  co_await interval_.tick();
  publish();
}

void Heartbeat::publish() {
  QMK_TRACE(kTarget, "heartbeat publication");
  if (!client_.is_connected()) {
    QMK_TRACE(kTarget, "Skipping heartbeat publication");
    return;
  }
  const tarnwick::nats_client::Headers headers = inject_trace_context();
  if (auto published = client_.publish(subject_, headers, payload_); !published) {
    QMK_ERROR(kTarget, "Publish heartbeat to NATS failed",
              qmk_logger::error("error", published.error()));
  }
}

boost::asio::awaitable<void> run_heartbeat(std::chrono::seconds interval,
                                           boost::uuids::uuid probe_id,
                                           boost::uuids::uuid instance_id,
                                           tarnwick::nats_client::Client client,
                                           runtime::Clock& clock) {
  Heartbeat heartbeat(interval, probe_id, instance_id, std::move(client), clock);
  for (;;) co_await heartbeat.next();
}

}  // namespace tarnwick::probe
