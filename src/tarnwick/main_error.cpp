/*
 * Builds the values that say how the process ended and turns them into a message and an exit
 * status. Each factory sets the kind and the one payload its message needs, a cause text or an
 * example UUID; display and exit_status then choose by kind, and report combines them. A new kind
 * needs a case in both switches, since the returns after them would otherwise give it the NKey
 * text and status 1.
 */
#include "tarnwick/main_error.h"

#include <boost/uuid/uuid_io.hpp>

namespace tarnwick {

MainError MainError::signal_handler(std::string cause) {
  MainError error(MainErrorKind::SignalHandler);
  error.cause_ = std::move(cause);
  return error;
}

MainError MainError::invalid_probe_id(boost::uuids::uuid example) {
  MainError error(MainErrorKind::InvalidProbeId);
  // Only the InvalidProbeId message reads the example; for the other kinds it keeps its zero
  // initial value.
  error.example_ = example;
  return error;
}

MainError MainError::config(config::ConfigLoadError load_error) {
  MainError error(MainErrorKind::Config);
  // The text is taken now, so the value owns its message and does not keep the load error itself.
  error.cause_ = load_error.display();
  return error;
}

MainError MainError::config_conversion(config::ConversionError conversion) {
  MainError error(MainErrorKind::ConfigConversion);
  error.cause_ = conversion.display();
  return error;
}

MainError MainError::nats(std::string cause) {
  MainError error(MainErrorKind::Nats);
  error.cause_ = std::move(cause);
  return error;
}

MainError MainError::probe_actor(std::string cause) {
  MainError error(MainErrorKind::ProbeActor);
  error.cause_ = std::move(cause);
  return error;
}

MainError MainError::load_modules(std::string cause) {
  MainError error(MainErrorKind::LoadModules);
  error.cause_ = std::move(cause);
  return error;
}

MainError MainError::generate_nkey(std::string cause) {
  MainError error(MainErrorKind::GenerateNkey);
  error.cause_ = std::move(cause);
  return error;
}

MainError MainError::output(std::string cause) {
  MainError error(MainErrorKind::Output);
  error.cause_ = std::move(cause);
  return error;
}

std::string MainError::display() const {
  switch (kind_) {
    case MainErrorKind::Success:
      return "Success";
    case MainErrorKind::SignalHandler:
      return "Could not set up signal handler (" + cause_ + ")";
    case MainErrorKind::InvalidProbeId:
      return "The Probe-ID must be a non-null UUIDv4, such as '" +
             boost::uuids::to_string(example_) + "'";
    case MainErrorKind::Config:
    case MainErrorKind::ConfigConversion:
      // The carried errors already read "Failed to read config file: ...", "Invalid
      // configuration: ...." and "Could not convert config to ... format ...".
      return cause_;
    case MainErrorKind::Nats:
      return "Could not set up NATS (" + cause_ + ")";
    case MainErrorKind::ProbeActor:
      return "Could not set up probe actor (" + cause_ + ")";
    case MainErrorKind::LoadModules:
      return "Could not load monitoring modules (" + cause_ + ")";
    case MainErrorKind::Output:
      return "Could not write to standard output (" + cause_ + ")";
    // Leaves the switch for the shared last return, which also gives the function a result for a
    // value outside the enumerators.
    case MainErrorKind::GenerateNkey:
      break;
  }
  return "Could not generate NKey (" + cause_ + ")";
}

// Configuration problems, a bad probe ID included, give 3 and module loading gives 4; the other
// failures give 1. For example, report(MainError::config(e)) writes e's display text and returns
// 3.
std::uint8_t MainError::exit_status() const {
  switch (kind_) {
    case MainErrorKind::Success:
      return 0;
    case MainErrorKind::SignalHandler:
    case MainErrorKind::Nats:
    case MainErrorKind::ProbeActor:
    case MainErrorKind::GenerateNkey:
    case MainErrorKind::Output:
      return 1;
    case MainErrorKind::InvalidProbeId:
    case MainErrorKind::Config:
    case MainErrorKind::ConfigConversion:
      return 3;
    case MainErrorKind::LoadModules:
      return 4;
  }
  return 1;
}

std::uint8_t report(const MainError& error, std::FILE* err) {
  if (error.kind() != MainErrorKind::Success) {
    const std::string line = error.display() + "\n";
    std::fwrite(line.data(), 1, line.size(), err);
    // The flush matters because main ends with std::_Exit, which is not guaranteed to write out
    // buffered text.
    std::fflush(err);
  }
  return error.exit_status();
}

}  // namespace tarnwick
