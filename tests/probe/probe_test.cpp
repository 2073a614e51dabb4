// The probe task against a real nats-server: the core's requests go out on a connection of
// their own, the task answers through the real client, and the commands it produces are read
// from the real scheduler queue.

#include "probe/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/resource.h>

#include "core_peer.h"
#include "nats_client/connect.h"
#include "nats_client/connection.h"
#include "next.pb.h"
#include "probe/subject.h"
#include "protobuf_messages/codec.h"
#include "qmk_crypto/testing.h"
#include "qmk_logger/capture.h"
#include "runtime/bounded_queue.h"
#include "runtime/manual_clock.h"
#include "runtime/run.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/nats_server.h"

namespace tarnwick::nats_client {

struct SubscriptionAccess {
  // Ends `subscription` as a failed subscription on a reopened connection does: its library
  // subscription and the last sender of its queue go, so nothing more arrives.
  static void end(Subscription& subscription) {
    auto replacement = std::make_shared<detail::SubscriptionCore>();
    replacement->subject = subscription.core_->subject;
    subscription.core_ = std::move(replacement);
  }
};

}  // namespace tarnwick::nats_client

namespace tarnwick::probe {
namespace {

using namespace std::chrono_literals;
using qmk_logger::Level;
using scheduler::SchedulerCommand;

// Upper bound for the waits that should succeed. They return as soon as the awaited thing happens,
// so the full 30 seconds are spent only when a test is about to fail.
constexpr auto kPatience = 30s;
// The explicit length keeps the trailing NUL byte; built from the literal alone, the string would
// end after the first byte.
const std::string kOk("\x0a\x00", 2);

using tarnwick::testing::eventually;

// The range constructor copies by length, so zero bytes inside the encoded message survive.
std::string bytes_of(const google::protobuf::Message& message) {
  const std::vector<std::uint8_t> bytes = protobuf_messages::encode_to_vec(message);
  return std::string(bytes.begin(), bytes.end());
}

std::string info_request(std::uint32_t version) {
  autogen::next::ProbeInfoRequest request;
  request.set_session_protocol_version(version);
  return bytes_of(request);
}

// An empty `milliseconds` leaves the interval unset, which the probe refuses with "Missing
// trigger". The value is in milliseconds while the resulting command holds seconds: 60000 arrives
// as 60.
std::string create_request(const std::string& yaml, std::optional<std::uint64_t> milliseconds) {
  autogen::next::CreateJobRequest request;
  request.add_sources()->set_config(yaml);
  if (milliseconds) request.mutable_interval()->set_milliseconds(*milliseconds);
  return bytes_of(request);
}

// A compact create with `count` distinct encrypted passwords: about 360 bytes and one private-key
// operation each.
std::string create_request_with_passwords(const qmk_crypto::PrivateKey& key, std::size_t count) {
  autogen::next::CreateJobRequestV5 request;
  (*request.mutable_data()->mutable_settings())["host"] = "a";
  for (std::size_t i = 0; i < count; ++i) {
    (*request.mutable_data()->mutable_passwords())["p" + std::to_string(i)] =
        qmk_crypto::testing::encrypt_rsa(key, "secret " + std::to_string(i));
  }
  request.mutable_interval()->set_seconds(60);
  return bytes_of(request);
}

// The compact form read under protocol 5: a settings map instead of YAML sources, and an interval
// in seconds, so 30 arrives as 30.
std::string create_request_v5(const std::string& host, std::uint64_t seconds) {
  autogen::next::CreateJobRequestV5 request;
  (*request.mutable_data()->mutable_settings())["host"] = host;
  request.mutable_interval()->set_seconds(seconds);
  return bytes_of(request);
}

// The core's side, with inboxes and subjects known by name.
class Core {
 public:
  explicit Core(const std::string& url) : peer_(url) {}

  // A fresh inbox, subscribed before this returns.
  std::string new_inbox() {
    // The library allocates the inbox name, so it is copied into a string before being destroyed.
    natsInbox* inbox = nullptr;
    if (natsInbox_Create(&inbox) != NATS_OK) throw std::runtime_error("no inbox");
    std::string name(inbox);
    natsInbox_Destroy(inbox);
    listen(name);
    return name;
  }
  // Stores the subscription under its exact subject, which is the key next_reply looks up.
  void listen(const std::string& subject) {
    subscriptions_.emplace_back(subject, peer_.subscribe(subject));
  }
  // With the default empty `reply` the message carries no reply subject, a case the task treats as
  // an error for job requests.
  void send(const std::string& subject, const std::string& payload, const std::string& reply = {}) {
    peer_.send(subject, reply, {}, payload);
  }
  // Waits up to `limit` for one message and consumes it. A subject that was never listened to
  // throws instead of returning empty, so a mistyped name cannot pass for "no answer" in the tests
  // that expect silence.
  std::optional<testing::Received> next_reply(const std::string& subject,
                                              std::chrono::milliseconds limit = kPatience) {
    for (const auto& [name, subscription] : subscriptions_) {
      if (name == subject) return testing::CorePeer::next(subscription, limit);
    }
    throw std::runtime_error("not listening to " + subject);
  }
  // Each call has an inbox of its own, so a late answer to an earlier request cannot be mistaken
  // for this one. The inbox is subscribed before the request goes out, otherwise a fast reply
  // could be lost.
  std::optional<testing::Received> request(const std::string& subject, const std::string& payload,
                                           std::chrono::milliseconds limit = kPatience) {
    const std::string inbox = new_inbox();
    send(subject, payload, inbox);
    return next_reply(inbox, limit);
  }

 private:
  testing::CorePeer peer_;
  // Entries are added by listen and never removed, so each request leaves one more behind for the
  // life of the Core.
  std::vector<std::pair<std::string, natsSubscription*>> subscriptions_;
};

class ProbeTask : public ::testing::Test {
 protected:
  // Starts the task with a scheduler queue of `capacity`; `adjust` sees the subscriptions
  // before the task takes them.
  void start(std::size_t capacity = 16, bool wait_for_service = true,
             const std::function<void(Subscriptions&, Subscriptions&)>& adjust = {}) {
    tarnwick::config::NatsConfig nats;
    nats.url = *tarnwick::config::parse_nats_url(server_.url());
    nats.client_name = "tarnwick-probe-test";
    auto connected = runtime::testing::run(tarnwick::nats_client::connect(std::move(nats)));
    ASSERT_TRUE(connected) << connected.error().display();
    tarnwick::nats_client::Client client = connected->client;
    auto info = runtime::testing::run(subscribe_info(client, probe_id_));
    ASSERT_TRUE(info) << info.error().display();
    auto jobs = runtime::testing::run(subscribe_jobs(client, probe_id_));
    ASSERT_TRUE(jobs) << jobs.error().display();

    if (adjust) adjust(*info, *jobs);
    auto [tx, rx] = runtime::bounded_queue<SchedulerCommand>(capacity);
    scheduler_.emplace(std::move(rx));
    tarnwick::config::ProbeConfig config;
    config.id = probe_id_;
    config.access_key = "key";
    config.name = "probe-under-test";
    config.heartbeat_interval = heartbeat_interval_;
    ProbeParts parts{config,
                     key(),
                     std::make_shared<const momo::MomoStore>(),
                     client,
                     std::move(tx),
                     std::move(*info),
                     std::move(*jobs),
                     shutdown_,
                     boost::uuids::random_generator()(),
                     clock_};
    auto built = runtime::Runtime::build(false, 2);
    ASSERT_TRUE(built);
    runtime_ = std::move(*built);
    task_.emplace(runtime_->spawn(Probe::run(std::move(parts))));
    if (wait_for_service) wait_until_served();
  }

  // Cancels, waits for the task to end, then drops the handle before the runtime that spawned it.
  // The check on `task_` covers a start that returned early from a failed assertion. Some tests
  // have already cancelled the token by now.
  void TearDown() override {
    shutdown_.cancel();
    if (task_) {
      EXPECT_TRUE(eventually([&] { return task_->is_finished(); }));
    }
    task_.reset();
    runtime_.reset();
  }

  // The function-local static generates the key pair on first use and shares it among the tests of
  // the process.
  static const qmk_crypto::PrivateKey& key() {
    static const qmk_crypto::PrivateKey key = qmk_crypto::generate_key_pair();
    return key;
  }

  std::string prefix() const { return subject_base(probe_id_); }
  std::string job(const std::string& token, const std::string& action) const {
    return prefix() + ".jobs." + token + "." + action;
  }

  // The subscriptions reach the server asynchronously: a modules request that is answered shows
  // that every one of them is in place (they went out before the reply on the same connection).
  void wait_until_served() {
    // Until the server knows a subscriber, it answers a request at once with "no responders".
    const bool served = eventually([&] {
      if (core_->request(subject_info_modules(probe_id_), "", 1s)) return true;
      std::this_thread::sleep_for(20ms);
      return false;
    });
    ASSERT_TRUE(served) << "the probe never answered";
  }

  // The next command the task queued.
  std::optional<SchedulerCommand> next_command() {
    std::optional<SchedulerCommand> taken;
    eventually([&] {
      // try_recv does not block, so the waiting is done by eventually. The item is moved out in
      // the same pass that ends the polling, so one call takes at most one command. On a timeout
      // the result is empty.
      auto item = scheduler_->try_recv();
      if (item) taken.emplace(std::move(*item));
      return taken.has_value();
    });
    return taken;
  }

  // Says something about a request only once a reply or a log line has shown that the task is done
  // with it; before that, an empty queue may just mean "not yet".
  bool queue_is_empty() { return scheduler_->size() == 0; }

  qmk_logger::testing::Capture capture_;
  // The heartbeat's time: real unless a test moves it by hand.
  runtime::Clock* clock_ = &runtime::real_clock();
  runtime::ManualClock manual_clock_;
  std::chrono::seconds heartbeat_interval_{30};
  tarnwick::testing::NatsServer server_;
  boost::uuids::uuid probe_id_ =
      boost::uuids::string_generator()("00000000-0000-0000-0000-00000000000a");
  std::unique_ptr<Core> core_ = std::make_unique<Core>(server_.url());
  runtime::CancellationToken shutdown_;
  std::optional<runtime::Receiver<SchedulerCommand>> scheduler_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<runtime::TaskHandle<void>> task_;
};

TEST_F(ProbeTask, JobRequestsBecomeSchedulerCommands) {
  start();

  // A create before any session protocol: no reply. The modules reply sent to the same inbox
  // afterwards comes first, as anything the create had answered would have come before it.
  const std::string early = core_->new_inbox();
  core_->send(job("sensor7", "create"), create_request("settings: {host: a}", 60000), early);
  ASSERT_TRUE(capture_.wait_for([](const auto& e) {
    return e.level == Level::Error && e.target == "probe" &&
           e.message == "Failed to handle create job request" &&
           e.field("error") == "No protocol set";
  }));
  core_->send(subject_info_modules(probe_id_), "", early);
  auto first = core_->next_reply(early);
  ASSERT_TRUE(first);
  EXPECT_TRUE(protobuf_messages::decode<autogen::next::ModulesResponse>(first->payload));
  EXPECT_NE(first->payload, kOk);
  EXPECT_TRUE(queue_is_empty());

  // A version the probe does not speak: an empty reply, a WARN line, and the loop goes on.
  auto unsupported = core_->request(subject_info(probe_id_), info_request(2));
  ASSERT_TRUE(unsupported);
  EXPECT_TRUE(unsupported->payload.empty());
  EXPECT_TRUE(capture_.wait_for(Level::Warn, "probe", "Failed to handle probe info request"));
  EXPECT_TRUE(queue_is_empty());

  auto info = core_->request(subject_info(probe_id_), info_request(4));
  ASSERT_TRUE(info);
  auto capabilities = next_command();
  ASSERT_TRUE(capabilities);
  EXPECT_TRUE(std::holds_alternative<scheduler::CapabilitiesCommand>(*capabilities));

  // Create, older form: the command is queued before the success reply.
  auto created =
      core_->request(job("sensor7", "create"), create_request("settings:\n  host: a\n", 60000));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->payload, kOk);
  // Without the OpenTelemetry output the reply's trace-context headers are empty.
  EXPECT_TRUE(created->headers.empty());
  auto create = next_command();
  ASSERT_TRUE(create);
  ASSERT_TRUE(std::holds_alternative<scheduler::CreateCommand>(*create))
      << scheduler::debug(*create);
  EXPECT_EQ(std::get<scheduler::CreateCommand>(*create).job_id, 7);
  EXPECT_EQ(
      std::get<scheduler::IntervalTrigger>(std::get<scheduler::CreateCommand>(*create).trigger)
          .seconds,
      60u);

  // A request error is answered and queues nothing.
  auto refused =
      core_->request(job("sensor7", "create"), create_request("settings: {host: a}", {}));
  ASSERT_TRUE(refused);
  auto response = protobuf_messages::decode<autogen::next::CreateJobResponse>(refused->payload);
  ASSERT_TRUE(response && response->has_error());
  EXPECT_EQ(response->error().message(), "Missing trigger");
  EXPECT_EQ(response->error().code(), 2);
  EXPECT_TRUE(queue_is_empty());

  struct Simple {
    std::string subject;
    std::function<bool(const SchedulerCommand&)> expected;
  };
  const Simple simple[] = {
      {job("sensor-5", "delete"),
       [](const SchedulerCommand& c) {
         const auto* destroy = std::get_if<scheduler::DestroyCommand>(&c);
         return destroy != nullptr && destroy->job_id == -5;
       }},
      {job("meta5", "trigger"),
       [](const SchedulerCommand& c) {
         const auto* scan = std::get_if<scheduler::ScanCommand>(&c);
         return scan != nullptr && scan->job_id == 5;
       }},
      {prefix() + ".control.clear",
       [](const SchedulerCommand& c) {
         return std::holds_alternative<scheduler::DestroyAllCommand>(c);
       }},
  };
  for (const auto& s : simple) {
    SCOPED_TRACE(s.subject);
    auto reply = core_->request(s.subject, "");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, kOk);
    auto queued = next_command();
    ASSERT_TRUE(queued);
    EXPECT_TRUE(s.expected(*queued)) << scheduler::debug(*queued);
  }

  auto bad_delete = core_->request(job("abc", "delete"), "");
  ASSERT_TRUE(bad_delete);
  auto deleted = protobuf_messages::decode<autogen::next::DeleteJobResponse>(bad_delete->payload);
  ASSERT_TRUE(deleted && deleted->has_error());
  EXPECT_EQ(deleted->error().message(),
            "The requested job ID could not be parsed: " + job("abc", "delete"));
  auto bad_trigger = core_->request(job("abc", "trigger"), "");
  ASSERT_TRUE(bad_trigger);
  EXPECT_EQ(bad_trigger->payload, std::string("\x1a\x00", 2));
  EXPECT_TRUE(queue_is_empty());

  // Without a reply subject nothing is queued: the delete that follows on the same subject is
  // served after it and its command is the only one.
  core_->send(job("sensor3", "delete"), "");
  auto after = core_->request(job("sensor8", "delete"), "");
  ASSERT_TRUE(after);
  auto destroy = next_command();
  ASSERT_TRUE(destroy);
  EXPECT_EQ(std::get<scheduler::DestroyCommand>(*destroy).job_id, 8);
  EXPECT_TRUE(queue_is_empty());
  EXPECT_TRUE(capture_.contains(Level::Error, "probe", "Failed to handle delete job request"));

  // Protocol 5 takes the compact form.
  ASSERT_TRUE(core_->request(subject_info(probe_id_), info_request(5)));
  ASSERT_TRUE(next_command());
  auto compact = core_->request(job("sensor9", "create"), create_request_v5("b", 30));
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->payload, kOk);
  auto create_v5 = next_command();
  ASSERT_TRUE(create_v5);
  ASSERT_TRUE(std::holds_alternative<scheduler::CreateCommand>(*create_v5));
  EXPECT_EQ(std::get<scheduler::CreateCommand>(*create_v5).job_id, 9);
  EXPECT_EQ(
      std::get<scheduler::IntervalTrigger>(std::get<scheduler::CreateCommand>(*create_v5).trigger)
          .seconds,
      30u);
}

TEST_F(ProbeTask, RequestSpansCarryTheSubject) {
  start();
  const std::string subject = job("sensor1", "trigger");
  ASSERT_TRUE(core_->request(subject, ""));
  ASSERT_TRUE(next_command());
  // Without this flag the test would pass when no "on_trigger" span was recorded at all.
  bool found = false;
  for (const auto& span : capture_.span_events()) {
    if (span.name != "on_trigger") continue;
    found = true;
    ASSERT_EQ(span.fields.size(), 1u);
    EXPECT_EQ(span.fields[0].first, "subject");
    // Searches for the subject instead of comparing the whole value, so text around it in the
    // field does not matter.
    EXPECT_NE(span.fields[0].second.find(subject), std::string::npos);
  }
  EXPECT_TRUE(found);
}

// Every kind of request fails (here for want of a reply subject) in its own handler span and with
// its own failure line, whichever subscription the select takes it from.
TEST_F(ProbeTask, EachRequestKindHasItsOwnSpanAndFailure) {
  start();
  // A session protocol, so that the create fails on its reply subject too.
  ASSERT_TRUE(core_->request(subject_info(probe_id_), info_request(5)));
  ASSERT_TRUE(next_command());
  struct Case {
    std::string subject;
    std::string span_target;
    std::string span_name;
    Level level;
    std::string failure;
  };
  const Case cases[] = {
      {subject_info(probe_id_), "probe::info", "on_info_request", Level::Warn,
       "Failed to handle probe info request"},
      {subject_info_modules(probe_id_), "probe::info", "on_modules_request", Level::Warn,
       "Failed to handle modules request"},
      {prefix() + ".info.modules.acme.ping", "probe::info", "on_mim_request", Level::Warn,
       "Failed to handle module information request"},
      {job("sensor1", "create"), "probe::job", "on_create_job_request", Level::Error,
       "Failed to handle create job request"},
      {job("sensor1", "delete"), "probe::job", "on_delete_job_request", Level::Error,
       "Failed to handle delete job request"},
      {job("sensor1", "trigger"), "probe::job", "on_trigger", Level::Error,
       "Failed to handle trigger request"},
      {prefix() + ".control.clear", "probe::job", "on_clear_request", Level::Error,
       "Failed to handle delete all jobs message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    // The negotiation above opened a span of the same kind and subject already.
    const auto own_spans = [&] {
      return std::ranges::count_if(capture_.span_events(), [&](const auto& span) {
        return span.target == c.span_target && span.name == c.span_name &&
               span.level == Level::Trace && span.fields.size() == 1 &&
               span.fields[0].first == "subject" &&
               span.fields[0].second.find(c.subject) != std::string::npos;
      });
    };
    const auto before = own_spans();
    core_->send(c.subject, "");
    EXPECT_TRUE(capture_.wait_for([&](const auto& e) {
      return e.level == c.level && e.target == "probe" && e.message == c.failure &&
             e.field("error") == "Missing reply subject: " + c.subject;
    }));
    EXPECT_GT(own_spans(), before);
  }
  EXPECT_TRUE(queue_is_empty());
}

// A request as large as the server takes makes no log line of megabytes: each shows the start of
// the payload and its size.
TEST_F(ProbeTask, LargeRequestsMakeShortLogLines) {
  start();
  ASSERT_TRUE(core_->request(subject_info(probe_id_), info_request(4)));
  const std::string large(900 * 1024, '\xff');
  for (const std::string& subject :
       {job("sensor5", "delete"), job("sensor5", "trigger"), prefix() + ".control.clear"}) {
    SCOPED_TRACE(subject);
    auto reply = core_->request(subject, large);
    ASSERT_TRUE(reply);
  }
  core_->send(subject_info(probe_id_), large, core_->new_inbox());
  ASSERT_TRUE(capture_.wait_for([](const auto& e) {
    return e.message == "Failed to handle probe info request" &&
           e.field("error") == "Invalid probe info request";
  }));

  std::size_t payload_lines = 0;
  for (const auto& event : capture_.events()) {
    if (!event.target.starts_with("probe")) continue;
    EXPECT_LT(event.text.size(), 4096u) << event.text.substr(0, 200);
    if (event.text.find("(921600 bytes)") != std::string::npos) ++payload_lines;
  }
  // "Trying to destroy", "Trying to trigger", "Trying to delete all jobs", "Received info request".
  EXPECT_EQ(payload_lines, 4u);
}

TEST_F(ProbeTask, ClosedSchedulerQueueCancelsTheToken) {
  start();
  ASSERT_TRUE(core_->request(subject_info(probe_id_), info_request(4)));
  ASSERT_TRUE(next_command());
  scheduler_.reset();

  const std::string inbox = core_->new_inbox();
  core_->send(job("sensor7", "create"), create_request("settings: {host: a}", 60000), inbox);
  ASSERT_TRUE(capture_.wait_for([](const auto& e) {
    return e.level == Level::Error && e.message == "Failed to handle create job request" &&
           e.field("error") == "Scheduler has shut down";
  }));
  EXPECT_TRUE(eventually([&] { return shutdown_.is_cancelled(); }));
  EXPECT_TRUE(eventually([&] { return task_->is_finished(); }));
  EXPECT_TRUE(capture_.contains(Level::Info, "probe", "Probe stop requested"));
  EXPECT_TRUE(capture_.contains(Level::Info, "probe", "Probe shutdown"));
  // Nothing was answered.
  EXPECT_FALSE(core_->next_reply(inbox, 200ms));
}

TEST_F(ProbeTask, FullSchedulerQueueHoldsTheTask) {
  start(1);
  // The Capabilities command of the info request fills the queue.
  ASSERT_TRUE(core_->request(subject_info(probe_id_), info_request(4)));
  ASSERT_TRUE(eventually([&] { return scheduler_->size() == 1; }));

  const std::string create_inbox = core_->new_inbox();
  core_->send(job("sensor7", "create"), create_request("settings: {host: a}", 60000), create_inbox);
  ASSERT_TRUE(capture_.wait_for(Level::Debug, "probe::job", "Trying to create"));
  const std::string delete_inbox = core_->new_inbox();
  core_->send(job("sensor8", "delete"), "", delete_inbox);
  // While the create waits for room, nothing else is served.
  EXPECT_FALSE(core_->next_reply(create_inbox, 300ms));
  EXPECT_FALSE(core_->next_reply(delete_inbox, 300ms));
  EXPECT_FALSE(capture_.contains(Level::Trace, "probe::job", "Trying to destroy"));

  auto capabilities = next_command();
  ASSERT_TRUE(capabilities);
  EXPECT_TRUE(std::holds_alternative<scheduler::CapabilitiesCommand>(*capabilities));
  auto created = core_->next_reply(create_inbox);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->payload, kOk);
  auto create = next_command();
  ASSERT_TRUE(create);
  EXPECT_TRUE(std::holds_alternative<scheduler::CreateCommand>(*create));
  auto deleted = core_->next_reply(delete_inbox);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->payload, kOk);
  auto destroy = next_command();
  ASSERT_TRUE(destroy);
  EXPECT_TRUE(std::holds_alternative<scheduler::DestroyCommand>(*destroy));
}

TEST_F(ProbeTask, NoHeartbeatWhileAHandlerWaits) {
  runtime::ManualClock& clock = manual_clock_;
  clock_ = &clock;
  const std::string heartbeats = subject_heartbeat(probe_id_);
  core_->listen(heartbeats);
  start(1);
  // The first heartbeat goes out at once.
  ASSERT_TRUE(core_->next_reply(heartbeats));
  ASSERT_TRUE(core_->request(subject_info(probe_id_), info_request(4)));
  ASSERT_TRUE(eventually([&] { return scheduler_->size() == 1; }));

  const std::string inbox = core_->new_inbox();
  core_->send(job("sensor7", "create"), create_request("settings: {host: a}", 60000), inbox);
  ASSERT_TRUE(capture_.wait_for(Level::Debug, "probe::job", "Trying to create"));
  clock.advance(std::chrono::seconds(30));
  EXPECT_FALSE(core_->next_reply(heartbeats, 300ms));

  // Once the command fits, the request is answered and the due heartbeat follows.
  ASSERT_TRUE(next_command());
  ASSERT_TRUE(core_->next_reply(inbox));
  EXPECT_TRUE(core_->next_reply(heartbeats));
}

// CPU time this process has used so far, on all its threads.
std::chrono::microseconds cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto total = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return total(usage.ru_utime) + total(usage.ru_stime);
}

TEST_F(ProbeTask, AnEndedSubscriptionLeavesTheOthersServedWithoutSpinning) {
  int ended = 0;
  start(16, true, [&](Subscriptions& info, Subscriptions& jobs) {
    for (auto* group : {&info, &jobs}) {
      for (RequestSubscription& entry : *group) {
        const std::string& subject = entry.subscription.subject();
        if (subject != subject_info(probe_id_) && subject != subject_jobs_trigger(probe_id_)) {
          continue;
        }
        tarnwick::nats_client::SubscriptionAccess::end(entry.subscription);
        ASSERT_TRUE(entry.subscription.ended());
        ++ended;
      }
    }
  });
  ASSERT_EQ(ended, 2);

  // The other subjects are served as before, in the same task.
  ASSERT_TRUE(core_->request(job("sensor4", "delete"), ""));
  ASSERT_TRUE(next_command());
  ASSERT_TRUE(core_->request(subject_info_modules(probe_id_), ""));
  // Nobody takes requests on the ended subjects any more.
  core_->send(job("sensor5", "trigger"), "");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(queue_is_empty());
  const auto spans = capture_.span_events();
  EXPECT_TRUE(
      std::ranges::none_of(spans, [](const auto& span) { return span.name == "on_trigger"; }));

  // Idle, the task waits: an ended subscription that stayed ready would keep a runtime thread
  // busy for the whole time.
  const auto before = cpu_time();
  std::this_thread::sleep_for(2s);
  const auto used = cpu_time() - before;
  EXPECT_LT(used, 150ms) << "the task spun on an ended subscription";

  // And it still serves afterwards.
  ASSERT_TRUE(core_->request(job("sensor6", "delete"), ""));
  EXPECT_TRUE(next_command());
}

// Creates that take seconds of private-key operations on one core are decrypted away from the
// task: the heartbeat keeps its interval, a modules request sent behind them is answered at once,
// and the creates are still applied and answered in the order they came.
TEST_F(ProbeTask, HeavyCreatesLeaveTheTaskResponsive) {
  heartbeat_interval_ = std::chrono::seconds(1);
  const std::string heartbeats = subject_heartbeat(probe_id_);
  core_->listen(heartbeats);
  start(64);
  ASSERT_TRUE(core_->request(subject_info(probe_id_), info_request(5)));
  ASSERT_TRUE(next_command());

  constexpr int kCreates = 6;
  const std::string payload = create_request_with_passwords(key(), 2000);
  std::vector<std::string> inboxes;
  for (int i = 0; i < kCreates; ++i) inboxes.push_back(core_->new_inbox());
  const std::string modules_inbox = core_->new_inbox();
  ASSERT_TRUE(core_->next_reply(heartbeats));

  std::atomic<bool> done{false};
  std::vector<std::chrono::steady_clock::time_point> beats{std::chrono::steady_clock::now()};
  std::thread listener([&] {
    while (!done) {
      if (core_->next_reply(heartbeats, 100ms)) beats.push_back(std::chrono::steady_clock::now());
    }
  });
  for (int i = 0; i < kCreates; ++i) {
    core_->send(job("sensor" + std::to_string(i + 1), "create"), payload, inboxes[i]);
  }
  const auto asked = std::chrono::steady_clock::now();
  core_->send(subject_info_modules(probe_id_), "", modules_inbox);
  auto modules = core_->next_reply(modules_inbox);
  const auto modules_took = std::chrono::steady_clock::now() - asked;
  for (int i = 0; i < kCreates; ++i) {
    auto created = core_->next_reply(inboxes[i]);
    ASSERT_TRUE(created) << i;
    EXPECT_EQ(created->payload, kOk) << i;
  }
  // One more interval, so that a gap at the end shows too.
  std::this_thread::sleep_for(1200ms);
  done = true;
  listener.join();

  ASSERT_TRUE(modules);
  EXPECT_LT(modules_took, 500ms);
  std::chrono::steady_clock::duration widest{};
  for (std::size_t i = 1; i < beats.size(); ++i) widest = std::max(widest, beats[i] - beats[i - 1]);
  EXPECT_LT(widest, 1600ms) << "the longest time without a heartbeat";
  for (int i = 0; i < kCreates; ++i) {
    auto create = next_command();
    ASSERT_TRUE(create);
    ASSERT_TRUE(std::holds_alternative<scheduler::CreateCommand>(*create));
    EXPECT_EQ(std::get<scheduler::CreateCommand>(*create).job_id, i + 1);
  }
}

// A delete taken while the create of the same job is still being decrypted is applied after it.
TEST_F(ProbeTask, JobRequestsAreAppliedInTheOrderTaken) {
  start();
  ASSERT_TRUE(core_->request(subject_info(probe_id_), info_request(5)));
  ASSERT_TRUE(next_command());

  const std::string create_inbox = core_->new_inbox();
  const std::string delete_inbox = core_->new_inbox();
  core_->send(job("sensor7", "create"), create_request_with_passwords(key(), 2000), create_inbox);
  ASSERT_TRUE(capture_.wait_for(Level::Debug, "probe::job", "Trying to create"));
  core_->send(job("sensor7", "delete"), "", delete_inbox);
  ASSERT_TRUE(capture_.wait_for(Level::Trace, "probe::job", "Trying to destroy"));

  auto first = next_command();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<scheduler::CreateCommand>(*first)) << scheduler::debug(*first);
  EXPECT_EQ(std::get<scheduler::CreateCommand>(*first).job_id, 7);
  auto second = next_command();
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<scheduler::DestroyCommand>(*second))
      << scheduler::debug(*second);
  EXPECT_EQ(std::get<scheduler::DestroyCommand>(*second).job_id, 7);
  auto created = core_->next_reply(create_inbox);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->payload, kOk);
  auto deleted = core_->next_reply(delete_inbox);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->payload, kOk);
}

TEST_F(ProbeTask, StopsAtOnceWhenCancelledBeforeStart) {
  shutdown_.cancel();
  start(16, false);
  ASSERT_TRUE(eventually([&] { return task_->is_finished(); }));
  std::vector<std::string> lines;
  // No level filter here, so the heartbeat setup line is part of the expected list. Comparing
  // whole lists also fixes the order and rules out further lines, such as one from a served
  // request.
  for (const auto& e : capture_.events()) {
    if (e.target == "probe") lines.push_back(e.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"setting up heartbeat service", "Probe stop requested",
                                             "Probe shutdown"}));
}

TEST_F(ProbeTask, StopsOnCancellation) {
  start();
  shutdown_.cancel();
  ASSERT_TRUE(eventually([&] { return task_->is_finished(); }));
  const auto events = capture_.events();
  std::vector<std::string> lines;
  for (const auto& e : events) {
    // Keeps Info lines only, so the list is narrower than in the test above and the heartbeat
    // setup line is not expected.
    if (e.target == "probe" && e.level == Level::Info) lines.push_back(e.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Probe stop requested", "Probe shutdown"}));
}

}  // namespace
}  // namespace tarnwick::probe
