#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "momo/capability.h"
#include "momo/monitoring_module.h"
#include "momo/sensor_settings.h"
#include "protobuf_messages/momo.h"

namespace tarnwick::momo {

// Sensor name -> the capabilities that sensor requires.
using RequirementTable = std::unordered_map<std::string, CapabilitySet>;
// Module key ("<vendor>.<name>") -> module index.
using KeyMap = std::unordered_map<std::string, std::uint64_t>;
using Modules = std::vector<std::shared_ptr<MonitoringModule>>;

// One entry per key of the description's sensors map: {PersistentData} when its flag list holds
// the code 9, {} otherwise.
RequirementTable requirement_table(const autogen::momo::ModuleInformationMessage& description);

enum class LookupErrorKind { MissingKind, UnknownModule, NoModule };

struct LookupError {
  LookupError() = default;
  explicit LookupError(LookupErrorKind kind_of) : kind(kind_of) {}

  LookupErrorKind kind;
  std::string module_id;                   // UnknownModule
  std::uint64_t index = 0;                 // NoModule
  std::optional<SensorSettings> settings;  // MissingKind: a copy

  // "Missing kind in <settings debug form>", "Unknown module <id>", "No module at index <i>".
  // The momo source reports each as "Failed to find momo".
  std::string display() const;
};

struct LookupResult {
  std::string_view sensor_name;  // borrowed from the settings
  std::uint64_t index;
  std::shared_ptr<MonitoringModule> module;
};

// Finds the module of the settings' kind: the store's lookup on the parts the momo source keeps
// after the store was taken apart. Logs WARN "Unexpected settings" (target momo::momo_store) for
// an unknown module id.
std::expected<LookupResult, LookupError> lookup_module(const KeyMap& key_map,
                                                       const Modules& modules,
                                                       const SensorSettings& settings);

// The loaded modules, built once at start-up and read-only afterwards. The lists are parallel and
// in load order; a module's index is the context number it was initialised with. The start-up
// takes it apart (keys to PLUGIN_CONTEXTS, modules/key map/requirements to the momo source,
// descriptions and the key map to the probe task), so the members are public.
struct MomoStore {
  Modules modules;
  std::vector<autogen::momo::ModuleInformationMessage> descriptions;
  std::vector<std::string> keys;
  KeyMap key_map;  // one entry per distinct key; a shared key maps to the later index
  std::vector<RequirementTable> requirements;

  std::expected<LookupResult, LookupError> lookup(const SensorSettings& settings) const {
    return lookup_module(key_map, modules, settings);
  }
};

}  // namespace tarnwick::momo
