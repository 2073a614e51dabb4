#pragma once

#include <optional>
#include <string>

#include "qmk_crypto/error.h"

namespace tarnwick::probe {

enum class ErrorKind {
  SchedulerShutDown,
  ReplyPublication,
  MissingReplySubject,
  NoProtocol,
  MissingTrigger,
  InvalidJobId,
  InvalidJobRequest,
  InvalidSensorData,
  Decryption,
  InvalidTrigger,
  // A periodic sensor job without "host": the scheduler could not place it in any host's table
  // and would drop it after the core had been told it was created.
  NoHost,
};

// The failure of a job handler. Errors in the request itself are answered with their display
// text; the others end the handler without a reply and are logged by the probe task.
struct Error {
  ErrorKind kind;
  // The NATS client's error text (ReplyPublication) or the request's subject
  // (MissingReplySubject, InvalidJobId).
  std::string detail;
  // The cause of Decryption. Never shown: the core learns only that decryption failed.
  std::optional<qmk_crypto::CryptoError> crypto;

  std::string display() const;

  static Error scheduler_shut_down() { return {ErrorKind::SchedulerShutDown, {}, {}}; }
  static Error reply_publication(std::string client_error) {
    return {ErrorKind::ReplyPublication, std::move(client_error), {}};
  }
  static Error missing_reply_subject(std::string subject) {
    return {ErrorKind::MissingReplySubject, std::move(subject), {}};
  }
  static Error no_protocol() { return {ErrorKind::NoProtocol, {}, {}}; }
  static Error missing_trigger() { return {ErrorKind::MissingTrigger, {}, {}}; }
  static Error invalid_job_id(std::string subject) {
    return {ErrorKind::InvalidJobId, std::move(subject), {}};
  }
  static Error invalid_job_request() { return {ErrorKind::InvalidJobRequest, {}, {}}; }
  static Error invalid_sensor_data() { return {ErrorKind::InvalidSensorData, {}, {}}; }
  static Error decryption(qmk_crypto::CryptoError cause) {
    return {ErrorKind::Decryption, {}, std::move(cause)};
  }
  static Error invalid_trigger() { return {ErrorKind::InvalidTrigger, {}, {}}; }
  static Error no_host() { return {ErrorKind::NoHost, {}, {}}; }

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace tarnwick::probe
