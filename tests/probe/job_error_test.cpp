/*
 * Compares the display() text of errors built through the named functions of Error with the exact
 * wording expected, one table row for each error.
 */
#include "probe/job_error.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::probe {
namespace {

TEST(ProbeJobError, DisplayTexts) {
  // The detail "bad base64" is there to be missed: the decryption row expects a text without it,
  // so a cause that got into display() would fail the comparison.
  const qmk_crypto::CryptoError cause{qmk_crypto::CryptoErrorKind::DecodeError, "bad base64"};
  // Subjects and the publication failure's reason, in contrast, must appear unchanged in the text.
  const struct {
    Error error;
    std::string text;
  } cases[] = {
      {Error::scheduler_shut_down(), "Scheduler has shut down"},
      {Error::reply_publication("Connection Closed"),
       "NATS reply publication failed: (Connection Closed)"},
      {Error::missing_reply_subject("probe.x.jobs.sensor1.create"),
       "Missing reply subject: probe.x.jobs.sensor1.create"},
      {Error::no_protocol(), "No protocol set"},
      {Error::missing_trigger(), "Missing trigger"},
      {Error::invalid_job_id("probe.x.jobs.abc.delete"),
       "The requested job ID could not be parsed: probe.x.jobs.abc.delete"},
      {Error::invalid_job_request(), "Received invalid job request"},
      {Error::invalid_sensor_data(), "Invalid sensor data message"},
      // The cause stays out of the text: the core is told no more than that it failed.
      {Error::decryption(cause), "Failed to decrypt"},
      {Error::invalid_trigger(), "Invalid trigger (only interval supported)"},
      {Error::no_host(), "No host in sensor settings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
  }
}

}  // namespace
}  // namespace tarnwick::probe
