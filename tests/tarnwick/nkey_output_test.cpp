#include "tarnwick/nkey_output.h"

#include <gtest/gtest.h>

namespace {

TEST(Nkey, Output) {
  const tarnwick::nats::NkeyPair pair{"SUSEED", "UPUBLIC"};
  EXPECT_EQ(tarnwick::main::nkey_output(pair, false), "SUSEED\nUPUBLIC\n");
  EXPECT_EQ(tarnwick::main::nkey_output(pair, true),
            "Remember that the seed is private - treat it as a secret.\n"
            "seed_nkey: SUSEED\npublic_nkey: UPUBLIC\n");
}

}  // namespace
