#include "momo_source/error_result.h"

#include "momo_source/targets.h"
#include "protobuf_messages/next.h"
#include "qmk_logger/log.h"
#include "runtime/repeat_summary.h"

namespace tarnwick::momo_source {

tarnwick::publisher_queue::PackedElement error_result(const instance::FailureKind& kind,
                                                      std::int32_t job_number) {
  autogen::next::JobDataMessage message;
  autogen::momo::SensorResultMessage* result = message.mutable_sensor_result();
  result->set_response(2);
  result->set_sensor_id(job_number);
  result->set_message(kind.display());
  result->set_error_code(kind.error_code());
  result->set_timestamp(0);
  result->set_change_notification(false);
  return tarnwick::publisher_queue::PackedElement{job_number,
                                                  protobuf_messages::encode_to_vec(message)};
}

void emit_error(const instance::FailureKind& kind, std::int32_t job_number,
                tarnwick::publisher_queue::JobDataSender& sender) {
  // One job-data queue per process: a run of drops on it is logged as its first line, then as
  // summaries with the count at most once a second and when the queue takes a result again.
  static runtime::RepeatSummary drops;
  constexpr const char* kDropped = "Failed to send error message - channel full";
  if (auto sent = sender.try_send(error_result(kind, job_number)); !sent) {
    // Full or closed: the same words either way; nothing is retried.
    const runtime::RepeatSummary::Report report = drops.occur();
    if (report.first) {
      QMK_WARN(kEffectTarget, kDropped, qmk_logger::field("job_id", job_number));
    } else if (report.summarised != 0) {
      QMK_WARN(kEffectTarget, kDropped, qmk_logger::field("count", report.summarised));
    }
    return;
  }
  if (const std::uint64_t rest = drops.end(); rest != 0) {
    QMK_WARN(kEffectTarget, kDropped, qmk_logger::field("count", rest));
  }
}

}  // namespace tarnwick::momo_source
