#pragma once

// Log targets of the momo source, as operators filter on them.
namespace momo_source::targets {

inline constexpr const char* kMomoSource = "momo_source";
inline constexpr const char* kEffect = "momo_source::effect";
inline constexpr const char* kOperation = "momo_source::operation";
inline constexpr const char* kStateMachine = "momo_source::instance::state_machine";
inline constexpr const char* kTarnwick = "tarnwick";

}  // namespace momo_source::targets
