/*
 * Pins the text and exit status that each listed MainError gives, and checks what report() writes
 * to a stream and returns. The first test runs a table of factory-built errors through display()
 * and exit_status(). The second sends two errors to one temporary file, then reads the file back
 * as a whole.
 */
#include "tarnwick/main_error.h"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <cstdio>

namespace tarnwick {

namespace {

using tarnwick::MainError;

TEST(MainError, DisplayTextsAndStatuses) {
  // The id appears again in the expected text of the invalid_probe_id row, so the two literals
  // have to change together.
  const auto example = boost::uuids::string_generator()("5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34");
  const struct {
    MainError error;
    std::string display;
    int status;
  } cases[] = {
      {MainError::success(), "Success", 0},
      {MainError::signal_handler("no"), "Could not set up signal handler (no)", 1},
      {MainError::invalid_probe_id(example),
       "The Probe-ID must be a non-null UUIDv4, such as '5f3c9a12-7b4e-4d21-9c6a-0e8b7d2f1a34'", 3},
      {MainError::config({tarnwick::config::ConfigLoadErrorKind::Read, "No such file"}),
       "Failed to read config file: No such file", 3},
      {MainError::config({tarnwick::config::ConfigLoadErrorKind::Invalid, "bad"}),
       "Invalid configuration: bad.", 3},
      {MainError::config_conversion({tarnwick::config::ConversionError::Kind::Yaml, "y"}),
       "Could not convert config to yaml format: (y)", 3},
      {MainError::config_conversion({tarnwick::config::ConversionError::Kind::Dotenv, "d"}),
       "Could not convert config to dotenv format (d)", 3},
      {MainError::nats("n"), "Could not set up NATS (n)", 1},
      {MainError::probe_actor("p"), "Could not set up probe actor (p)", 1},
      {MainError::load_modules("Failed to create momo directories"),
       "Could not load monitoring modules (Failed to create momo directories)", 4},
      {MainError::generate_nkey("g"), "Could not generate NKey (g)", 1},
      {MainError::output("No space left on device"),
       "Could not write to standard output (No space left on device)", 1},
  };
  for (const auto& c : cases) {
    // All rows share the two checks below; the trace shows which row a failure belongs to.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.exit_status(), c.status);
  }
}

TEST(MainError, ReportWritesOneLineExceptForSuccess) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(tarnwick::report(MainError::success(), sink), 0);
  EXPECT_EQ(tarnwick::report(MainError::nats("down"), sink), 1);
  // Writing left the position at the end of the file, so a read without the rewind would find
  // nothing.
  std::rewind(sink);
  char buffer[128] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, sink);
  std::fclose(sink);
  // Success was reported first, so anything it wrote would stand before the NATS line and break
  // this comparison.
  EXPECT_EQ(std::string(buffer, n), "Could not set up NATS (down)\n");
}

}  // namespace

}  // namespace tarnwick
