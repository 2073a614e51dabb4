#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "momo/capability.h"
#include "momo/sensor_settings.h"

// The commands the scheduler sends on the momo source's inbound queue. The alternatives keep
// the wire order of the actions (Create = 0 ... Capabilities = 7), so `index()` is the tag.
//
// Build a command in a named variable and `co_await sender.send(std::move(command))`. g++ 12
// mishandles an aggregate built inside an expression that contains a co_await (a command such as
// `command::Create{id, settings}`, or any struct or capturing lambda whose members have
// destructors): it destroys the object twice and may hand the callee storage it never
// initialised, whether the aggregate is passed by value, bound to a const reference or used
// anywhere else in that expression. The settings would be freed while the momo source still
// uses them.
namespace momo_source {

namespace command {

// Starts or replaces a periodic sensor job.
struct Create {
  std::int32_t job_id;
  momo::sensor_settings::SensorSettings settings;
};

struct Scan {
  std::int32_t job_id;
};

struct Destroy {
  std::int32_t job_id;
};

// A one-off sensor job: create, scan once, destroy.
struct ScanPaused {
  std::int32_t job_id;
  momo::sensor_settings::SensorSettings settings;
};

struct MetaScan {
  std::int32_t job_id;
  momo::sensor_settings::SensorSettings settings;
};

struct Check {
  std::int32_t job_id;
  momo::sensor_settings::SensorSettings settings;
};

struct DestroyAll {};

// The capabilities the negotiated session protocol grants.
struct Capabilities {
  momo::CapabilitySet capabilities;
};

}  // namespace command

using MomoSourceCommand =
    std::variant<command::Create, command::Scan, command::Destroy, command::ScanPaused,
                 command::MetaScan, command::Check, command::DestroyAll, command::Capabilities>;

// Debug form of a command, e.g. "Scan { job_id: 7 }". Settings show in their own redacted
// debug form.
std::string debug(const MomoSourceCommand& command);

}  // namespace momo_source
