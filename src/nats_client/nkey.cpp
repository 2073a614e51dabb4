#include "nats_client/nkey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace tarnwick::nats_client {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string openssl_cause(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buffer[256] = {};
  ERR_error_string_n(code, buffer, sizeof buffer);
  return std::string(what) + ": " + buffer;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

void append_crc(std::vector<std::uint8_t>& raw) {
  const std::uint16_t sum = crc16(raw);
  raw.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  raw.push_back(static_cast<std::uint8_t>(sum >> 8));
}

}  // namespace

std::uint8_t public_prefix(config::KeyPairType type) {
  switch (type) {
    case config::KeyPairType::Server:
      return 13 << 3;  // N
    case config::KeyPairType::Cluster:
      return 2 << 3;  // C
    case config::KeyPairType::Operator:
      return 14 << 3;  // O
    case config::KeyPairType::Account:
      return 0;  // A
    case config::KeyPairType::User:
      return 20 << 3;  // U
    case config::KeyPairType::Module:
      return 12 << 3;  // M
    case config::KeyPairType::Service:
      return 21 << 3;  // V
    case config::KeyPairType::Curve:
      break;
  }
  return 23 << 3;  // X
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const auto index = kAlphabet.find(c);
    if (index == std::string_view::npos) return std::unexpected("invalid base32 character");
    buffer = (buffer << 5) | static_cast<std::uint32_t>(index);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : bytes) {
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string encode_seed(config::KeyPairType type, std::span<const std::uint8_t, 32> seed) {
  const std::uint8_t prefix = public_prefix(type);
  std::vector<std::uint8_t> raw;
  raw.reserve(36);
  // The seed prefix and the type prefix share the first two bytes, five bits each.
  raw.push_back(static_cast<std::uint8_t>(kSeedPrefix | (prefix >> 5)));
  raw.push_back(static_cast<std::uint8_t>((prefix & 0x1F) << 3));
  raw.insert(raw.end(), seed.begin(), seed.end());
  append_crc(raw);
  std::string text = base32_encode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

std::string encode_public(config::KeyPairType type, std::span<const std::uint8_t, 32> public_key) {
  std::vector<std::uint8_t> raw;
  raw.reserve(35);
  raw.push_back(public_prefix(type));
  raw.insert(raw.end(), public_key.begin(), public_key.end());
  append_crc(raw);
  return base32_encode(raw);
}

std::expected<std::array<std::uint8_t, 32>, NkeyError> ed25519_public_key(
    std::span<const std::uint8_t, 32> seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected(NkeyError{openssl_cause("could not read the Ed25519 seed")});
  std::array<std::uint8_t, 32> public_key{};
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != 32) {
    return std::unexpected(NkeyError{openssl_cause("could not take the Ed25519 public key")});
  }
  return public_key;
}

std::expected<NkeyPair, NkeyError> create_nkey(config::KeyPairType type) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected(NkeyError{openssl_cause("could not generate an Ed25519 key")});

  std::array<std::uint8_t, 32> public_key{};
  std::size_t public_length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &public_length) != 1 ||
      public_length != 32) {
    return std::unexpected(NkeyError{openssl_cause("could not take the Ed25519 public key")});
  }
  NkeyPair pair;
  pair.public_key = encode_public(type, public_key);

  std::array<std::uint8_t, 32> seed{};
  std::size_t seed_length = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &seed_length) != 1 ||
      seed_length != 32) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return std::unexpected(NkeyError{openssl_cause("could not take the Ed25519 seed")});
  }
  pair.seed = encode_seed(type, seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

}  // namespace tarnwick::nats_client
