#pragma once

#include <cstdint>

#include "next.pb.h"

namespace tarnwick::protobuf_messages::detail {

// Hand-written merges for the job requests, the hottest decode of the probe: protobuf's generic
// map-entry parser costs several times more than inserting the entries directly. Precondition:
// the bytes in [p, end) passed check_wire for the type, so nothing here can fail. The rules are
// those of the generated parser, which the fuzzer compares against.
void fill_sensor_data(autogen::next::SensorDataMessage& target, const std::uint8_t* p,
                      const std::uint8_t* end);
void fill_create_job_request_v5(autogen::next::CreateJobRequestV5& target, const std::uint8_t* p,
                                const std::uint8_t* end);

}  // namespace tarnwick::protobuf_messages::detail
