#include "qmk_logger/debug_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qmk_logger/field.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::qmk_logger {
namespace {

struct QuoteCase {
  std::string text;
  std::string escaped;  // without the surrounding quotes
  bool utf8;
};

// Every text is checked in all its shapes: escaped, quoted, as a path and as a log field, so that
// the error texts, the record debug forms and the log lines cannot drift apart.
TEST(DebugQuoted, EscapesControlsQuotesAndInvalidUtf8) {
  const QuoteCase cases[] = {
      {"", "", true},
      {"/opt/mods/libx.so", "/opt/mods/libx.so", true},
      {" ~'$#=", " ~'$#=", true},  // printable ASCII stays, single quotes included
      {"a\"b", "a\\\"b", true},
      {"back\\slash", "back\\\\slash", true},
      {"\\\"", "\\\\\\\"", true},  // the backslash is doubled, not the one escaping the quote
      {"line\nfeed\ttab\rcr", "line\\nfeed\\ttab\\rcr", true},
      {std::string("nul\0x", 5), "nul\\0x", true},
      {std::string("\0\0", 2), "\\0\\0", true},
      {"\x01", "\\u{1}", true},  // lower-case hex without leading zeros
      {"bell\x07", "bell\\u{7}", true},
      {"esc\x1b[0m", "esc\\u{1b}[0m", true},
      {"\x1f", "\\u{1f}", true},
      {"del\x7f", "del\\u{7f}", true},
      {"\xc2\x80", "\\u{80}", true},  // the C1 controls, U+0080 to U+009F
      {"next line\xc2\x85", "next line\\u{85}", true},
      {"csi\xc2\x9b", "csi\\u{9b}", true},
      {"\xc2\x9f", "\\u{9f}", true},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0", true},  // the first printable character after them
      {"caf\xc3\xa9", "caf\xc3\xa9", true},
      {"\xe2\x82\xac 5", "\xe2\x82\xac 5", true},      // three bytes
      {"\xe2\x80\xa8", "\xe2\x80\xa8", true},          // other separators stay as they are
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},  // four bytes
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last one
      {"caf\xe9", "caf\\xe9", false},                  // Latin-1, not UTF-8
      {"\x80", "\\x80", false},                        // a continuation byte alone
      {"\xff\xfe", "\\xff\\xfe", false},
      {"\xc0\xaf", "\\xc0\\xaf", false},  // overlong "/"
      {"\xc1\xbf", "\\xc1\\xbf", false},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf", false},
      {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf", false},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", false},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80", false},
      {"\xe2\x82", "\\xe2\\x82", false},         // cut off at the end
      {"\xe2\x82z", "\\xe2\\x82z", false},       // cut off before ASCII
      {"\xc3\"", "\\xc3\\\"", false},            // the quote after a broken lead is still escaped
      {"\xc2\n", "\\xc2\\n", false},             // and so is the line feed
      {"\xe9\xc3\xa9", "\\xe9\xc3\xa9", false},  // a valid sequence right after a bad byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quoted(c.text));
    const std::string quoted = "\"" + c.escaped + "\"";
    EXPECT_EQ(debug_escaped(c.text), c.escaped);
    EXPECT_EQ(debug_quoted(c.text), quoted);
    EXPECT_EQ(debug_quoted_path(std::filesystem::path(c.text)), quoted);
    std::string logged;
    append_value(logged, field("s", c.text).value);
    EXPECT_EQ(logged, quoted);
    EXPECT_EQ(is_utf8(c.text), c.utf8);
  }
}

TEST(DebugQuoted, AppendKeepsWhatIsThere) {
  std::string out = "found `";
  append_debug_escaped(out, "a\"\xc2\x85\xff");
  EXPECT_EQ(out, "found `a\\\"\\u{85}\\xff");
}

}  // namespace
}  // namespace tarnwick::qmk_logger
