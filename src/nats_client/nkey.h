#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "config/cli.h"

// NATS NKeys: Ed25519 key pairs written as base32 (no padding) with a type prefix and a CRC16
// check sum.
namespace tarnwick::nats_client {

struct NkeyError {
  std::string cause;
  std::string display() const { return cause; }
};

struct NkeyPair {
  std::string seed;        // "S" followed by the type letter: a secret
  std::string public_key;  // the type letter first
};

// The prefix byte of a public key of the type (the first base32 letter follows from it).
std::uint8_t public_prefix(config::KeyPairType type);
inline constexpr std::uint8_t kSeedPrefix = 18 << 3;

// RFC 4648 base32, upper case, no padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> base32_decode(std::string_view text);
// CRC-16/XMODEM (polynomial 0x1021, start 0), appended little-endian.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// The two texts from a 32-byte seed and its Ed25519 public key.
std::string encode_seed(config::KeyPairType type, std::span<const std::uint8_t, 32> seed);
std::string encode_public(config::KeyPairType type, std::span<const std::uint8_t, 32> public_key);

// A new pair from fresh randomness.
std::expected<NkeyPair, NkeyError> create_nkey(config::KeyPairType type);

// The Ed25519 public key of a raw 32-byte seed.
std::expected<std::array<std::uint8_t, 32>, NkeyError> ed25519_public_key(
    std::span<const std::uint8_t, 32> seed);

}  // namespace tarnwick::nats_client
