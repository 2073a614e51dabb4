// A NATS credentials file and an NKey seed, on arbitrary bytes. What the file reader takes is one
// trimmed line of the input each; a seed that decodes gives a public key of the seed's type that
// decodes with a matching check sum; base32 that decodes encodes back to what decodes alike.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "nats_client/credentials.h"
#include "nats_client/nkey.h"

namespace {

bool is_line_of(std::string_view text, const std::string& line) {
  return !line.empty() && line.find('\n') == std::string::npos &&
         text.find(line) != std::string_view::npos && line.front() != ' ' && line.back() != ' ';
}

void check_seed(std::string_view seed) {
  const auto public_key = tarnwick::nats_client::detail::nkey_public_key(seed);
  if (!public_key) {
    if (public_key.error().empty()) std::abort();
    return;
  }
  // A public key is one type letter and 55 more base32 letters: 35 bytes.
  if (public_key->size() != 56 || seed.size() < 2 ||
      (*public_key)[0] != std::toupper(static_cast<unsigned char>(seed[1])))
    std::abort();
  const auto raw = tarnwick::nats_client::base32_decode(*public_key);
  if (!raw || raw->size() != 35) std::abort();
  const std::uint16_t sum = static_cast<std::uint16_t>((*raw)[33] | ((*raw)[34] << 8));
  if (tarnwick::nats_client::crc16(std::span(raw->data(), 33)) != sum) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto credentials = tarnwick::nats_client::detail::parse_credentials(text);
  if (credentials) {
    if (!is_line_of(text, credentials->jwt) || !is_line_of(text, credentials->seed)) std::abort();
    check_seed(credentials->seed);
  } else if (credentials.error() != "no user JWT found" &&
             credentials.error() != "no user seed found") {
    std::abort();
  }
  check_seed(text);

  const auto decoded = tarnwick::nats_client::base32_decode(text);
  if (decoded) {
    const std::string encoded = tarnwick::nats_client::base32_encode(*decoded);
    const auto again = tarnwick::nats_client::base32_decode(encoded);
    if (!again || *again != *decoded) std::abort();
  }
  return 0;
}
