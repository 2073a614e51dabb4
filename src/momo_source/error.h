#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::momo_source {

enum class MomoSourceErrorKind { MomoNotFound, DifferentMomo, NoRequirements, NoCreatingEvent };

// Why an action could not be applied. It is logged with its display text and the action is
// dropped; nothing goes back to the scheduler or the core.
struct MomoSourceError {
  MomoSourceErrorKind kind;
  std::string name;           // DifferentMomo: the new settings' name; NoRequirements: sensor
  std::uint64_t module_id{};  // NoRequirements
  std::string event;          // NoCreatingEvent: the event in debug form

  static MomoSourceError momo_not_found() { return {MomoSourceErrorKind::MomoNotFound, {}, 0, {}}; }
  static MomoSourceError different_momo(std::string settings_name) {
    return {MomoSourceErrorKind::DifferentMomo, std::move(settings_name), 0, {}};
  }
  static MomoSourceError no_requirements(std::uint64_t module_id, std::string sensor_name) {
    return {MomoSourceErrorKind::NoRequirements, std::move(sensor_name), module_id, {}};
  }
  static MomoSourceError no_creating_event(std::string event_debug) {
    return {MomoSourceErrorKind::NoCreatingEvent, {}, 0, std::move(event_debug)};
  }

  std::string display() const;
};

}  // namespace tarnwick::momo_source
