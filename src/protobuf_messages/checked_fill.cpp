#include "protobuf_messages/checked_fill.h"

#include "protobuf_messages/message_sinks.h"
#include "protobuf_messages/wire_fields.h"
#include "protobuf_messages/wire_read.h"

namespace tarnwick::protobuf_messages::detail {

bool checked_fill_sensor_data(autogen::next::SensorDataMessage& fresh, const std::uint8_t* p,
                              const std::uint8_t* end) {
  SensorDataMessageSink sink(fresh);
  // The length comes from the pointer pair, so both must belong to one buffer, with end not before
  // p.
  return plain_sensor_data_fields(
      {reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)}, sink);
}

bool checked_fill_create_job_request_v5(autogen::next::CreateJobRequestV5& fresh,
                                        const std::uint8_t* p, const std::uint8_t* end) {
  JobRequestMessageSink sink(fresh);
  return plain_request_fields(PlainCursor(p, end), sink);
}

}  // namespace tarnwick::protobuf_messages::detail
