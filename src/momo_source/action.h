#pragma once

#include <string>
#include <variant>

#include "momo/capability.h"
#include "momo_source/command.h"
#include "momo_source/instance/event.h"
#include "momo_source/job_id.h"

namespace tarnwick::momo_source {

// A command or a completed call for one instance.
struct InstanceAction {
  JobId job;
  instance::Event event;
};
struct DestroyAllAction {};
struct CapabilitiesAction {
  momo::CapabilitySet granted;
};

// What the momo source's loop handles: each command, and each completed plug-in call.
using Action = std::variant<InstanceAction, DestroyAllAction, CapabilitiesAction>;

// The action of a command: the job's category follows from the command.
Action to_action(MomoSourceCommand command);

// "Instance(JobId { … }, Scan)", "DestroyAll", "Capabilities({PersistentData})".
std::string debug(const Action& action);

}  // namespace tarnwick::momo_source
