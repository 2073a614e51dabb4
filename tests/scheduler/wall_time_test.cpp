#include "scheduler/wall_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace tarnwick::scheduler {
namespace {

using namespace std::chrono;

// A zone far from UTC with daylight saving, so a local-time mix-up cannot go unnoticed.
class WallTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // UTC-03:30, and UTC-02:30 in summer; a rule string needs no zone files.
    setenv("TZ", "NST3:30NDT,M3.2.0,M11.1.0", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(WallTime, TimeOfDayIsUtc) {
  const sys_days day = year{2026} / January / 15;
  EXPECT_EQ(utc_time_of_day(day + hours{5}), 18000u);
  EXPECT_EQ(utc_time_of_day(day + hours{1} + minutes{30} + milliseconds{999}), 5400u);
  const sys_days summer = year{2026} / July / 1;
  EXPECT_EQ(utc_time_of_day(summer + hours{23} + minutes{59} + seconds{59}), 86399u);
  EXPECT_EQ(utc_time_of_day(summer), 0u);
  // Before 1970 the remainder is still taken into the day.
  EXPECT_EQ(utc_time_of_day(sys_days{year{1969} / December / 31} + hours{23}), 82800u);
}

TEST_F(WallTime, ClockTextIsLocal) {
  const sys_days winter = year{2026} / January / 15;
  EXPECT_EQ(local_clock_text(winter + hours{5}), "01:30:00");
  const sys_days summer = year{2026} / July / 1;
  EXPECT_EQ(local_clock_text(summer + hours{5} + seconds{7}), "02:30:07");
}

}  // namespace
}  // namespace tarnwick::scheduler
