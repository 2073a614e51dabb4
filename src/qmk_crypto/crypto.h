#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "qmk_crypto/encrypted_value.h"
#include "qmk_crypto/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tarnwick::qmk_crypto {

namespace detail {
struct DecryptionContexts;
}

// The run's RSA private key. Immutable after creation and shared read-only by every thread that
// decrypts; it is never written anywhere. Copies share the key and its decryption contexts.
class PrivateKey {
 public:
  explicit PrivateKey(EVP_PKEY* key);  // takes ownership
  EVP_PKEY* get() const { return key_.get(); }
  detail::DecryptionContexts& contexts() const { return *contexts_; }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<detail::DecryptionContexts> contexts_;
};

// A fresh 2048-bit key with exponent 65537 from the OS random source. A failing random source
// leaves the probe unable to work at all, so this aborts rather than returning an error.
PrivateKey generate_key_pair();

// The public half as DER SubjectPublicKeyInfo (rsaEncryption with NULL parameters).
std::vector<std::uint8_t> export_public_key(const PrivateKey& key);

std::expected<std::string, CryptoError> decrypt(const PrivateKey& key, const EncryptedValue& value);

}  // namespace tarnwick::qmk_crypto
