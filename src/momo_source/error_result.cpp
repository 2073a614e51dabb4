/*
 * Packs a failure's text and code into an encoded sensor result and offers it once to the job data
 * queue.
 */
#include "momo_source/error_result.h"

#include "momo_source/targets.h"
#include "protobuf_messages/next.h"
#include "qmk_logger/log.h"

namespace momo_source {

publisher::PackedElement error_result(const instance::FailureKind& kind, std::int32_t job_number) {
  autogen::next::JobDataMessage message;
  autogen::momo::SensorResultMessage* result = message.mutable_sensor_result();
  result->set_response(2);
  result->set_sensor_id(job_number);
  result->set_message(kind.display());
  result->set_error_code(kind.error_code());
  result->set_timestamp(0);
  result->set_change_notification(false);
  // The job number is used twice, as the sensor id inside the encoded message and as the element's
  // own number beside the bytes, so the two must stay equal.
  return publisher::PackedElement{job_number, protobuf_messages::encode_to_vec(message)};
}

void emit_error(const instance::FailureKind& kind, std::int32_t job_number,
                publisher::JobDataSender& sender) {
  if (auto sent = sender.try_send(error_result(kind, job_number)); !sent) {
    // Full or closed: the same words either way; nothing is retried.
    QMK_WARN(targets::kEffect, "Failed to send error message - channel full");
  }
}

}  // namespace momo_source
