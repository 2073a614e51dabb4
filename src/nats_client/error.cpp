#include "nats_client/error.h"

#include "qmk_logger/debug_text.h"

namespace tarnwick::nats_client {

std::string Error::display() const { return text; }

std::string Error::debug() const {
  return "Error { status: " + std::to_string(status) + ", text: " + qmk_logger::debug_quoted(text) +
         " }";
}

}  // namespace tarnwick::nats_client
