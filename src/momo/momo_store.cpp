/*
 * Derives the capabilities each sensor requires from a module description, and finds the loaded
 * module for given settings. A lookup goes from the settings' kind to a module key, from the key
 * to an index, and from the index to the module, with a separate error for each step that fails.
 */
#include "momo/momo_store.h"

#include <fmt/format.h>

#include "qmk_logger/log.h"

namespace tarnwick::momo {

namespace {
constexpr const char* kTarget = "momo::momo_store";
constexpr std::int32_t kPersistentDataFlag = 9;
}  // namespace

RequirementTable requirement_table(const autogen::momo::ModuleInformationMessage& description) {
  RequirementTable table;
  for (const auto& [name, sensor] : description.sensors()) {
    // A sensor without the flag still gets an entry, with an empty set. A repeated flag changes
    // nothing, because inserting only sets a bit.
    CapabilitySet required;
    for (std::int32_t flag : sensor.flag()) {
      if (flag == kPersistentDataFlag) required.insert(Capability::PersistentData);
    }
    table.emplace(name, required);
  }
  return table;
}

std::string LookupError::display() const {
  switch (kind) {
    case LookupErrorKind::MissingKind:
      return "Missing kind in " + (settings ? settings->debug() : std::string("settings"));
    case LookupErrorKind::UnknownModule:
      return "Unknown module " + module_id;
    case LookupErrorKind::NoModule:
      return fmt::format("No module at index {}", index);
  }
  return "Failed to find momo";
}

std::expected<LookupResult, LookupError> lookup_module(const KeyMap& key_map,
                                                       const Modules& modules,
                                                       const SensorSettings& settings) {
  const std::optional<SensorKind> kind = settings.kind();
  if (!kind) {
    LookupError error{LookupErrorKind::MissingKind};
    error.settings = settings;
    return std::unexpected(std::move(error));
  }
  // The map is keyed by std::string without a heterogeneous hash, so the lookup needs an owned
  // string.
  auto found = key_map.find(std::string(kind->module_id));
  if (found == key_map.end()) {
    QMK_WARN(kTarget, "Unexpected settings", qmk_logger::field("namespace", kind->module_id));
    LookupError error{LookupErrorKind::UnknownModule};
    error.module_id = std::string(kind->module_id);
    return std::unexpected(std::move(error));
  }
  // The map and the list are passed separately, so the index is checked before use: with 3
  // modules, index 3 is refused.
  if (found->second >= modules.size()) {
    LookupError error{LookupErrorKind::NoModule};
    error.index = found->second;
    return std::unexpected(std::move(error));
  }
  // The sensor name is a view, so the settings must outlive the result; the copied shared pointer
  // keeps the module alive by itself.
  return LookupResult{kind->sensor_name, found->second, modules[found->second]};
}

}  // namespace tarnwick::momo
