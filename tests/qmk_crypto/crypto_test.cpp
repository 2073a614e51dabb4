/*
 * Checks the decryption of values that arrive as text in one of two forms: base64 of an RSA
 * ciphertext, or an at sign followed by wrapped key, nonce and ciphertext, each in base64 and
 * separated by bars. Tests build such texts with the encrypt helpers, sometimes damage them, and
 * pass them through a helper that parses first and decrypts second. Errors are compared by kind,
 * which also shows the step that refused the value. Keys are generated at run time, except for one
 * read from a fixture file.
 */
#include "qmk_crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "qmk_crypto/base64.h"
#include "qmk_crypto/testing.h"

namespace tarnwick::qmk_crypto {
namespace {

using testing::encrypt_hybrid;
using testing::encrypt_rsa;

// Generating an RSA key is slow, so one is made on first use and shared by the tests that need no
// key of their own.
const PrivateKey& test_key() {
  static const PrivateKey key = generate_key_pair();
  return key;
}

// A file that cannot be opened gives an empty string and no error, so the caller notices only when
// it uses the text.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::expected<std::string, CryptoError> parse_and_decrypt(const PrivateKey& key,
                                                          std::string_view text) {
  auto value = EncryptedValue::parse(text);
  // A parsing error is passed on unchanged, so callers see the same error type whichever step
  // failed.
  if (!value) return std::unexpected(value.error());
  return decrypt(key, *value);
}

// Flips one bit of the last base64 piece's decoded bytes and re-encodes it.
std::string flip_bit_in_ciphertext(const std::string& hybrid, std::size_t byte_from_end) {
  const auto bar = hybrid.rfind('|');
  // The result is used unchecked, so the text must be a well-formed hybrid value whose last piece
  // is the ciphertext.
  auto bytes = *base64_decode(std::string_view(hybrid).substr(bar + 1));
  // Counting starts at the last byte. The tag is the final 16 bytes, so 0 hits the tag and 16 hits
  // the last encrypted byte before it. The offset must be smaller than the decoded length.
  bytes[bytes.size() - 1 - byte_from_end] ^= 0x01;
  return hybrid.substr(0, bar + 1) + base64_encode(bytes);
}

// Passes the size explicitly, so text with zero bytes in it is encoded whole.
std::string b64(std::string_view s) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(EncryptedValue, ParsingFailuresInCheckOrder) {
  const std::string key_piece = b64(std::string(256, 'k'));
  const std::string nonce12 = b64("123456789012");
  struct Case {
    std::string name;
    std::string text;
    CryptoErrorKind kind;
  };
  // Several texts have two faults, and the expected kind tells which is found first. "@QUI" has a
  // badly padded key and no nonce; DecodeError shows that the key is decoded before the nonce is
  // looked for. The 13-byte nonce comes before "!!!", which is not base64, and HybridParsingError
  // shows that the nonce's length is checked first. With a leading space the text no longer starts
  // with the at sign, so it is read as the RSA form.
  const Case cases[] = {
      {"at sign alone", "@", CryptoErrorKind::HybridParsingError},
      {"two pieces, no ciphertext", "@" + key_piece + "|" + nonce12,
       CryptoErrorKind::HybridParsingError},
      {"eleven-byte nonce, no third piece", "@" + key_piece + "|" + b64("12345678901"),
       CryptoErrorKind::HybridParsingError},
      {"thirteen-byte nonce before a bad third piece",
       "@" + key_piece + "|" + b64("1234567890123") + "|!!!", CryptoErrorKind::HybridParsingError},
      {"bad key piece before missing nonce", "@QUI", CryptoErrorKind::DecodeError},
      {"bad nonce base64", "@" + key_piece + "|QU I=|" + b64("x"), CryptoErrorKind::DecodeError},
      {"bad ciphertext base64", "@" + key_piece + "|" + nonce12 + "|QUI",
       CryptoErrorKind::DecodeError},
      {"rsa form without padding", "QUI", CryptoErrorKind::DecodeError},
      {"space before the at sign", " @" + key_piece, CryptoErrorKind::DecodeError},
      {"line break in rsa form", b64("abc") + "\n", CryptoErrorKind::DecodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = EncryptedValue::parse(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind, c.kind) << value.error().debug();
  }
}

TEST(EncryptedValue, EmptyTextIsTheRsaFormAndFailsToDecrypt) {
  auto value = EncryptedValue::parse("");
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(std::holds_alternative<EncryptedValue::Rsa>(value->form));
  EXPECT_TRUE(std::get<EncryptedValue::Rsa>(value->form).ciphertext.empty());
  auto plain = decrypt(test_key(), *value);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind, CryptoErrorKind::RsaError);
}

TEST(Decrypt, RoundTripsInBothForms) {
  // 245 bytes is the longest text a 2048-bit key can take directly: 256 bytes less the 11 that
  // PKCS#1 v1.5 padding needs.
  const std::string texts[] = {"", "secret", "p\xC3\xA4ssw\xC3\xB6rd \xF0\x9F\x94\x91",
                               std::string(245, 'x')};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(parse_and_decrypt(test_key(), encrypt_rsa(test_key(), text)).value(), text);
    EXPECT_EQ(parse_and_decrypt(test_key(), encrypt_hybrid(test_key(), text)).value(), text);
  }
}

TEST(Decrypt, LongSecretsNeedTheHybridForm) {
  // One byte over the limit makes the helper throw. The hybrid form has no such limit, since RSA
  // wraps only the key there.
  EXPECT_THROW(encrypt_rsa(test_key(), std::string(246, 'x')), std::runtime_error);
  const std::string long_secret(5000, 'y');
  EXPECT_EQ(parse_and_decrypt(test_key(), encrypt_hybrid(test_key(), long_secret)).value(),
            long_secret);
}

TEST(Decrypt, PiecesAfterTheThirdAreIgnored) {
  const auto value = encrypt_hybrid(test_key(), "kept");
  // "garbage !!" is not valid base64, so this passes only if the extra pieces are not even
  // decoded.
  EXPECT_EQ(parse_and_decrypt(test_key(), value + "|garbage !!|more").value(), "kept");
  EXPECT_EQ(parse_and_decrypt(test_key(), value + "|").value(), "kept");
}

// Threads share the key's decryption contexts: every thread gets its own values back, failures
// between them included, and a context a failure discarded leaves the others working.
TEST(Decrypt, ManyThreadsAtOnceEachGetTheirOwnValues) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  const PrivateKey key = generate_key_pair();
  const PrivateKey copy = key;  // copies share the contexts
  const std::string garbage = b64(std::string(256, 'z'));
  // The values are encrypted before the threads start and only read afterwards, so they need no
  // lock.
  std::vector<std::vector<std::string>> values(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string plain = "thread " + std::to_string(t) + " value " + std::to_string(r);
      values[t].push_back(r % 2 == 0 ? encrypt_rsa(key, plain) : encrypt_hybrid(key, plain));
    }
  }
  std::atomic<int> wrong{0};
  std::atomic<int> failures_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // The copy is used in rounds 0, 3, 6 and 9. Even rounds hold RSA values and odd ones
        // hybrid values, so the copy and the original both meet each form.
        const PrivateKey& use = r % 3 == 0 ? copy : key;
        auto plain = parse_and_decrypt(use, values[t][r]);
        const std::string expected = "thread " + std::to_string(t) + " value " + std::to_string(r);
        if (!plain || *plain != expected) ++wrong;
        auto bad = parse_and_decrypt(use, garbage);
        if (!bad && bad.error().kind == CryptoErrorKind::RsaError) ++failures_seen;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failures_seen.load(), kThreads * kRounds);
}

TEST(Decrypt, FailureKinds) {
  const PrivateKey other = generate_key_pair();
  const auto hybrid = encrypt_hybrid(test_key(), "authentic");
  struct Case {
    std::string name;
    std::string text;
    CryptoErrorKind kind;
  };
  // The third argument of encrypt_hybrid sets the wrapped key's length: RSA unwraps the short
  // keys, and the hybrid step then refuses them. "short" has 5 bytes, fewer than the 16 of a tag.
  // Among the bad texts, FF never occurs in UTF-8, C3 must be followed by a continuation byte,
  // which 28 is not, and ED A0 80 would encode the surrogate U+D800.
  const Case cases[] = {
      {"16-byte wrapped key", encrypt_hybrid(test_key(), "x", 16),
       CryptoErrorKind::HybridDecryptionError},
      {"24-byte wrapped key", encrypt_hybrid(test_key(), "x", 24),
       CryptoErrorKind::HybridDecryptionError},
      {"bit flipped in the tag", flip_bit_in_ciphertext(hybrid, 0),
       CryptoErrorKind::HybridDecryptionError},
      {"bit flipped in the ciphertext", flip_bit_in_ciphertext(hybrid, 16),
       CryptoErrorKind::HybridDecryptionError},
      {"ciphertext shorter than the tag", hybrid.substr(0, hybrid.rfind('|') + 1) + b64("short"),
       CryptoErrorKind::HybridDecryptionError},
      {"not utf-8, rsa form", encrypt_rsa(test_key(), "ok \xFF\xFE"), CryptoErrorKind::Utf8Error},
      {"not utf-8, hybrid form", encrypt_hybrid(test_key(), "\xC3\x28"),
       CryptoErrorKind::Utf8Error},
      {"surrogate is not utf-8", encrypt_rsa(test_key(), "\xED\xA0\x80"),
       CryptoErrorKind::Utf8Error},
      {"garbage rsa ciphertext", b64(std::string(256, 'z')), CryptoErrorKind::RsaError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = parse_and_decrypt(test_key(), c.text);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().kind, c.kind) << plain.error().debug();
  }

  // A value for another run's key: RSA padding fails, unless the OpenSSL in use answers bad
  // padding with a random plaintext (implicit rejection), which then is almost never UTF-8.
  auto foreign = parse_and_decrypt(test_key(), encrypt_rsa(other, "for another run"));
  ASSERT_FALSE(foreign.has_value());
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
  EXPECT_TRUE(foreign.error().kind == CryptoErrorKind::RsaError ||
              foreign.error().kind == CryptoErrorKind::Utf8Error);
#else
  EXPECT_EQ(foreign.error().kind, CryptoErrorKind::RsaError);
#endif
}

TEST(Decrypt, Utf8ErrorNeverCarriesTheDecryptedBytes) {
  // Only the last byte is invalid. The readable start would show up if the error quoted the text
  // or its valid part.
  const std::string secret = "hunter2-\xFF";
  auto plain = parse_and_decrypt(test_key(), encrypt_hybrid(test_key(), secret));
  ASSERT_FALSE(plain.has_value());
  ASSERT_EQ(plain.error().kind, CryptoErrorKind::Utf8Error);
  EXPECT_EQ(plain.error().debug().find("hunter2"), std::string::npos) << plain.error().debug();
}

TEST(CryptoError, DebugForms) {
  // Both hybrid kinds print as the bare name, while the decode and RSA kinds add their message in
  // parentheses.
  EXPECT_EQ((CryptoError{CryptoErrorKind::HybridParsingError, {}}).debug(), "HybridParsingError");
  EXPECT_EQ((CryptoError{CryptoErrorKind::HybridDecryptionError, {}}).debug(),
            "HybridDecryptionError");
  EXPECT_EQ((CryptoError{CryptoErrorKind::DecodeError, "Invalid input length 3."}).debug(),
            "DecodeError(Invalid input length 3.)");
  EXPECT_EQ((CryptoError{CryptoErrorKind::RsaError, "x"}).debug(), "RsaError(x)");
}

TEST(KeyPair, ExportIsDerSubjectPublicKeyInfoOfTheKey) {
  const auto der = export_public_key(test_key());
  // SEQUENCE { SEQUENCE { rsaEncryption, NULL }, BIT STRING { RSAPublicKey } } for 2048 bits.
  ASSERT_EQ(der.size(), 294u);
  const std::uint8_t prefix[] = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86,
                                 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
  // The size assertion above guarantees that der has enough bytes for this comparison.
  EXPECT_TRUE(std::equal(std::begin(prefix), std::end(prefix), der.begin()));

  // d2i_PUBKEY moves the pointer it is given past what it has read, so it gets a separate
  // variable.
  const unsigned char* p = der.data();
  EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(parsed), 2048);
  // Starting from null makes OpenSSL allocate the number, which the test then has to free.
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(parsed, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  // The result is compared with 1 because EVP_PKEY_eq reports keys it cannot compare with a
  // negative number, which would count as true.
  EXPECT_EQ(EVP_PKEY_eq(parsed, test_key().get()), 1);
  EVP_PKEY_free(parsed);
}

TEST(KeyPair, EveryRunHasItsOwnKey) {
  EXPECT_NE(export_public_key(test_key()), export_public_key(generate_key_pair()));
}

// A value made by the openssl command-line tool (pkeyutl, PKCS#1 v1.5) for a fixed test key.
TEST(Decrypt, ValueEncryptedByOpenSslTool) {
  const std::string pem = read_file(std::string(CRYPTO_FIXTURES) + "/test_key.pem");
  // The BIO reads from pem's own memory without copying it, so pem must stay alive until the key
  // has been read.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(raw, nullptr);
  const PrivateKey fixture_key(raw);
  std::string text = read_file(std::string(CRYPTO_FIXTURES) + "/rsa_fixture.b64");
  // The file's text is passed on as it is, and a line break is refused in the RSA form, so the
  // fixture must not end with one.
  EXPECT_EQ(parse_and_decrypt(fixture_key, text).value(), "fixture secret \xC3\xA9");
}

}  // namespace
}  // namespace tarnwick::qmk_crypto
