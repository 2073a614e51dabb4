#include "tarnwick/arbitrator.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include <google/protobuf/arena.h>

#include "qmk_logger/init.h"
#include "qmk_logger/log.h"

namespace tarnwick {
namespace {

using autogen::momo::MomoMessage;
using autogen::next::JobDataMessage;

// The current wall-clock time, written into the result's timestamp as whole milliseconds since
// 1970 (truncated), and returned at full precision for the time text.
std::chrono::system_clock::time_point stamp_current(std::int64_t& timestamp) {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  // At 1.2349 s after the epoch this gives 1 * 1000 + 234 = 1234. Because the seconds were
  // floored, the fraction is never negative, even before 1970: -0.5 s gives -1000 + 500 = -500.
  timestamp = static_cast<std::int64_t>(seconds.count()) * 1000 + nanos.count() / 1'000'000;
  return now;
}

// Module timestamps are milliseconds since 1970, like the probe's own stamps.
std::string result_time(std::int64_t& timestamp) {
  // Zero counts as no time given and is filled in silently, whereas a value without a valid date
  // goes through stamp_now and is logged.
  if (timestamp == 0) return protobuf_messages::rfc3339_text(stamp_current(timestamp));
  if (auto text = protobuf_messages::rfc3339_text_from_unix_millis(timestamp)) {
    return std::move(*text);
  }
  return protobuf_messages::rfc3339_text(stamp_now(timestamp));
}

void route_trace(std::string_view field, std::int32_t job_id, std::string_view kind) {
  QMK_TRACE(kArbitratorTarget, "", qmk_logger::field(field, job_id),
            qmk_logger::field("kind", kind));
}

constexpr const char* kChannelFull = "Failed publishing data: channel full";

// The log is flushed first because abort runs no destructors or exit handlers that could still do
// it. The message goes straight to the descriptor, past the stdio buffers, and a failed or short
// write is ignored since the process ends anyway.
[[noreturn]] void fatal(std::string_view message) {
  qmk_logger::flush(std::chrono::milliseconds(1000));
  const std::string line = std::string(message) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace

// Initialised at compile time, so no thread or static initialiser can find the slot before it is
// constructed.
constinit ArbitratorSlot ARBITRATOR;

std::string ArbitratorError::debug() const {
  if (kind == ArbitratorErrorKind::UnsupportedProtocol) {
    return "UnsupportedProtocol(" + std::to_string(protocol) + ")";
  }
  return "NoKind";
}

Arbitrator Arbitrator::create(publisher_queue::JobDataSender job_sender,
                              publisher_queue::FastlaneSender fastlane_sender,
                              std::string job_subject, std::string fastlane_subject) {
  qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kArbitratorTarget, "new",
                                   qmk_logger::field("protocol", kRoutedProtocol));
  auto entered = span.enter();
  return Arbitrator(std::move(job_sender), std::move(fastlane_sender), kRoutedProtocol,
                    std::move(job_subject), std::move(fastlane_subject));
}

Arbitrator Arbitrator::with_protocol(publisher_queue::JobDataSender job_sender,
                                     publisher_queue::FastlaneSender fastlane_sender,
                                     std::int32_t protocol) {
  qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kArbitratorTarget, "new",
                                   qmk_logger::field("protocol", protocol));
  auto entered = span.enter();
  return Arbitrator(std::move(job_sender), std::move(fastlane_sender), protocol);
}

std::expected<void, ArbitratorError> Arbitrator::arbitrate(MomoMessage message) const {
  return arbitrate_in_place(message);
}

std::expected<void, ArbitratorError> Arbitrator::arbitrate_in_place(MomoMessage& message) const {
  qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kArbitratorTarget, "arbitrate",
                                   qmk_logger::field("protocol", protocol_));
  auto entered = span.enter();
  if (protocol_ != kRoutedProtocol) {
    return std::unexpected(ArbitratorError{ArbitratorErrorKind::UnsupportedProtocol, protocol_});
  }

  // On the message's arena the kind's content moves into the wrapper by a swap; between the
  // heap and an arena it would be copied.
  google::protobuf::Arena* const arena = message.GetArena();
  std::optional<JobDataMessage> on_heap;
  JobDataMessage& data = arena != nullptr
                             ? *google::protobuf::Arena::CreateMessage<JobDataMessage>(arena)
                             : on_heap.emplace();
  switch (message.kind_case()) {
    case MomoMessage::kSensorResult: {
      auto& result = *message.mutable_sensor_result();
      const std::int32_t job_id = result.sensor_id();
      route_trace("sensor_id", job_id, "SensorResult");
      std::int64_t timestamp = result.timestamp();
      data.set_time(result_time(timestamp));
      result.set_timestamp(timestamp);
      *data.mutable_sensor_result() = std::move(result);
      send_packed(job_id, data, job_sender_, job_drops_.get());
      break;
    }
    case MomoMessage::kPersistentData: {
      const std::int32_t job_id = message.persistent_data().sensor_id();
      route_trace("sensor_id", job_id, "PersistentData");
      *data.mutable_persistent_data() = std::move(*message.mutable_persistent_data());
      send_packed(job_id, data, job_sender_, job_drops_.get());
      break;
    }
    case MomoMessage::kNewChannel: {
      const std::int32_t job_id = message.new_channel().sensor_id();
      route_trace("sensor_id", job_id, "NewChannel");
      *data.mutable_channel_definitions()->add_new_channels() =
          std::move(*message.mutable_new_channel());
      send_packed(job_id, data, job_sender_, job_drops_.get());
      break;
    }
    case MomoMessage::kMetaProgress: {
      // Meta-scans are filed under their job (sensor_id), not under the core's request.
      const std::int32_t job_id = message.meta_progress().sensor_id();
      route_trace("meta_id", job_id, "MetaProgress");
      *data.mutable_meta_progress() = std::move(*message.mutable_meta_progress());
      send_packed(job_id, data, fastlane_sender_, fastlane_drops_.get());
      break;
    }
    case MomoMessage::kMetaResult: {
      const std::int32_t job_id = message.meta_result().sensor_id();
      route_trace("meta_id", job_id, "MetaResult");
      *data.mutable_meta_result() = std::move(*message.mutable_meta_result());
      send_packed(job_id, data, fastlane_sender_, fastlane_drops_.get());
      break;
    }
    case MomoMessage::kCheckResult: {
      const std::int32_t job_id = message.check_result().check_id();
      route_trace("check_id", job_id, "CheckResult");
      *data.mutable_check_result() = std::move(*message.mutable_check_result());
      send_packed(job_id, data, fastlane_sender_, fastlane_drops_.get());
      break;
    }
    case MomoMessage::kLog:
      QMK_ERROR(kArbitratorTarget,
                "unexpected log " + protobuf_messages::debug_string(message.log()));
      break;
    case MomoMessage::kModuleInformation:
      QMK_ERROR(kArbitratorTarget, "Unexpected MIM");
      break;
    case MomoMessage::KIND_NOT_SET:
      return std::unexpected(ArbitratorError{ArbitratorErrorKind::NoKind});
  }
  return {};
}

void send_packed(std::int32_t job_id, const JobDataMessage& message,
                 publisher_queue::ElementQueue::Sender& sender, DropReport* drops) {
  qmk_logger::Span span = QMK_SPAN(qmk_logger::Level::Trace, kArbitratorTarget, "send_packed",
                                   qmk_logger::field("job_id", job_id));
  auto entered = span.enter();
  publisher_queue::PackedElement element{job_id, protobuf_messages::encode_to_vec(message)};
  auto sent = sender.try_send(std::move(element));
  if (sent) {
    if (drops == nullptr) return;
    if (const std::uint64_t rest = drops->full.end(); rest != 0) {
      QMK_ERROR(kArbitratorTarget, kChannelFull, qmk_logger::field("count", rest),
                qmk_logger::field("subject", drops->subject));
    }
    return;
  }
  if (sent.error().is_full()) {
    if (drops == nullptr) {
      QMK_ERROR(kArbitratorTarget, kChannelFull);
      return;
    }
    const runtime::RepeatSummary::Report report = drops->full.occur();
    if (report.first) {
      QMK_ERROR(kArbitratorTarget, kChannelFull, qmk_logger::field("job_id", job_id),
                qmk_logger::field("subject", drops->subject));
    } else if (report.summarised != 0) {
      QMK_ERROR(kArbitratorTarget, kChannelFull, qmk_logger::field("count", report.summarised),
                qmk_logger::field("subject", drops->subject));
    }
  } else {
    QMK_ERROR(kArbitratorTarget, "Failed publishing data: channel closed");
  }
}

std::chrono::system_clock::time_point stamp_now(std::int64_t& timestamp) {
  QMK_ERROR(kArbitratorTarget, "invalid timestamp " + std::to_string(timestamp) + ", overwrite");
  return stamp_current(timestamp);
}

void ArbitratorSlot::set(Arbitrator arbitrator) {
  // The arbitrator is complete on the heap before the exchange publishes it. The release half of
  // the exchange pairs with the acquire load in get, so a reader that sees the pointer also sees
  // initialised members.
  const Arbitrator* fresh = new Arbitrator(std::move(arbitrator));
  const Arbitrator* empty = nullptr;
  // Succeeds only while the slot is still null, so of several racing calls exactly one wins. A
  // loser frees its own copy and aborts, leaving the published one untouched.
  if (!value_.compare_exchange_strong(empty, fresh, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
    delete fresh;
    fatal("arbitrator already set");
  }
}

}  // namespace tarnwick
