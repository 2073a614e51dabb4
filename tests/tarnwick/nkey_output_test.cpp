/*
 * Checks that nkey_output gives the bare seed and then the public key, or, with the flag set, a
 * warning and labelled lines.
 */
#include "tarnwick/nkey_output.h"

#include <gtest/gtest.h>

namespace tarnwick {

namespace {

TEST(Nkey, Output) {
  const tarnwick::nats_client::NkeyPair pair{"SUSEED", "UPUBLIC"};
  EXPECT_EQ(tarnwick::nkey_output(pair, false), "SUSEED\nUPUBLIC\n");
  EXPECT_EQ(tarnwick::nkey_output(pair, true),
            "Remember that the seed is private - treat it as a secret.\n"
            "seed_nkey: SUSEED\npublic_nkey: UPUBLIC\n");
}

}  // namespace

}  // namespace tarnwick
