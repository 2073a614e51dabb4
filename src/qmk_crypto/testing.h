#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qmk_crypto/crypto.h"

// Encryption as the core performs it, for tests and benchmarks only: the probe itself never
// encrypts.
namespace tarnwick::qmk_crypto::testing {

// The RSA form: base64 of the PKCS#1 v1.5 ciphertext of `plaintext` (any bytes).
std::string encrypt_rsa(const PrivateKey& key, std::string_view plaintext);

// The hybrid form "@key|nonce|ciphertext". `wrapped_key_size` below 32 wraps only that many bytes
// of the AES key, to produce values whose unwrapped key has the wrong length.
std::string encrypt_hybrid(const PrivateKey& key, std::string_view plaintext,
                           std::size_t wrapped_key_size = 32);

}  // namespace tarnwick::qmk_crypto::testing
