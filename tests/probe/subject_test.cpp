#include "probe/subject.h"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <climits>
#include <string>
#include <vector>

namespace tarnwick::probe {
namespace {

using Kind = JobIdParseError::Kind;
using Reason = JobIdParseError::NumberReason;

// The generator takes hyphenated text in either letter case and throws on malformed input.
boost::uuids::uuid uuid(std::string_view text) {
  return boost::uuids::string_generator()(std::string(text));
}

TEST(JobIdFromStr, Parses) {
  struct Case {
    std::string_view token;
    JobId expected;
  };
  // Leading zeros do not count towards the size, so "sensor007" is 7 and a long zero-padded
  // maximum still fits. The lowest value has no positive counterpart in 32 bits: 2147483648 is
  // accepted only with the minus sign.
  const Case cases[] = {
      {"sensor1234", {JobCategory::SensorScan, 1234}},
      {"meta-5", {JobCategory::MetaScan, -5}},
      {"check0", {JobCategory::Check, 0}},
      {"sensor007", {JobCategory::SensorScan, 7}},
      {"sensor-0", {JobCategory::SensorScan, 0}},
      {"sensor-2147483648", {JobCategory::SensorScan, INT32_MIN}},
      {"check2147483647", {JobCategory::Check, INT32_MAX}},
      {"meta0000000000002147483647", {JobCategory::MetaScan, INT32_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const auto parsed = job_id_from_str(c.token);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(JobIdFromStr, FailsWithItsReason) {
  struct Case {
    std::string_view token;
    JobIdParseError expected;
  };
  // The number starts at the first digit or hyphen, and what precedes it is the prefix. So "-5"
  // has an empty prefix, "sensor+5" has the unknown prefix "sensor+", and "sensor-" has a number
  // part without digits. Only UnknownPrefix carries text, and Reason::Empty fills the rows that
  // are not InvalidNumber.
  const Case cases[] = {
      {"sensor", {Kind::NoNumber, "", Reason::Empty}},
      {"", {Kind::NoNumber, "", Reason::Empty}},
      {"5", {Kind::EmptyPrefix, "", Reason::Empty}},
      {"-5", {Kind::EmptyPrefix, "", Reason::Empty}},
      {"Sensor5", {Kind::UnknownPrefix, "Sensor", Reason::Empty}},
      {"sensor+5", {Kind::UnknownPrefix, "sensor+", Reason::Empty}},
      {"sensorX5", {Kind::UnknownPrefix, "sensorX", Reason::Empty}},
      {"job5", {Kind::UnknownPrefix, "job", Reason::Empty}},
      {"sensor-", {Kind::InvalidNumber, "", Reason::InvalidDigit}},
      {"sensor12x", {Kind::InvalidNumber, "", Reason::InvalidDigit}},
      {"sensor1-2", {Kind::InvalidNumber, "", Reason::InvalidDigit}},
      {"sensor--1", {Kind::InvalidNumber, "", Reason::InvalidDigit}},
      {"sensor2147483648", {Kind::InvalidNumber, "", Reason::TooLarge}},
      {"sensor99999999999999999999999", {Kind::InvalidNumber, "", Reason::TooLarge}},
      {"sensor-2147483649", {Kind::InvalidNumber, "", Reason::TooSmall}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const auto parsed = job_id_from_str(c.token);
    ASSERT_FALSE(parsed.has_value()) << parsed->debug();
    EXPECT_EQ(parsed.error(), c.expected) << parsed.error().display();
  }
}

TEST(JobIdFromStr, ErrorTexts) {
  // The extra parentheses are needed because the commas inside the braces would otherwise split
  // the macro's arguments.
  EXPECT_EQ((JobIdParseError{Kind::NoNumber, "", Reason::Empty}.display()), "no job number found");
  EXPECT_EQ((JobIdParseError{Kind::EmptyPrefix, "", Reason::Empty}.display()),
            "empty job category");
  EXPECT_EQ((JobIdParseError{Kind::UnknownPrefix, "Sensor", Reason::Empty}.display()),
            "unknown job category \"Sensor\"");
  EXPECT_EQ((JobIdParseError{Kind::InvalidNumber, "", Reason::TooLarge}.display()),
            "invalid job number (number too large to fit in target type)");
}

TEST(JobIdFromStr, RoundTripsTheDisplayForm) {
  const JobCategory categories[] = {JobCategory::SensorScan, JobCategory::MetaScan,
                                    JobCategory::Check};
  // Both limits and changes of digit count, tried with three categories: 30 pairs. The reverse
  // does not hold for every token, as "sensor007" and "sensor7" give the same id.
  const std::int32_t ids[] = {INT32_MIN, INT32_MIN + 1, -1234, -1, 0, 1, 9, 10, 99999, INT32_MAX};
  for (const JobCategory category : categories) {
    for (const std::int32_t id : ids) {
      const JobId job{category, id};
      SCOPED_TRACE(job.display());
      const auto parsed = job_id_from_str(job.display());
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, job);
    }
  }
}

TEST(Subject, Builders) {
  const auto id = uuid("00000000-0000-0000-0000-00000000000a");
  const std::string prefix = "probe.0000000000000000000000000000000a";
  EXPECT_EQ(subject_base(id), prefix);
  EXPECT_EQ(subject_info(id), prefix + ".info");
  EXPECT_EQ(subject_info_modules(id), prefix + ".info.modules");
  EXPECT_EQ(subject_info_modules_all(id), prefix + ".info.modules.>");
  EXPECT_EQ(subject_jobs_create(id), prefix + ".jobs.*.create");
  EXPECT_EQ(subject_jobs_delete(id), prefix + ".jobs.*.delete");
  EXPECT_EQ(subject_jobs_trigger(id), prefix + ".jobs.*.trigger");
  EXPECT_EQ(subject_control_clear(id), prefix + ".control.clear");
  EXPECT_EQ(subject_heartbeat(id), prefix + ".heartbeat");
  EXPECT_EQ(subject_jobs_data(id), prefix + ".jobs.data");
  EXPECT_EQ(subject_fastlane(id), prefix + ".fastlane");
}

TEST(Subject, PrefixIsTheHyphenatedFormWithoutHyphens) {
  const auto id = uuid("9F3B2C1D-0A4E-4B5F-8C6D-7E8F90A1B2C3");
  EXPECT_EQ(subject_base(id), "probe.9f3b2c1d0a4e4b5f8c6d7e8f90a1b2c3");
}

TEST(Subject, Tokens) {
  struct Case {
    std::string_view subject;
    std::optional<std::string_view> vendor;
    std::optional<std::string_view> module;
  };
  const Case cases[] = {
      {"probe.p.info.modules.vendor.name", "vendor", "name"},
      {"probe.p.info.modules.v.m.x", "v", "m"},
      {"probe.p.info.modules.vendor", "vendor", std::nullopt},
      {"probe.p.info.modules", std::nullopt, std::nullopt},
      {"probe.p.info.modules..", "", ""},
      {"probe.p.info.modules.vendor.", "vendor", ""},
      {"a..b.c.d.e", "d", "e"},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(subject_mim_vendor_token(c.subject), c.vendor);
    EXPECT_EQ(subject_mim_module_token(c.subject), c.module);
  }
  EXPECT_EQ(subject_token("a.b", 0), std::nullopt);
  EXPECT_EQ(subject_token("a.b", 1), "a");
  EXPECT_EQ(subject_token("a.b", 2), "b");
  EXPECT_EQ(subject_token("a.b", 3), std::nullopt);
  EXPECT_EQ(subject_token("", 1), "");
}

TEST(Subject, JobIdOfAJobSubject) {
  struct Case {
    std::string_view subject;
    std::optional<JobId> expected;
  };
  const Case cases[] = {
      {"probe.p.jobs.sensor12.create", JobId{JobCategory::SensorScan, 12}},
      {"probe.p.jobs.meta-3.delete", JobId{JobCategory::MetaScan, -3}},
      {"probe.p.jobs.check7", JobId{JobCategory::Check, 7}},
      {"probe.p.jobs", std::nullopt},
      {"probe.p.jobs.sensorX.create", std::nullopt},
      {"probe.p.jobs..create", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(subject_job_id(c.subject), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick::probe
