/*
 * Turns scheduler commands into the actions the momo source's loop handles, and renders both as
 * text. to_action visits the command once: a command that names a job becomes an Instance pairing
 * a job category and number with an event, and the other two keep their own action. Settings
 * travel by move from the command into the event. The two debug functions only read, and leave the
 * text of jobs, events, settings and capabilities to those types.
 */
#include "momo_source/action.h"

#include <utility>

namespace momo_source {

using instance::Event;

namespace {

struct ToAction {
  // Takes a mutable reference so that the settings, plaintext passwords included, are moved rather
  // than copied; the command is left with a moved-from value.
  Action operator()(command::Create& c) const {
    return action::Instance{{JobCategory::SensorScan, c.job_id},
                            Event::create(std::move(c.settings))};
  }
  Action operator()(command::Scan& c) const {
    return action::Instance{{JobCategory::SensorScan, c.job_id}, Event::scan()};
  }
  Action operator()(command::Destroy& c) const {
    return action::Instance{{JobCategory::SensorScan, c.job_id}, Event::destroy()};
  }
  Action operator()(command::ScanPaused& c) const {
    // Shares its category with Create, Scan and Destroy: ScanPaused and Create for job 7 both give
    // SensorScan with 7, while Check for job 7 gives Check with 7. Only the event tells the first
    // two apart.
    return action::Instance{{JobCategory::SensorScan, c.job_id},
                            Event::scan_paused(std::move(c.settings))};
  }
  Action operator()(command::MetaScan& c) const {
    return action::Instance{{JobCategory::MetaScan, c.job_id},
                            Event::meta_scan(std::move(c.settings))};
  }
  Action operator()(command::Check& c) const {
    return action::Instance{{JobCategory::Check, c.job_id}, Event::check(std::move(c.settings))};
  }
  Action operator()(command::DestroyAll&) const { return action::DestroyAll{}; }
  Action operator()(command::Capabilities& c) const { return action::Capabilities{c.capabilities}; }
};

struct ActionDebug {
  std::string operator()(const action::Instance& a) const {
    return "Instance(" + a.job.debug() + ", " + a.event.debug() + ")";
  }
  std::string operator()(const action::DestroyAll&) const { return "DestroyAll"; }
  std::string operator()(const action::Capabilities& a) const {
    return "Capabilities(" + a.granted.debug() + ")";
  }
};

}  // namespace

// The by-value parameter is visited as an lvalue, which lets the visitor bind non-const references
// and empty it without touching an object the caller copied from.
Action to_action(MomoSourceCommand command) { return std::visit(ToAction{}, command); }

std::string debug(const Action& action) { return std::visit(ActionDebug{}, action); }

// std::visit must accept every alternative, so a new command needs an overload both here and in
// ToAction before this compiles.
std::string debug(const MomoSourceCommand& command) {
  struct V {
    std::string operator()(const command::Create& c) const {
      return "Create { job_id: " + std::to_string(c.job_id) + ", settings: " + c.settings.debug() +
             " }";
    }
    std::string operator()(const command::Scan& c) const {
      return "Scan { job_id: " + std::to_string(c.job_id) + " }";
    }
    std::string operator()(const command::Destroy& c) const {
      return "Destroy { job_id: " + std::to_string(c.job_id) + " }";
    }
    std::string operator()(const command::ScanPaused& c) const {
      return "ScanPaused { job_id: " + std::to_string(c.job_id) +
             ", settings: " + c.settings.debug() + " }";
    }
    std::string operator()(const command::MetaScan& c) const {
      return "MetaScan { job_id: " + std::to_string(c.job_id) +
             ", settings: " + c.settings.debug() + " }";
    }
    std::string operator()(const command::Check& c) const {
      return "Check { job_id: " + std::to_string(c.job_id) + ", settings: " + c.settings.debug() +
             " }";
    }
    std::string operator()(const command::DestroyAll&) const { return "DestroyAll"; }
    std::string operator()(const command::Capabilities& c) const {
      return "Capabilities(" + c.capabilities.debug() + ")";
    }
  };
  return std::visit(V{}, command);
}

}  // namespace momo_source
