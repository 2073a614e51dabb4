/*
 * Replaces known secrets in texts and decodes percent escapes. Secrets are kept without duplicates
 * and longest first, the order in which scrubbing goes through them.
 */
#include "nats_client/redact.h"

#include <algorithm>

namespace tarnwick::nats_client::detail {

void Redactor::add(std::string secret) {
  // An empty secret would match at every position, and scrubbing would never end.
  if (secret.empty()) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.push_back(std::move(secret));
  // Longer secrets first, so that one holding another is replaced whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redactor::scrub(std::string text) const {
  static constexpr std::string_view kRedacted = "<redacted>";
  for (const std::string& secret : secrets_) {
    // The search goes on behind the inserted mark; otherwise a secret such as "red" would be found
    // again inside "<redacted>" without end.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4" and "%zz"
    // stay as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace tarnwick::nats_client::detail
