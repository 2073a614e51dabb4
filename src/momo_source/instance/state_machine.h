#pragma once

#include "momo_source/instance/effect.h"
#include "momo_source/instance/event.h"
#include "momo_source/instance/state.h"

// The per-instance state machine. A pure transition: no I/O, no plug-in call, no clock. It
// serialises the work on one instance by queueing later commands as the state's pending value
// while a call runs, and holds the failed states (zombies, simulation).
namespace tarnwick::momo_source::instance {

// Changes `state` in place and returns the one effect the momo source must carry out. Never
// fails: every pair of state and event has a defined outcome. Settings the event brings and the
// result does not keep are released.
Effect on_event(State& state, Event event);

}  // namespace tarnwick::momo_source::instance
