#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "momo/capability.h"
#include "momo/momo_store.h"

namespace tarnwick::momo_source {

// Per module, sensor name -> the capabilities it needs that the core has not granted. Starts
// with everything missing; each grant is computed from the source tables afresh.
class Requirements {
 public:
  explicit Requirements(std::vector<momo::RequirementTable> source);

  // The missing set of a sensor, or none when the module index is past the last table or the
  // sensor is not listed.
  std::optional<momo::CapabilitySet> missing(std::uint64_t module_id,
                                             std::string_view sensor_name) const;

  // Replaces the current tables: source minus granted, for every module and sensor.
  void grant(momo::CapabilitySet granted);

 private:
  std::vector<momo::RequirementTable> source_;
  std::vector<momo::RequirementTable> current_;
};

}  // namespace tarnwick::momo_source
