#include "qmk_crypto/error.h"

namespace tarnwick::qmk_crypto {

std::string CryptoError::debug() const {
  switch (kind) {
    case CryptoErrorKind::RsaError:
      return "RsaError(" + detail + ")";
    case CryptoErrorKind::DecodeError:
      return "DecodeError(" + detail + ")";
    case CryptoErrorKind::Utf8Error:
      return "Utf8Error(" + detail + ")";
    case CryptoErrorKind::HybridParsingError:
      return "HybridParsingError";
    case CryptoErrorKind::HybridDecryptionError:
      return "HybridDecryptionError";
  }
  return "CryptoError";
}

}  // namespace tarnwick::qmk_crypto
