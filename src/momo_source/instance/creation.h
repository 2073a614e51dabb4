#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "momo/capability.h"
#include "momo_source/instance/effect.h"
#include "momo_source/instance/event.h"
#include "momo_source/instance/state.h"

// Whether and how a job that has no instance gets one. Pure like the state machine: the module
// store and the requirement tables are only asked through `ModuleQueries`, and only as far as
// the event needs them, so an event that cannot create an instance looks nothing up and a
// meta-scan or check reads no requirement.
namespace tarnwick::momo_source::instance {

struct ModuleQueries {
  // The index of the module that serves the settings, or none.
  std::function<std::optional<std::uint64_t>(const Settings&)> module_of;
  // The capabilities the sensor of the settings just looked up needs and the core has not
  // granted; none when its module's table does not list it.
  std::function<std::optional<momo::CapabilitySet>(std::uint64_t module_id)> missing;
};

enum class CreationRefusal {
  NotCreating,     // only Create, ScanPaused, MetaScan and Check make an instance
  NoModule,        // no settings, or no module for them
  NoRequirements,  // the sensor is not in its module's requirement table
};

// What the log is told of a creation.
enum class CreationNote { None, MissingCapabilities, Simulating, Creating };

struct Creation {
  std::optional<Instance> instance;  // none: the job keeps no instance
  Effect effect;
  CreationNote note = CreationNote::None;
};

// The outcome of `event` for a job without an instance. The settings are taken out of `event`
// only into an effect that carries them; a refused event is left whole for the error text.
//
// A sensor missing capabilities becomes Failed(MissingCapabilities) before its simulate flag is
// looked at; a one-off scan (ScanPaused) ignores the flag and, when capabilities are missing,
// gets its error at once and leaves no instance.
std::expected<Creation, CreationRefusal> create_instance(Event& event,
                                                         const ModuleQueries& modules);

}  // namespace tarnwick::momo_source::instance
