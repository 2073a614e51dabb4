#pragma once

// Log targets of the probe, as operators filter on them.
namespace probe::targets {

inline constexpr const char* kProbe = "probe";
inline constexpr const char* kJob = "probe::job";
inline constexpr const char* kSubscription = "probe::subscription";

}  // namespace probe::targets
