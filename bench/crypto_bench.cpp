// Decryptions of setting values per second on one core, next to the bare OpenSSL private-key
// operation on the same key: the parse, base64 and UTF-8 check should add little to it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "qmk_crypto/base64.h"
#include "qmk_crypto/crypto.h"
#include "qmk_crypto/testing.h"

namespace {

const tarnwick::qmk_crypto::PrivateKey& key() {
  static const tarnwick::qmk_crypto::PrivateKey k = tarnwick::qmk_crypto::generate_key_pair();
  return k;
}

void BM_DecryptRsaForm(benchmark::State& state) {
  const std::string text =
      tarnwick::qmk_crypto::testing::encrypt_rsa(key(), "a fairly ordinary password");
  for (auto _ : state) {
    auto value = tarnwick::qmk_crypto::EncryptedValue::parse(text);
    auto plain = tarnwick::qmk_crypto::decrypt(key(), *value);
    benchmark::DoNotOptimize(plain);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptRsaForm);

void BM_DecryptHybridForm(benchmark::State& state) {
  const std::string text =
      tarnwick::qmk_crypto::testing::encrypt_hybrid(key(), std::string(1024, 's'));
  for (auto _ : state) {
    auto value = tarnwick::qmk_crypto::EncryptedValue::parse(text);
    auto plain = tarnwick::qmk_crypto::decrypt(key(), *value);
    benchmark::DoNotOptimize(plain);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptHybridForm);

// The baseline: one PKCS#1 v1.5 private-key decryption straight through OpenSSL.
void BM_OpenSslRsaPrivateDecrypt(benchmark::State& state) {
  const std::string text =
      tarnwick::qmk_crypto::testing::encrypt_rsa(key(), "a fairly ordinary password");
  const auto cipher = *tarnwick::qmk_crypto::base64_decode(text);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key().get(), nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY_decrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  unsigned char out[256];
  for (auto _ : state) {
    std::size_t size = sizeof out;
    EVP_PKEY_decrypt(ctx.get(), out, &size, cipher.data(), cipher.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslRsaPrivateDecrypt);

}  // namespace

BENCHMARK_MAIN();
