#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "config/load.h"
#include "config/render.h"

// The outcome of the whole process. Errors are values everywhere below the entry; only here is
// one turned into an exit status.
namespace tarnwick {

enum class MainErrorKind {
  Success,
  SignalHandler,
  InvalidProbeId,
  Config,
  ConfigConversion,
  Nats,
  ProbeActor,
  LoadModules,
  GenerateNkey,
  // A one-shot command whose output could not be written (a full disk, a closed descriptor): a
  // script reading the output must not take an empty or cut-off text for a success.
  Output,
};

class MainError {
 public:
  static MainError success() { return MainError(MainErrorKind::Success); }
  static MainError signal_handler(std::string cause);
  // Carries a fresh random (version 4) UUID as the example in the message.
  static MainError invalid_probe_id(boost::uuids::uuid example);
  static MainError config(config::ConfigLoadError error);
  static MainError config_conversion(config::ConversionError error);
  static MainError nats(std::string cause);
  static MainError probe_actor(std::string cause);
  static MainError load_modules(std::string cause);
  static MainError generate_nkey(std::string cause);
  static MainError output(std::string cause);

  MainErrorKind kind() const { return kind_; }
  std::string display() const;
  std::uint8_t exit_status() const;

 private:
  explicit MainError(MainErrorKind kind) : kind_(kind) {}

  MainErrorKind kind_;
  std::string cause_;  // display text of the carried error
  boost::uuids::uuid example_{};
};

// Writes the display text and a line feed to `err` unless the value is Success; returns the
// exit status.
std::uint8_t report(const MainError& error, std::FILE* err = stderr);

}  // namespace tarnwick
