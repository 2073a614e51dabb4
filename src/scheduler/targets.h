#pragma once

// Log targets of the scheduler, as the operators filter on them.
namespace tarnwick::scheduler {

inline constexpr const char* kSchedulerTarget = "scheduler";
inline constexpr const char* kPeriodicTarget = "scheduler::periodic";
inline constexpr const char* kTriggerAtTarget = "scheduler::trigger_at";

}  // namespace tarnwick::scheduler
