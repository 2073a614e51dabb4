/*
 * Runs the shared field readers over bytes that already passed check_wire, with a sink that writes
 * straight into the target. Map entries already in the target stay unless the bytes carry the same
 * key.
 */
#include "protobuf_messages/fast_fill.h"

#include "protobuf_messages/message_sinks.h"
#include "protobuf_messages/wire_fields.h"
#include "protobuf_messages/wire_read.h"

namespace tarnwick::protobuf_messages::detail {

void fill_sensor_data(autogen::next::SensorDataMessage& target, const std::uint8_t* p,
                      const std::uint8_t* end) {
  SensorDataMessageSink sink(target);
  checked_sensor_data_fields(CheckedReader(p, end), sink);
}

void fill_create_job_request_v5(autogen::next::CreateJobRequestV5& target, const std::uint8_t* p,
                                const std::uint8_t* end) {
  JobRequestMessageSink sink(target);
  checked_request_fields(CheckedReader(p, end), sink);
}

}  // namespace tarnwick::protobuf_messages::detail
