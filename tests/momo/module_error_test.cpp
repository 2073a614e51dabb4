/*
 * Pins the exact wording of quoted strings and of the module, call and load errors. Each error is
 * built by hand from a kind plus the fields that kind prints, and display() is then compared in
 * full, so no module has to be loaded. Paths and dl_error text appear in those messages with the
 * same escapes that the quoting test checks, so a change in quoting can break the message tests
 * too.
 */
#include <gtest/gtest.h>

#include <string>

#include "momo/call_error.h"
#include "momo/load.h"
#include "momo/module_error.h"
#include "momo/quote.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::momo {

namespace {

using momo::CallError;
using momo::CallErrorKind;
using momo::MonitoringModuleError;
using momo::MonitoringModuleErrorKind;

TEST(MomoDebugQuote, Escapes) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"/opt/mods/libx.so", "\"/opt/mods/libx.so\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nfeed\ttab\rcr", "\"line\\nfeed\\ttab\\rcr\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"esc\x1b[0m", "\"esc\\u{1b}[0m\""},
      {"next line\xc2\x85", "\"next line\\u{85}\""},  // C1 controls are controls too
      {"csi\xc2\x9b", "\"csi\\u{9b}\""},
      {"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\""},  // the first printable character after them
      {"caf\xe9", "\"caf\\xe9\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(momo::debug_quote(c.text), c.quoted);
  }
  EXPECT_TRUE(qmk_logger::is_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(qmk_logger::is_utf8("caf\xe9"));
  EXPECT_FALSE(qmk_logger::is_utf8("\xc0\xaf"));  // overlong
}

TEST(MonitoringModuleError, DisplayTexts) {
  MonitoringModuleError load{MonitoringModuleErrorKind::Load};
  load.path = "/m/quenmark/x/libx.so";
  load.dl_error = momo::DlError{momo::DlError::Step::DlOpen, "libx.so: cannot \"open\""};
  EXPECT_EQ(load.display(),
            "could not load monitoring module at \"/m/quenmark/x/libx.so\": "
            "`DlOpen(\"libx.so: cannot \\\"open\\\"\")`");

  MonitoringModuleError unicode{MonitoringModuleErrorKind::InvalidUnicode};
  unicode.path = "/m/quenmark/caf\xe9";
  EXPECT_EQ(unicode.display(), "Invalid unicode in module path: \"/m/quenmark/caf\\xe9\"");

  MonitoringModuleError level{MonitoringModuleErrorKind::UnsupportedApiLevel};
  // The largest 32-bit unsigned value shows that the level is printed unsigned; read as signed it
  // would appear as -1. The status below is the opposite case and keeps its sign.
  level.api_level = 4294967295u;
  EXPECT_EQ(level.display(), "api level `4294967295` is not supported");

  MonitoringModuleError init{MonitoringModuleErrorKind::Initialization};
  init.path = "/m/a b/liba b.so";
  init.status = -1;
  EXPECT_EQ(init.display(),
            "initialization of monitoring module at \"/m/a b/liba b.so\" returned -1");

  EXPECT_EQ(MonitoringModuleError{MonitoringModuleErrorKind::LoadingMimFailed}.display(),
            "loading MIM failed");
  EXPECT_EQ(MonitoringModuleError{MonitoringModuleErrorKind::DecodeMim}.display(),
            "could not decode MIM");
  EXPECT_EQ(MonitoringModuleError{MonitoringModuleErrorKind::MissingSymbol}.display(),
            "Expected function, got error.");
}

TEST(MomoCallError, DisplayTexts) {
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces. The one-element initialisers further down have no comma and do without them.
  EXPECT_EQ((CallError{CallErrorKind::Operation, -1}).display(), "Operation returned -1");
  EXPECT_EQ((CallError{CallErrorKind::Operation, 2147483647}).display(),
            "Operation returned 2147483647");
  EXPECT_EQ(CallError{CallErrorKind::MissingSymbol}.display(), "Expected function, got error.");
  EXPECT_EQ(CallError{CallErrorKind::SettingsTooLargeCreate}.display(),
            "Settings too large for sensor instance creation");
  EXPECT_EQ(CallError{CallErrorKind::SettingsTooLargeMetaScan}.display(),
            "Settings too large for metascan");
  EXPECT_EQ(CallError{CallErrorKind::SettingsTooLargeCheck}.display(),
            "Settings too large for check");
}

TEST(MomoLoadError, DisplayLeavesOutTheCause) {
  // The error takes a real error code, yet the expected texts hold only the summary, so whoever
  // reports the error has to add the cause separately.
  const std::error_code cause = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ((LoadError{LoadErrorKind::CreateDirectories, cause}).display(),
            "Failed to create momo directories");
  EXPECT_EQ((LoadError{LoadErrorKind::ReadDirectories, cause}).display(),
            "Failed to read momo directories");
}

}  // namespace

}  // namespace tarnwick::momo
