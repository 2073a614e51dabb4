#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::nats_client::detail {

// Texts that must never reach a log line or an error: the URL's password in the forms it may
// take in the client library's own texts.
class Redactor {
 public:
  Redactor() = default;
  void add(std::string secret);
  // `text` with every secret replaced by "<redacted>".
  std::string scrub(std::string text) const;

 private:
  std::vector<std::string> secrets_;
};

// The percent-decoded form of a URL part (invalid escapes are kept as written).
std::string percent_decode(std::string_view text);

}  // namespace tarnwick::nats_client::detail
