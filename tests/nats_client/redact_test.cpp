/*
 * Checks that scrubbing replaces each added secret wherever it occurs, in raw and percent-decoded
 * form, and that decoding leaves malformed escapes as they are.
 */
#include "nats_client/redact.h"

#include <gtest/gtest.h>

namespace tarnwick::nats_client::detail {
namespace {

TEST(Redactor, ReplacesEverySecret) {
  Redactor redactor;
  redactor.add("p%40ss");
  redactor.add(percent_decode("p%40ss"));
  // An empty secret must match nothing, or harmless text would not come back unchanged.
  redactor.add("");
  EXPECT_EQ(percent_decode("p%40ss"), "p@ss");
  EXPECT_EQ(redactor.scrub("nats://u:p%40ss@h and p@ss and p@ss"),
            "nats://u:<redacted>@h and <redacted> and <redacted>");
  EXPECT_EQ(redactor.scrub("nothing secret"), "nothing secret");
}

TEST(PercentDecode, KeepsInvalidEscapes) {
  EXPECT_EQ(percent_decode("a%2"), "a%2");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
}

}  // namespace
}  // namespace tarnwick::nats_client::detail
