#include "momo_source/requirements.h"

#include <string>

namespace tarnwick::momo_source {

namespace {

// minus walks only this list, so a capability left out of it would never be reported missing after
// a grant.
constexpr momo::Capability kAllCapabilities[] = {momo::Capability::PersistentData};

momo::CapabilitySet minus(momo::CapabilitySet required, momo::CapabilitySet granted) {
  momo::CapabilitySet out;
  for (momo::Capability c : kAllCapabilities) {
    if (required.contains(c) && !granted.contains(c)) out.insert(c);
  }
  return out;
}

}  // namespace

Requirements::Requirements(std::vector<momo::RequirementTable> source)
    : source_(std::move(source)), current_(source_) {}

std::optional<momo::CapabilitySet> Requirements::missing(std::uint64_t module_id,
                                                         std::string_view sensor_name) const {
  if (module_id >= current_.size()) return std::nullopt;
  const momo::RequirementTable& table = current_[module_id];
  auto found = table.find(std::string(sensor_name));
  if (found == table.end()) return std::nullopt;
  return found->second;
}

void Requirements::grant(momo::CapabilitySet granted) {
  // Working from source_ lets a capability granted earlier but absent now become missing again.
  std::vector<momo::RequirementTable> next = source_;
  for (momo::RequirementTable& table : next) {
    for (auto& [sensor, set] : table) set = minus(set, granted);
  }
  current_ = std::move(next);
}

}  // namespace tarnwick::momo_source
