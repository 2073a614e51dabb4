#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "nats_client/event.h"
#include "publisher/backend.h"
#include "publisher/config.h"
#include "publisher/drain.h"
#include "publisher/metrics.h"
#include "publisher_queue/packed_element.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace tarnwick::publisher {

// The publisher takes its elements from the job-data or fastlane queue.
using tarnwick::publisher_queue::JobDataReceiver;
using tarnwick::publisher_queue::PackedElement;

inline constexpr const char* kTarget = "publisher::byte_publisher";

// The pause after a refused publication when `retry_publication_delay` is 0.
inline constexpr std::chrono::seconds kMinimumRefusalPause{1};
// How often a waiting publisher brings its metrics up to date with the queue.
inline constexpr std::chrono::seconds kMetricsRefresh{1};
// Repeated identical warnings are summarised at most this often.
inline constexpr std::chrono::seconds kWarningSummaryPeriod{1};

enum class PublisherErrorKind { SenderGone };

// Why the task ended without finishing its work: a broken invariant of what it was given, which
// the probe treats as the failure of the task.
struct PublisherError {
  PublisherErrorKind kind = PublisherErrorKind::SenderGone;

  // "Sender is not alive anymore"
  std::string display() const;

  friend bool operator==(const PublisherError&, const PublisherError&) = default;
};

// Batches the elements of one queue into PackedMessages and publishes them on one subject
// through a back end, retrying a failed batch until it goes out. Two run in the probe: job data
// (stream back end) and fastlane (plain back end).
class PackedBytesPublisher {
 public:
  // A publisher with all-zero metrics. Retry pauses are measured on `clock` (tests pass a
  // manual one); it must outlive the publisher's task.
  PackedBytesPublisher(std::string subject, ::tarnwick::publisher::Config config,
                       runtime::Clock& clock = runtime::real_clock());

  PackedBytesPublisher(PackedBytesPublisher&&) noexcept = default;
  PackedBytesPublisher& operator=(PackedBytesPublisher&&) noexcept = default;

  // A new receiver of the metrics channel, starting at the current value.
  runtime::WatchReceiver<PublisherMetrics> subscribe_metrics() const {
    return metrics_tx_.subscribe();
  }

  const std::string& subject() const { return subject_; }
  const ::tarnwick::publisher::Config& config() const { return config_; }
  const PublisherMetrics& metrics() const { return metrics_; }

  // The task. Waits for the first established connection, then publishes batches from `queue`
  // until it is closed and drained, or until `drain` asks it to end (see "publisher/drain.h").
  // A failed batch is tried again after `retry_publication_delay`, or as soon as the connection
  // is established again if that comes first; with a delay of 0 a disconnected publisher waits
  // for the connection and a refused batch waits `kMinimumRefusalPause`, so that no retry
  // spins. Every batch carries an id of its own, kept across its retries; a batch still awaiting
  // its acknowledgement when the connection is established anew is sent again at once, under
  // the same id, and the late result of the first attempt is ignored. While it waits, the
  // metrics follow the queue at least every `kMetricsRefresh`. An event channel that closes
  // before any connection was established is a broken invariant of the connection: the task
  // then logs "Sender is not alive anymore" and ends with `PublisherErrorKind::SenderGone`,
  // publishing nothing.
  static boost::asio::awaitable<std::expected<void, PublisherError>> run(
      PackedBytesPublisher self, JobDataReceiver queue,
      std::unique_ptr<::tarnwick::publisher::PublishBackend> backend,
      tarnwick::nats_client::NatsEventReceiver events, ::tarnwick::publisher::Drain drain = {});

  // "PackedBytesPublisher { subject: \"...\", config: Config { ... }, metrics: Metrics { ... } }"
  std::string debug() const;

 private:
  // Stores the counters with `channel_load` = `queue_len`, waking readers only on a change.
  void publish_metrics(std::uint64_t queue_len);

  std::string subject_;
  ::tarnwick::publisher::Config config_;
  runtime::WatchSender<PublisherMetrics> metrics_tx_;
  PublisherMetrics metrics_;
  runtime::Clock* clock_;
};

}  // namespace tarnwick::publisher
