#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "momo/capability.h"
#include "momo/sensor_settings.h"
#include "momo_source/command.h"

namespace tarnwick::scheduler {

// Every `seconds` whole seconds; the probe never sends 0, and the scheduler refuses it.
struct IntervalTrigger {
  std::uint64_t seconds = 0;
};

// At these times of day, in seconds after midnight UTC, in any order.
struct AtTrigger {
  std::vector<std::uint32_t> times;
};

// How a created job is scheduled.
using ScheduleTrigger = std::variant<IntervalTrigger, AtTrigger>;

// The commands of the scheduler's inbound queue. The alternatives keep the order of the momo
// source's commands (Create = 0 ... Capabilities = 7): each is forwarded as the one with the same
// index.

struct CreateCommand {
  std::int32_t job_id = 0;
  momo::SensorSettings settings;
  ScheduleTrigger trigger;
};

struct ScanCommand {
  std::int32_t job_id = 0;
};

struct DestroyCommand {
  std::int32_t job_id = 0;
};

// A one-off sensor job; the momo source handles it whole.
struct ScanPausedCommand {
  std::int32_t job_id = 0;
  momo::SensorSettings settings;
};

struct MetaScanCommand {
  std::int32_t job_id = 0;
  momo::SensorSettings settings;
};

struct CheckCommand {
  std::int32_t job_id = 0;
  momo::SensorSettings settings;
};

struct DestroyAllCommand {};

struct CapabilitiesCommand {
  momo::CapabilitySet capabilities;
};

using SchedulerCommand =
    std::variant<CreateCommand, ScanCommand, DestroyCommand, ScanPausedCommand, MetaScanCommand,
                 CheckCommand, DestroyAllCommand, CapabilitiesCommand>;

// The momo source's command of the same action, taking over the settings; a Create leaves its
// trigger behind.
momo_source::MomoSourceCommand to_momo_source_command(SchedulerCommand command);

// "Interval(60s)", "At([3600, 7200])".
std::string debug(const ScheduleTrigger& trigger);
// "Create { job_id: 7, settings: SensorSettings(...), trigger: Interval(60s) }"; settings show
// in their own redacted form.
std::string debug(const SchedulerCommand& command);

}  // namespace tarnwick::scheduler
