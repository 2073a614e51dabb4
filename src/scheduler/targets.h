#pragma once

// Log targets of the scheduler, as the operators filter on them.
namespace scheduler::targets {

inline constexpr const char* kScheduler = "scheduler";
inline constexpr const char* kPeriodic = "scheduler::periodic";
inline constexpr const char* kTriggerAt = "scheduler::trigger_at";

}  // namespace scheduler::targets
