// The encrypted-value parser and its base64 on arbitrary text. Whatever parses is decrypted with
// the run's key (a failure is an error value, never a crash); base64 accepts only the one text it
// writes for the bytes, and writes what it reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qmk_crypto/base64.h"
#include "qmk_crypto/crypto.h"
#include "qmk_crypto/encrypted_value.h"

namespace {

const tarnwick::qmk_crypto::PrivateKey& run_key() {
  static const tarnwick::qmk_crypto::PrivateKey key = tarnwick::qmk_crypto::generate_key_pair();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = tarnwick::qmk_crypto::base64_decode(text)) {
    if (tarnwick::qmk_crypto::base64_encode(*bytes) != text) std::abort();
  }
  const std::string written = tarnwick::qmk_crypto::base64_encode(data, size);
  auto read = tarnwick::qmk_crypto::base64_decode(written);
  if (!read || read->size() != size ||
      (size != 0 && !std::equal(read->begin(), read->end(), data))) {
    std::abort();
  }

  auto parsed = tarnwick::qmk_crypto::EncryptedValue::parse(text);
  if (!parsed) {
    if (parsed.error().debug().empty()) std::abort();
    return 0;
  }
  if (const auto* aes = std::get_if<tarnwick::qmk_crypto::EncryptedValue::Aes>(&parsed->form)) {
    if (aes->nonce.size() != 12) std::abort();
  }
  auto plaintext = tarnwick::qmk_crypto::decrypt(run_key(), *parsed);
  if (!plaintext && plaintext.error().debug().empty()) std::abort();
  return 0;
}
