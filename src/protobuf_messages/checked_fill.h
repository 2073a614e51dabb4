#pragma once

#include <cstdint>

#include "next.pb.h"

namespace tarnwick::protobuf_messages::detail {

// Checks and fills a fresh job request in a single pass, for buffers in the plain form: only
// declared fields, each with its own wire type, key and lengths in their shortest form, valid
// UTF-8. True when the whole buffer was such and the target holds its value. False as soon as
// anything else appears (malformed or merely unusual): the target then holds a part of the
// buffer and must be replaced by a fresh one before the two-pass decode, which gives the error
// or the value. So this only ever accepts what the two-pass decode accepts, with the same result.
bool checked_fill_sensor_data(autogen::next::SensorDataMessage& fresh, const std::uint8_t* p,
                              const std::uint8_t* end);
bool checked_fill_create_job_request_v5(autogen::next::CreateJobRequestV5& fresh,
                                        const std::uint8_t* p, const std::uint8_t* end);

}  // namespace tarnwick::protobuf_messages::detail
