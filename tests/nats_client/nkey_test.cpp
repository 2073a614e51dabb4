#include "nats_client/nkey.h"

#include <gtest/gtest.h>

#include <array>

namespace tarnwick::nats_client {

namespace {

using tarnwick::config::KeyPairType;
using namespace tarnwick::nats_client;

std::vector<std::uint8_t> decode(const std::string& text) {
  auto bytes = base32_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The check sum over everything before the last two bytes, stored little-endian.
void expect_crc(const std::vector<std::uint8_t>& raw) {
  ASSERT_GE(raw.size(), 2u);
  const std::span<const std::uint8_t> body(raw.data(), raw.size() - 2);
  const std::uint16_t stored =
      static_cast<std::uint16_t>(raw[raw.size() - 2] | (raw[raw.size() - 1] << 8));
  EXPECT_EQ(crc16(body), stored);
}

TEST(Nkey, Base32AndCrcKnownValues) {
  const std::string_view foobar = "foobar";
  const std::vector<std::uint8_t> bytes(foobar.begin(), foobar.end());
  EXPECT_EQ(base32_encode(bytes), "MZXW6YTBOI");  // RFC 4648 without the padding
  EXPECT_EQ(base32_encode(std::span<const std::uint8_t>(bytes.data(), 1)), "MY");
  EXPECT_EQ(decode("MZXW6YTBOI"), bytes);
  const std::string_view check = "123456789";
  const std::vector<std::uint8_t> digits(check.begin(), check.end());
  EXPECT_EQ(crc16(digits), 0x31C3);  // the CRC-16/XMODEM check value
  EXPECT_FALSE(base32_decode("ab1").has_value());
}

TEST(Nkey, EveryTypeEncodesSeedAndPublicKeyThatMatch) {
  const struct {
    KeyPairType type;
    char letter;
  } cases[] = {
      {KeyPairType::Server, 'N'},  {KeyPairType::Cluster, 'C'}, {KeyPairType::Operator, 'O'},
      {KeyPairType::Account, 'A'}, {KeyPairType::User, 'U'},    {KeyPairType::Module, 'M'},
      {KeyPairType::Service, 'V'}, {KeyPairType::Curve, 'X'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letter);
    auto pair = create_nkey(c.type);
    ASSERT_TRUE(pair.has_value()) << pair.error().display();
    EXPECT_EQ(pair->public_key.size(), 56u);
    EXPECT_EQ(pair->seed.size(), 58u);
    EXPECT_EQ(pair->public_key[0], c.letter);
    EXPECT_EQ(pair->seed[0], 'S');
    EXPECT_EQ(pair->seed[1], c.letter);

    const auto public_raw = decode(pair->public_key);
    ASSERT_EQ(public_raw.size(), 35u);
    EXPECT_EQ(public_raw[0], public_prefix(c.type));
    expect_crc(public_raw);

    const auto seed_raw = decode(pair->seed);
    ASSERT_EQ(seed_raw.size(), 36u);
    // Five bits of seed prefix, then the five bits of the type prefix across the two bytes.
    EXPECT_EQ(seed_raw[0] & 0xF8, kSeedPrefix);
    const std::uint8_t type_prefix =
        static_cast<std::uint8_t>(((seed_raw[0] & 0x07) << 5) | ((seed_raw[1] & 0xF8) >> 3));
    EXPECT_EQ(type_prefix, public_prefix(c.type));
    expect_crc(seed_raw);

    std::array<std::uint8_t, 32> seed{};
    std::copy(seed_raw.begin() + 2, seed_raw.begin() + 34, seed.begin());
    auto derived = ed25519_public_key(seed);
    ASSERT_TRUE(derived.has_value());
    EXPECT_TRUE(std::equal(derived->begin(), derived->end(), public_raw.begin() + 1));
  }
}

TEST(Nkey, TwoPairsDiffer) {
  auto a = create_nkey(KeyPairType::User);
  auto b = create_nkey(KeyPairType::User);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->seed, b->seed);
  EXPECT_NE(a->public_key, b->public_key);
}

}  // namespace

}  // namespace tarnwick::nats_client
