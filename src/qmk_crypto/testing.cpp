#include "qmk_crypto/testing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "qmk_crypto/base64.h"

namespace tarnwick::qmk_crypto::testing {
namespace {

std::vector<std::uint8_t> rsa_encrypt(const PrivateKey& key, const std::uint8_t* data,
                                      std::size_t size) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
  std::size_t out_size = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &out_size, data, size) <= 0) {
    throw std::runtime_error("RSA encryption setup failed");
  }
  std::vector<std::uint8_t> out(out_size);
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key accepts at most 256 - 11 = 245
  // bytes; longer plaintext throws.
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_size, data, size) <= 0) {
    throw std::runtime_error("RSA encryption failed (plaintext too long?)");
  }
  out.resize(out_size);
  return out;
}

}  // namespace

std::string encrypt_rsa(const PrivateKey& key, std::string_view plaintext) {
  return base64_encode(
      rsa_encrypt(key, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

std::string encrypt_hybrid(const PrivateKey& key, std::string_view plaintext,
                           std::size_t wrapped_key_size) {
  std::uint8_t aes_key[32];
  std::uint8_t nonce[12];
  RAND_bytes(aes_key, sizeof aes_key);
  RAND_bytes(nonce, sizeof nonce);

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> cipher(plaintext.size() + 16);
  int written = 0;
  int final_written = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aes_key, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher.data(), &written,
                        reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher.data() + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16,
                          cipher.data() + written + final_written) != 1) {
    throw std::runtime_error("AES-GCM encryption failed");
  }
  cipher.resize(static_cast<std::size_t>(written + final_written) + 16);

  return "@" + base64_encode(rsa_encrypt(key, aes_key, wrapped_key_size)) + "|" +
         base64_encode(nonce, sizeof nonce) + "|" + base64_encode(cipher);
}

}  // namespace tarnwick::qmk_crypto::testing
