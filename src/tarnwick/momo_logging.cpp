/*
 * Turns a module's log message into an event of the probe's log. momo_log settles the module name
 * and picks the runtime or the sensor form by the message's context; both forms take their
 * severity word from the same table. Only the runtime form lets the severity choose the event
 * level.
 */
#include "tarnwick/momo_logging.h"

#include <array>
#include <string>

#include "qmk_logger/log.h"

namespace tarnwick {
namespace {

// The index is the severity number, so the order must agree with the cases in momo_runtime_level.
constexpr std::array<std::string_view, 8> kSeverityNames = {"FATAL", "ALERT",  "CRITICAL", "ERROR",
                                                            "WARN",  "NOTICE", "INFO",     "DEBUG"};

void momo_log_runtime(std::string_view module, const autogen::momo::LogEntry& entry) {
  const std::int32_t severity = entry.severity();
  const std::string_view name = momo_severity_name(severity);
  // For module "abc", severity 4 and text "slow", this emits "abc/runtime WARN: slow" at level
  // Warn.
  QMK_EVENT(momo_runtime_level(severity), kMomoLoggingTarget,
            std::string(module) + "/runtime " + std::string(name) + ": " + entry.message(),
            qmk_logger::field("momo_module", module), qmk_logger::field("momo_severity", name),
            qmk_logger::field("momo_context", "runtime"));
}

void momo_log_sensor(std::string_view module, std::uint32_t sensor_id,
                     const autogen::momo::LogEntry& entry) {
  // Whatever the module's severity, a sensor's line is information about that sensor: the
  // severity stays visible in the text and in its field.
  const std::string_view name = momo_severity_name(entry.severity());
  // The module key also serves as the sensor name, hence its two appearances: module "abc", sensor
  // 3, severity 3 and text "lost" give "abc/abc/3 ERROR: lost", still at level Info.
  QMK_INFO(kMomoLoggingTarget,
           std::string(module) + "/" + std::string(module) + "/" + std::to_string(sensor_id) + " " +
               std::string(name) + ": " + entry.message(),
           qmk_logger::field("momo_sensor_id", sensor_id),
           qmk_logger::field("momo_sensor_name", module), qmk_logger::field("momo_module", module),
           qmk_logger::field("momo_severity", name), qmk_logger::field("momo_context", "sensor"));
}

}  // namespace

std::string_view momo_severity_name(std::int32_t severity) {
  // The range is checked while the number is signed; cast to size_t first, -1 would become a huge
  // index.
  if (severity < 0 || severity >= static_cast<std::int32_t>(kSeverityNames.size())) {
    return kSeverityNames[0];
  }
  return kSeverityNames[static_cast<std::size_t>(severity)];
}

qmk_logger::Level momo_runtime_level(std::int32_t severity) {
  switch (severity) {
    case 4:
      return qmk_logger::Level::Warn;
    case 5:
    case 6:
      return qmk_logger::Level::Info;
    case 7:
      return qmk_logger::Level::Debug;
    // Takes 0 to 3 as well as numbers outside the table, so 8 is named FATAL and logged at Error.
    default:
      return qmk_logger::Level::Error;
  }
}

void momo_log(std::optional<std::string_view> identity, const autogen::momo::LogMessage& message) {
  // Only an absent identity is replaced; one that is present but empty stays an empty module name.
  const std::string_view module = identity.value_or("unknown");
  switch (message.context_case()) {
    case autogen::momo::LogMessage::kRuntime:
      if (message.runtime().has_log()) momo_log_runtime(module, message.runtime().log());
      return;
    case autogen::momo::LogMessage::kSensor:
      if (message.sensor().has_log()) {
        momo_log_sensor(module, message.sensor().sensor_id(), message.sensor().log());
      }
      return;
    case autogen::momo::LogMessage::CONTEXT_NOT_SET:
      return;
  }
}

}  // namespace tarnwick
