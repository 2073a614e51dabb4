#include "probe/job_error.h"

namespace tarnwick::probe {

std::string Error::display() const {
  // Without a default label, compilers can warn about a kind that has no case. The return after
  // the switch covers values outside the enumerators.
  switch (kind) {
    case ErrorKind::SchedulerShutDown:
      return "Scheduler has shut down";
    case ErrorKind::ReplyPublication:
      return "NATS reply publication failed: (" + detail + ")";
    case ErrorKind::MissingReplySubject:
      return "Missing reply subject: " + detail;
    case ErrorKind::NoProtocol:
      return "No protocol set";
    case ErrorKind::MissingTrigger:
      return "Missing trigger";
    case ErrorKind::InvalidJobId:
      return "The requested job ID could not be parsed: " + detail;
    case ErrorKind::InvalidJobRequest:
      return "Received invalid job request";
    case ErrorKind::InvalidSensorData:
      return "Invalid sensor data message";
    case ErrorKind::Decryption:
      return "Failed to decrypt";
    case ErrorKind::InvalidTrigger:
      return "Invalid trigger (only interval supported)";
    case ErrorKind::NoHost:
      return "No host in sensor settings";
  }
  return "Unknown job request error";
}

}  // namespace tarnwick::probe
