#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::protobuf_messages {

// RFC 3339 text of a UTC instant, as field 1 of JobDataMessage carries it:
// 2023-11-14T22:13:20+00:00, with a fraction only when it is not zero (three digits for whole
// milliseconds, six for whole microseconds, else nine) and always the offset +00:00. A year
// outside 0..9999 is written with its sign and at least five digits. `nanoseconds` is below 1e9.
std::string rfc3339_text(std::int64_t unix_seconds, std::uint32_t nanoseconds);

// The same for a clock reading, at the clock's full precision.
std::string rfc3339_text(std::chrono::system_clock::time_point time);

// Milliseconds since 1970-01-01 UTC, the unit of a module's sensor-result timestamp. Nothing
// when the instant lies outside the years 0 to 9999.
std::optional<std::string> rfc3339_text_from_unix_millis(std::int64_t millis);

}  // namespace tarnwick::protobuf_messages
