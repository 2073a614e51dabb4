#include "momo_source/action.h"

#include <utility>

namespace tarnwick::momo_source {

using instance::Event;

namespace {

struct ToAction {
  Action operator()(CreateCommand& c) const {
    return InstanceAction{{JobCategory::SensorScan, c.job_id},
                          Event::create(std::move(c.settings))};
  }
  Action operator()(ScanCommand& c) const {
    return InstanceAction{{JobCategory::SensorScan, c.job_id}, Event::scan()};
  }
  Action operator()(DestroyCommand& c) const {
    return InstanceAction{{JobCategory::SensorScan, c.job_id}, Event::destroy()};
  }
  Action operator()(ScanPausedCommand& c) const {
    return InstanceAction{{JobCategory::SensorScan, c.job_id},
                          Event::scan_paused(std::move(c.settings))};
  }
  Action operator()(MetaScanCommand& c) const {
    return InstanceAction{{JobCategory::MetaScan, c.job_id},
                          Event::meta_scan(std::move(c.settings))};
  }
  Action operator()(CheckCommand& c) const {
    return InstanceAction{{JobCategory::Check, c.job_id}, Event::check(std::move(c.settings))};
  }
  Action operator()(DestroyAllCommand&) const { return DestroyAllAction{}; }
  Action operator()(CapabilitiesCommand& c) const { return CapabilitiesAction{c.capabilities}; }
};

struct ActionDebug {
  std::string operator()(const InstanceAction& a) const {
    return "Instance(" + a.job.debug() + ", " + a.event.debug() + ")";
  }
  std::string operator()(const DestroyAllAction&) const { return "DestroyAll"; }
  std::string operator()(const CapabilitiesAction& a) const {
    return "Capabilities(" + a.granted.debug() + ")";
  }
};

}  // namespace

// The by-value parameter is visited as an lvalue, which lets the visitor bind non-const references
// and empty it without touching an object the caller copied from.
Action to_action(MomoSourceCommand command) { return std::visit(ToAction{}, command); }

std::string debug(const Action& action) { return std::visit(ActionDebug{}, action); }

std::string debug(const MomoSourceCommand& command) {
  struct V {
    std::string operator()(const CreateCommand& c) const {
      return "Create { job_id: " + std::to_string(c.job_id) + ", settings: " + c.settings.debug() +
             " }";
    }
    std::string operator()(const ScanCommand& c) const {
      return "Scan { job_id: " + std::to_string(c.job_id) + " }";
    }
    std::string operator()(const DestroyCommand& c) const {
      return "Destroy { job_id: " + std::to_string(c.job_id) + " }";
    }
    std::string operator()(const ScanPausedCommand& c) const {
      return "ScanPaused { job_id: " + std::to_string(c.job_id) +
             ", settings: " + c.settings.debug() + " }";
    }
    std::string operator()(const MetaScanCommand& c) const {
      return "MetaScan { job_id: " + std::to_string(c.job_id) +
             ", settings: " + c.settings.debug() + " }";
    }
    std::string operator()(const CheckCommand& c) const {
      return "Check { job_id: " + std::to_string(c.job_id) + ", settings: " + c.settings.debug() +
             " }";
    }
    std::string operator()(const DestroyAllCommand&) const { return "DestroyAll"; }
    std::string operator()(const CapabilitiesCommand& c) const {
      return "Capabilities(" + c.capabilities.debug() + ")";
    }
  };
  return std::visit(V{}, command);
}

}  // namespace tarnwick::momo_source
