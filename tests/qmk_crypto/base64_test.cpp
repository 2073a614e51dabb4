/*
 * Checks that decoding is strict and that encoding can be reversed: a table pairs texts with their
 * bytes or a refusal, and a loop takes buffers of 0 to 63 bytes there and back.
 */
#include "qmk_crypto/base64.h"

#include <gtest/gtest.h>

namespace tarnwick::qmk_crypto {
namespace {

struct Case {
  std::string_view name;
  std::string_view text;
  std::optional<std::string_view> decoded;  // nothing: refused
};

// Unused low bits of the last character must be zero. In "QQ==" the second Q is 010000: two bits
// finish the byte and four zeros remain. R is 010001, so "QR==" leaves a one behind and is
// refused.
const Case kCases[] = {
    {"empty", "", ""},
    {"one byte", "QQ==", "A"},
    {"two bytes", "QUI=", "AB"},
    {"three bytes", "QUJD", "ABC"},
    {"plus and slash", "+/8=", "\xfb\xff"},
    {"missing padding", "QUI", std::nullopt},
    {"missing both pads", "QQ", std::nullopt},
    {"space inside", "QU I=", std::nullopt},
    {"line break at end", "QUJD\n", std::nullopt},
    {"line break inside", "QUJD\nQUJD", std::nullopt},
    {"trailing bits after one byte", "QR==", std::nullopt},
    {"trailing bits after two bytes", "QUJ=", std::nullopt},
    {"padding in the middle", "QQ==QUJD", std::nullopt},
    {"padding first", "=QUJ", std::nullopt},
    {"three pads", "Q===", std::nullopt},
    {"url-safe alphabet", "-_8=", std::nullopt},
};

TEST(Base64, StrictDecoding) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = base64_decode(c.text);
    if (c.decoded) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(std::string(result->begin(), result->end()), *c.decoded);
    } else {
      EXPECT_FALSE(result.has_value());
    }
  }
}

TEST(Base64, EncodeDecodeRoundTripAllLengths) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 64; ++n) {
    auto text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
    // Growing the buffer last makes its length equal n in each round, beginning with empty input.
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace tarnwick::qmk_crypto
