#include "probe/subscription.h"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <string>
#include <vector>

#include "nats_client/connect.h"
#include "probe/subject.h"
#include "qmk_logger/capture.h"
#include "runtime/run.h"
#include "support/nats_server.h"

namespace tarnwick::probe {
namespace {

const boost::uuids::uuid kProbeId =
    boost::uuids::string_generator()("00000000-0000-0000-0000-00000000000a");

TEST(ProbeSubscriptionError, DisplayTexts) {
  using Kind = SubscriptionError::Kind;
  const tarnwick::nats_client::Error cause{1, "Connection Closed"};
  EXPECT_EQ((SubscriptionError{Kind::InformationSubscription, cause}).display(),
            "Could not subscribe to information request subjects (Connection Closed)");
  EXPECT_EQ((SubscriptionError{Kind::JobSubscription, cause}).display(),
            "Could not subscribe to job request subjects (Connection Closed)");
  EXPECT_EQ((SubscriptionError{Kind::Cryptography, std::nullopt}).display(),
            "Could not set up cryptography");
}

TEST(ProbeSubscription, ClientWithoutConnectionFailsBothSetUps) {
  tarnwick::nats_client::Client client;
  auto info = runtime::testing::run(subscribe_info(client, kProbeId));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, SubscriptionError::Kind::InformationSubscription);
  ASSERT_TRUE(info.error().cause);
  auto jobs = runtime::testing::run(subscribe_jobs(client, kProbeId));
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error().kind, SubscriptionError::Kind::JobSubscription);
  EXPECT_EQ(jobs.error().display(),
            "Could not subscribe to job request subjects (" + jobs.error().cause->display() + ")");
}

TEST(ProbeSubscription, SubscribesToTheSevenSubjects) {
  tarnwick::testing::NatsServer server;
  tarnwick::config::NatsConfig nats;
  nats.url = *tarnwick::config::parse_nats_url(server.url());
  auto connected = runtime::testing::run(tarnwick::nats_client::connect(std::move(nats)));
  ASSERT_TRUE(connected) << connected.error().display();
  qmk_logger::testing::Capture capture;

  auto info = runtime::testing::run(subscribe_info(connected->client, kProbeId));
  ASSERT_TRUE(info) << info.error().display();
  auto jobs = runtime::testing::run(subscribe_jobs(connected->client, kProbeId));
  ASSERT_TRUE(jobs) << jobs.error().display();

  // Each subscription keeps the row of the requests it brings, in the order subscribed.
  const std::string prefix = subject_base(kProbeId);
  struct Expected {
    std::string subject;
    std::string span_name;
  };
  const auto expect = [](const Subscriptions& made, const std::vector<Expected>& expected) {
    ASSERT_EQ(made.size(), expected.size());
    for (std::size_t index = 0; index < made.size(); ++index) {
      SCOPED_TRACE(expected[index].subject);
      EXPECT_EQ(made[index].subscription.subject(), expected[index].subject);
      EXPECT_EQ(made[index].kind->span_name, expected[index].span_name);
    }
  };
  expect(*info, {{prefix + ".info", "on_info_request"},
                 {prefix + ".info.modules", "on_modules_request"},
                 {prefix + ".info.modules.>", "on_mim_request"}});
  expect(*jobs, {{prefix + ".jobs.*.create", "on_create_job_request"},
                 {prefix + ".jobs.*.delete", "on_delete_job_request"},
                 {prefix + ".jobs.*.trigger", "on_trigger"},
                 {prefix + ".control.clear", "on_clear_request"}});
  EXPECT_TRUE(capture.contains(qmk_logger::Level::Trace, "probe::subscription",
                               "Creating info-related subscriptions"));
  EXPECT_TRUE(capture.contains(qmk_logger::Level::Trace, "probe::subscription",
                               "Creating job-related subscriptions"));
}

}  // namespace
}  // namespace tarnwick::probe
