#include "publisher/byte_publisher.h"

#include <fmt/format.h>
#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "publisher/pack.h"
#include "qmk_logger/log.h"

namespace publisher::byte_publisher {

namespace {

using qmk_logger::field;
using tarnwick::nats::ConnectionEvent;
using tarnwick::nats::EventKind;

// The buffer grows to `maximum_messages_per_pack` as elements come; a huge setting must not
// reserve its memory up front.
constexpr std::size_t kInitialBufferRoom = 4096;

// The server's limit as the publisher last learnt it. It is read when the first connection is
// there, and again whenever the connection reported something since and is up, because a
// reconnection may reach a server with a smaller limit, and batches sized for the old one would
// then be refused for good.
class MaximumPayload {
 public:
  void read(::publisher::publisher::PublishBackend& backend) {
    const std::uint64_t value = backend.maximum_payload();
    // No limit announced (yet): keep the last one, or stay unknown.
    if (value == 0 || value == value_) return;
    value_ = value;
    QMK_INFO(kTarget, "received maximum payload size", field("value", value_));
  }

  boost::asio::awaitable<void> refresh(::publisher::publisher::PublishBackend& backend,
                                       tarnwick::nats::NatsEventReceiver& events) {
    if (!events.has_changed() && known()) co_return;
    (void)events.borrow_and_update();
    const bool connected = co_await backend.is_connected();
    if (connected) read(backend);
  }

  // Without a known limit every element would look oversized and be dropped.
  bool known() const { return value_ != 0; }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0;
};

}  // namespace

PackedBytesPublisher::PackedBytesPublisher(std::string subject, ::publisher::Config config,
                                           runtime::Clock& clock)
    : subject_(std::move(subject)),
      config_(config),
      metrics_tx_(runtime::make_watch(metrics::Metrics{}).first),
      clock_(&clock) {}

void PackedBytesPublisher::publish_metrics(std::uint64_t queue_len) {
  metrics_.channel_load = queue_len;
  const metrics::Metrics fresh = metrics_;
  metrics_tx_.send_if_modified([&](metrics::Metrics& stored) {
    if (stored == fresh) return false;
    stored = fresh;
    return true;
  });
}

boost::asio::awaitable<void> PackedBytesPublisher::run(
    PackedBytesPublisher self, JobDataReceiver queue,
    std::unique_ptr<::publisher::publisher::PublishBackend> backend,
    tarnwick::nats::NatsEventReceiver events) {
  QMK_INFO(kTarget, "Starting packed publisher",
           qmk_logger::display("config", tarnwick::config::debug(self.config_)));

  // The channel keeps only the latest event: a slow consumer or a server error reported right
  // after the connection came up replaces "connected" before this task looks, and waiting for
  // the next "connected" would hold every result until some later reconnection. So each event
  // seen is also checked against the connection itself.
  for (;;) {
    bool connected_event = false;
    {
      auto current = events.borrow_and_update();
      connected_event = current->kind == EventKind::Connected;
    }
    if (connected_event) break;
    const bool connected = co_await backend->is_connected();
    if (connected) break;
    const bool more = co_await events.changed();
    if (!more) {
      // The connection owns the event channel for the whole process: losing it is a bug, and
      // the task fails so that the probe shuts down.
      QMK_ERROR(kTarget, "Sender is not alive anymore");
      throw std::logic_error("Sender is not alive anymore");
    }
  }

  MaximumPayload max_payload;
  max_payload.read(*backend);

  const std::size_t per_pack = static_cast<std::size_t>(
      std::min<std::uint64_t>(self.config_.maximum_messages_per_pack, SIZE_MAX));
  const auto retry_delay = self.config_.retry_publication_delay;
  std::vector<PackedElement> buffer;
  buffer.reserve(std::min(per_pack, kInitialBufferRoom));

  for (;;) {
    if (buffer.empty()) {
      QMK_DEBUG(kTarget, "buffer empty, awaiting new elements");
      const std::size_t received = co_await queue.recv_many(buffer, per_pack);
      QMK_DEBUG(kTarget, "", field("received_element_count", received));
      if (received == 0) break;
    } else {
      QMK_TRACE(kTarget, "Sending another batch");
    }

    co_await max_payload.refresh(*backend, events);
    if (!max_payload.known()) {
      QMK_WARN(kTarget, "NATS disconnected, delaying publish");
      co_await self.clock_->sleep_for(retry_delay);
      self.publish_metrics(queue.size());
      continue;
    }
    const std::size_t header_len = backend->header_len();
    const BatchPlan plan = plan_batch(buffer, max_payload.value(), header_len);
    if (plan.count == 0) {
      buffer.erase(buffer.begin());
      QMK_ERROR(kTarget, "oversized message");
      continue;
    }

    std::vector<std::uint8_t> encoded =
        encode_batch(std::span<const PackedElement>(buffer.data(), plan.count));
    const std::uint64_t encoded_len = encoded.size();
    QMK_DEBUG(kTarget, "Attempting to publish packed bytes");
    QMK_TRACE(kTarget, "", field("pending_packed_elements", queue.size()));

    const bool connected = co_await backend->is_connected();
    if (!connected) {
      QMK_WARN(kTarget, "NATS disconnected, delaying publish");
      co_await self.clock_->sleep_for(retry_delay);
      self.publish_metrics(queue.size());
      continue;
    }

    std::string subject = self.subject_;
    const std::expected<void, ::publisher::publisher::PublishError> published =
        co_await backend->publish(std::move(subject), std::move(encoded));
    if (!published) {
      QMK_WARN(kTarget, "Publication failed",
               qmk_logger::display("error", published.error().debug()));
      co_await self.clock_->sleep_for(retry_delay);
      self.publish_metrics(queue.size());
      continue;
    }

    QMK_TRACE(kTarget, "Publication succeeded");
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(plan.count));
    self.metrics_.transmitted_messages += plan.count;
    self.metrics_.transmitted_packages += 1;
    self.metrics_.transmitted_bytes += encoded_len;
    self.publish_metrics(queue.size());
  }

  QMK_WARN(kTarget, "Packed publisher channel closed");
  QMK_INFO(kTarget, "Stopping packed publisher", field("subject", self.subject_));
}

std::string PackedBytesPublisher::debug() const {
  return fmt::format("PackedBytesPublisher {{ subject: \"{}\", config: {}, metrics: {} }}",
                     subject_, tarnwick::config::debug(config_), metrics::debug(metrics_));
}

}  // namespace publisher::byte_publisher
