#pragma once

#include <string>

namespace tarnwick::nats_client {

// A failure of the NATS client: the client library's status code and a text for people. The
// text never holds the URL's password.
struct Error {
  int status = 0;  // a natsStatus of the client library (NATS_ERR when the failure is ours)
  std::string text;

  // The text alone.
  std::string display() const;
  // "Error { status: 26, text: \"Timeout\" }".
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace tarnwick::nats_client
