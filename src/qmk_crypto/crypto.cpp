#include "qmk_crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick::qmk_crypto {
namespace {

constexpr int kModulusBits = 2048;
constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

}  // namespace

namespace detail {

// Private-key decryption contexts, each on its own copy of the key and used by one thread at a
// time. OpenSSL gives a key one blinding state of its own thread and makes every other thread
// share a second one under a lock, which held concurrent decryptions to about half the cores; a
// copy has blinding of its own, and its context is set up once rather than per operation. There
// are as many as decryptions have ever run at once, and they go with the key.
struct DecryptionContexts {
  std::mutex mutex;
  std::vector<PkeyCtx> idle;
};

}  // namespace detail

namespace {

// A context taken from the key's idle ones (or made), given back when done unless an operation
// on it failed.
class Borrowed {
 public:
  explicit Borrowed(const PrivateKey& key) : contexts_(key.contexts()) {
    {
      const std::lock_guard lock(contexts_.mutex);
      if (!contexts_.idle.empty()) {
        ctx_ = std::move(contexts_.idle.back());
        contexts_.idle.pop_back();
        return;
      }
    }
    // The context holds its own reference to the copy. A key that cannot be copied is used
    // itself, with OpenSSL's shared blinding.
    EVP_PKEY* copy = EVP_PKEY_dup(key.get());
    ctx_.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, copy != nullptr ? copy : key.get(), nullptr));
    EVP_PKEY_free(copy);
    if (!ctx_ || EVP_PKEY_decrypt_init(ctx_.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx_.get(), RSA_PKCS1_PADDING) <= 0) {
      ctx_.reset();
    }
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed() {
    if (!ctx_ || failed_) return;
    const std::lock_guard lock(contexts_.mutex);
    contexts_.idle.push_back(std::move(ctx_));
  }
  EVP_PKEY_CTX* get() const { return ctx_.get(); }
  void failed() { failed_ = true; }

 private:
  detail::DecryptionContexts& contexts_;
  PkeyCtx ctx_;
  bool failed_ = false;
};

// Overwrites a buffer that held a secret before it is released.
struct Wiped {
  std::vector<std::uint8_t> bytes;
  ~Wiped() {
    // A plain memset just before the memory is released could be optimised away; OPENSSL_cleanse
    // is not.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Reports the oldest error queued for this thread and discards the rest, so a later failure is not
// described by a stale entry. With an empty queue the result is `what` alone.
std::string openssl_error(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return std::string(what) + ": " + buffer;
}

std::expected<void, CryptoError> rsa_decrypt(const PrivateKey& key,
                                             const std::vector<std::uint8_t>& ciphertext,
                                             Wiped& plaintext) {
  auto rsa_error = [](const char* what) {
    return std::unexpected(CryptoError{CryptoErrorKind::RsaError, openssl_error(what)});
  };
  Borrowed ctx(key);
  if (ctx.get() == nullptr) return rsa_error("decryption setup failed");
  std::size_t size = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, ciphertext.data(), ciphertext.size()) <= 0) {
    ctx.failed();
    return rsa_error("decryption failed");
  }
  plaintext.bytes.resize(size);
  if (EVP_PKEY_decrypt(ctx.get(), plaintext.bytes.data(), &size, ciphertext.data(),
                       ciphertext.size()) <= 0) {
    ctx.failed();
    return rsa_error("decryption failed");
  }
  plaintext.bytes.resize(size);
  return {};
}

std::expected<void, CryptoError> aes_gcm_decrypt(const Wiped& aes_key,
                                                 const EncryptedValue::Aes& value,
                                                 Wiped& plaintext) {
  // Each failure in this function returns this same error without detail, so the caller cannot
  // tell a short input from a tag mismatch.
  const auto failure = std::unexpected(CryptoError{CryptoErrorKind::HybridDecryptionError, {}});
  // Without this check the unsigned subtraction below would wrap. Exactly 16 bytes is allowed: a
  // tag over an empty plaintext.
  if (value.ciphertext.size() < kTagSize) return failure;
  const std::size_t body = value.ciphertext.size() - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce supplied, because the nonce is read using the length in force.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(value.nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, aes_key.bytes.data(), value.nonce.data()) !=
          1) {
    ERR_clear_error();
    return failure;
  }
  // GCM output is as long as its input, so the extra 16 bytes are spare room that the last resize
  // removes.
  plaintext.bytes.resize(body + kTagSize);
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), plaintext.bytes.data(), &written, value.ciphertext.data(),
                        static_cast<int>(body)) != 1) {
    ERR_clear_error();
    return failure;
  }
  std::vector<std::uint8_t> tag(value.ciphertext.end() - kTagSize, value.ciphertext.end());
  int final_written = 0;
  // The tag must be set before the final call, which is where it is verified. Until that succeeds,
  // the bytes in `plaintext` are unauthenticated and must not be used.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plaintext.bytes.data() + written, &final_written) != 1) {
    ERR_clear_error();
    return failure;
  }
  plaintext.bytes.resize(static_cast<std::size_t>(written + final_written));
  return {};
}

// Offset of the first byte that is not part of a valid UTF-8 sequence, or nothing.
std::optional<std::size_t> invalid_utf8_at(const std::vector<std::uint8_t>& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a sequence.
      return i;
    }
    // A sequence cut off by the end of the input is reported at its first byte.
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // `min` refuses overlong forms: C0 80 decodes to 0, below 0x80. The range test refuses
    // surrogates: ED A0 80 decodes to 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace

void PrivateKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

PrivateKey::PrivateKey(EVP_PKEY* key)
    : key_(key, Free{}), contexts_(std::make_shared<detail::DecryptionContexts>()) {}

PrivateKey generate_key_pair() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kModulusBits) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0 || key == nullptr) {
    std::fprintf(stderr, "Failed to generate the RSA key pair (%s)\n",
                 openssl_error("key generation failed").c_str());
    std::abort();
  }
  return PrivateKey(key);
}

std::vector<std::uint8_t> export_public_key(const PrivateKey& key) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it has to go back through
  // OPENSSL_free once copied.
  const int size = i2d_PUBKEY(key.get(), &der);
  if (size <= 0 || der == nullptr) {
    // Only a key that did not come from generate_key_pair can get here.
    std::fprintf(stderr, "Failed to export the public key (%s)\n",
                 openssl_error("export failed").c_str());
    std::abort();
  }
  std::vector<std::uint8_t> out(der, der + size);
  OPENSSL_free(der);
  return out;
}

std::expected<std::string, CryptoError> decrypt(const PrivateKey& key,
                                                const EncryptedValue& value) {
  Wiped plaintext;
  if (const auto* rsa = std::get_if<EncryptedValue::Rsa>(&value.form)) {
    if (auto ok = rsa_decrypt(key, rsa->ciphertext, plaintext); !ok) {
      return std::unexpected(ok.error());
    }
  } else {
    const auto& aes = std::get<EncryptedValue::Aes>(value.form);
    Wiped aes_key;
    if (auto ok = rsa_decrypt(key, aes.encrypted_key, aes_key); !ok) {
      return std::unexpected(ok.error());
    }
    // OpenSSL takes the key as a bare pointer and reads 32 bytes for AES-256, so a shorter
    // unwrapped key would be read past its end.
    if (aes_key.bytes.size() != kAesKeySize) {
      return std::unexpected(CryptoError{CryptoErrorKind::HybridDecryptionError, {}});
    }
    if (auto ok = aes_gcm_decrypt(aes_key, aes, plaintext); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (auto bad = invalid_utf8_at(plaintext.bytes)) {
    return std::unexpected(CryptoError{CryptoErrorKind::Utf8Error,
                                       "invalid utf-8 sequence at offset " + std::to_string(*bad)});
  }
  return std::string(plaintext.bytes.begin(), plaintext.bytes.end());
}

}  // namespace tarnwick::qmk_crypto
