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
namespace tarnwick::momo_source {

// Starts or replaces a periodic sensor job.
struct CreateCommand {
  std::int32_t job_id;
  momo::SensorSettings settings;
};

struct ScanCommand {
  std::int32_t job_id;
};

struct DestroyCommand {
  std::int32_t job_id;
};

// A one-off sensor job: create, scan once, destroy.
struct ScanPausedCommand {
  std::int32_t job_id;
  momo::SensorSettings settings;
};

struct MetaScanCommand {
  std::int32_t job_id;
  momo::SensorSettings settings;
};

struct CheckCommand {
  std::int32_t job_id;
  momo::SensorSettings settings;
};

struct DestroyAllCommand {};

// The capabilities the negotiated session protocol grants.
struct CapabilitiesCommand {
  momo::CapabilitySet capabilities;
};

using MomoSourceCommand =
    std::variant<CreateCommand, ScanCommand, DestroyCommand, ScanPausedCommand, MetaScanCommand,
                 CheckCommand, DestroyAllCommand, CapabilitiesCommand>;

// Debug form of a command, e.g. "Scan { job_id: 7 }". Settings show in their own redacted
// debug form.
std::string debug(const MomoSourceCommand& command);

}  // namespace tarnwick::momo_source
