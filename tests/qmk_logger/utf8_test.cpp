/*
 * Tests is_utf8 with well-formed and malformed strings, then with a single flaw moved through each
 * position of texts of up to 40 bytes.
 */
#include "qmk_logger/utf8.h"

#include <gtest/gtest.h>

namespace tarnwick::qmk_logger {

namespace {

using qmk_logger::is_utf8;

TEST(Utf8, AcceptsWellFormedText) {
  for (const char* text : {"", "plain ascii text longer than eight", "é", "€", "𝄞",
                           "\xF4\x8F\xBF\xBF", "mixed é and € and 𝄞 in a longer text"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(is_utf8(text));
  }
  // Through a const char* the text would end at the NUL and be empty, hence the explicit length.
  EXPECT_TRUE(is_utf8(std::string_view("\0", 1)));
}

TEST(Utf8, RefusesMalformedText) {
  // The entries cover stray continuation bytes, overlong forms (C0 80), truncated sequences,
  // surrogates (ED A0 80 is U+D800) and values above U+10FFFF (F4 90 80 80). The last five put the
  // flaw behind 8 to 24 plain bytes.
  for (const char* text : {
           "\x80",
           "\xBF",
           "\xC0\x80",
           "\xC1\xBF",
           "\xC3",
           "\xE2\x82",
           "\xE0\x80\x80",
           "\xED\xA0\x80",
           "\xED\xBF\xBF",
           "\xF0\x80\x80\x80",
           "\xF4\x90\x80\x80",
           "\xF5\x80\x80\x80",
           "\xFF",
           "\xFE",
           "\xC3\x28",
           "\xE2\x28\xA1",
           "abcdefgh\x80",
           "abcdefghijklmno\xE2\x82",
           "0123456789abcde\xFF",
           "0123456789abcdef0123456\x80",
           "0123456789abcdef01234567\xC3",
       }) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_FALSE(is_utf8(text));
  }
}

// Plain text of any length is taken in word-sized steps, so one odd byte must be found wherever
// it stands.
TEST(Utf8, FindsOneBadByteAtEveryPlaceOfEveryLength) {
  for (std::size_t size = 1; size <= 40; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      std::string text(size, 'a');
      text[at] = '\x80';
      EXPECT_FALSE(is_utf8(text)) << size << " " << at;
      // C3 A9 is "é" and takes two bytes, so the last position has no room for it.
      if (at + 1 < size) {
        text[at] = '\xC3';
        text[at + 1] = '\xA9';
        EXPECT_TRUE(is_utf8(text)) << size << " " << at;
      }
    }
  }
}

}  // namespace

}  // namespace tarnwick::qmk_logger
