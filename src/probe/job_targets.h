#pragma once

// Log targets of the probe, as operators filter on them.
namespace tarnwick::probe {

inline constexpr const char* kProbeTarget = "probe";
inline constexpr const char* kJobTarget = "probe::job";
inline constexpr const char* kSubscriptionTarget = "probe::subscription";

}  // namespace tarnwick::probe
