#include "probe/decryption_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "runtime/run.h"

namespace tarnwick::probe {
namespace {

// More work than threads: every handle gets its own value, and work that throws reports it
// without taking a thread with it.
TEST(DecryptionPool, EveryHandleGetsItsOwnValueAndAThrowIsReported) {
  constexpr int kJobs = 200;
  std::vector<runtime::TaskHandle<int>> handles;
  for (int i = 0; i < kJobs; ++i) {
    handles.push_back(DecryptionPool::global().spawn([i] {
      if (i % 50 == 7) throw std::runtime_error("bad value");
      return i * i;
    }));
  }
  int thrown = 0;
  for (int i = 0; i < kJobs; ++i) {
    runtime::JoinResult<int> got = runtime::testing::run(handles[i].wait());
    if (i % 50 == 7) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, runtime::JoinError::Kind::Panicked);
      ++thrown;
    } else {
      ASSERT_TRUE(got.has_value()) << i;
      EXPECT_EQ(*got, i * i);
    }
  }
  EXPECT_EQ(thrown, 4);
}

}  // namespace
}  // namespace tarnwick::probe
