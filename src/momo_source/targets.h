#pragma once

// Log targets of the momo source, as operators filter on them.
namespace tarnwick::momo_source {

inline constexpr const char* kMomoSourceTarget = "momo_source";
inline constexpr const char* kEffectTarget = "momo_source::effect";
inline constexpr const char* kOperationTarget = "momo_source::operation";
inline constexpr const char* kStateMachineTarget = "momo_source::instance::state_machine";
inline constexpr const char* kTarnwickTarget = "tarnwick";

}  // namespace tarnwick::momo_source
