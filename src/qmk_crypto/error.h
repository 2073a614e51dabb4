#pragma once

#include <cstddef>
#include <string>

namespace tarnwick::qmk_crypto {

enum class CryptoErrorKind {
  RsaError,
  DecodeError,
  Utf8Error,
  HybridParsingError,
  HybridDecryptionError,
};

// The failure of parsing or decrypting an encrypted setting value. Callers only tell success from
// failure ("Failed to decrypt"), so there is no display text; the debug form names the variant and,
// for the first three, the inner failure. A Utf8Error never carries the decrypted bytes: they are
// the secret.
struct CryptoError {
  CryptoErrorKind kind;
  std::string detail;  // inner failure for RsaError and DecodeError; the offset for Utf8Error

  std::string debug() const;
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

}  // namespace tarnwick::qmk_crypto
