#pragma once

#include <string>
#include <variant>

#include "momo/capability.h"
#include "momo_source/command.h"
#include "momo_source/instance/event.h"
#include "momo_source/job_id.h"

namespace momo_source {

namespace action {
// A command or a completed call for one instance.
struct Instance {
  JobId job;
  instance::Event event;
};
struct DestroyAll {};
struct Capabilities {
  momo::CapabilitySet granted;
};
}  // namespace action

// What the momo source's loop handles: each command, and each completed plug-in call.
using Action = std::variant<action::Instance, action::DestroyAll, action::Capabilities>;

// The action of a command: the job's category follows from the command.
Action to_action(MomoSourceCommand command);

// "Instance(JobId { … }, Scan)", "DestroyAll", "Capabilities({PersistentData})".
std::string debug(const Action& action);

}  // namespace momo_source
