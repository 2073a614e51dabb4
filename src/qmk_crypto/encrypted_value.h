#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include "qmk_crypto/error.h"

namespace tarnwick::qmk_crypto {

// A parsed setting value: the RSA form holds the RSA ciphertext of the plaintext; the hybrid form
// ("@key|nonce|ciphertext") an RSA-wrapped AES-256 key, the GCM nonce and the GCM ciphertext
// followed by its 16-byte tag.
struct EncryptedValue {
  struct Rsa {
    std::vector<std::uint8_t> ciphertext;
  };
  struct Aes {
    std::vector<std::uint8_t> encrypted_key;
    std::vector<std::uint8_t> nonce;  // exactly 12 bytes
    std::vector<std::uint8_t> ciphertext;
  };

  std::variant<Rsa, Aes> form;

  static std::expected<EncryptedValue, CryptoError> parse(std::string_view text);
};

}  // namespace tarnwick::qmk_crypto
