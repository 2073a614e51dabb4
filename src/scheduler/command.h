#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "momo/capability.h"
#include "momo/sensor_settings.h"
#include "momo_source/command.h"

namespace scheduler {

namespace trigger {

// Every `seconds` whole seconds; the probe never sends 0, and the scheduler refuses it.
struct Interval {
  std::uint64_t seconds = 0;
};

// At these times of day, in seconds after midnight UTC, in any order.
struct At {
  std::vector<std::uint32_t> times;
};

}  // namespace trigger

// How a created job is scheduled.
using ScheduleTrigger = std::variant<trigger::Interval, trigger::At>;

// The commands of the scheduler's inbound queue. The alternatives keep the order of the momo
// source's commands (Create = 0 ... Capabilities = 7): each is forwarded as the one with the same
// index.
namespace command {

struct Create {
  std::int32_t job_id = 0;
  momo::sensor_settings::SensorSettings settings;
  ScheduleTrigger trigger;
};

struct Scan {
  std::int32_t job_id = 0;
};

struct Destroy {
  std::int32_t job_id = 0;
};

// A one-off sensor job; the momo source handles it whole.
struct ScanPaused {
  std::int32_t job_id = 0;
  momo::sensor_settings::SensorSettings settings;
};

struct MetaScan {
  std::int32_t job_id = 0;
  momo::sensor_settings::SensorSettings settings;
};

struct Check {
  std::int32_t job_id = 0;
  momo::sensor_settings::SensorSettings settings;
};

struct DestroyAll {};

struct Capabilities {
  momo::CapabilitySet capabilities;
};

}  // namespace command

using SchedulerCommand =
    std::variant<command::Create, command::Scan, command::Destroy, command::ScanPaused,
                 command::MetaScan, command::Check, command::DestroyAll, command::Capabilities>;

// The momo source's command of the same action, taking over the settings; a Create leaves its
// trigger behind.
momo_source::MomoSourceCommand to_momo_source_command(SchedulerCommand command);

// "Interval(60s)", "At([3600, 7200])".
std::string debug(const ScheduleTrigger& trigger);
// "Create { job_id: 7, settings: SensorSettings(...), trigger: Interval(60s) }"; settings show
// in their own redacted form.
std::string debug(const SchedulerCommand& command);

}  // namespace scheduler
