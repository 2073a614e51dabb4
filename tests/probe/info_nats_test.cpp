// The information handlers against a real nats-server: the core's requests arrive on the
// probe's subscriptions, and the replies come back on the core's inbox.

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <map>
#include <string>
#include <vector>

#include "core_peer.h"
#include "nats_client/helpers.h"
#include "probe/info.h"
#include "probe/subject.h"
#include "qmk_logger/capture.h"
#include "qmk_logger/log.h"
#include "runtime/bounded_queue.h"
#include "support/nats_server.h"

namespace tarnwick::probe {
namespace {

using probe::testing::CorePeer;
using qmk_logger::Level;
using tarnwick::nats_client::Message;
using tarnwick::nats_client::Subscription;
using namespace tarnwick::nats_client::testing;

// Sent with one request to show that an incoming trace context is not echoed in the reply.
const std::string kTraceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// The peer sends strings, so the bytes are copied by range, which keeps zero bytes that a C string
// would cut off.
std::string encoded(const google::protobuf::Message& message) {
  const auto vec = protobuf_messages::encode_to_vec(message);
  return std::string(vec.begin(), vec.end());
}

std::string info_request(std::uint32_t version) {
  autogen::next::ProbeInfoRequest request;
  request.set_session_protocol_version(version);
  return encoded(request);
}

// The revision tells the descriptions apart in replies. Indexing the sensors map is enough to
// create the "ping" entry with default contents.
autogen::momo::ModuleInformationMessage description(std::uint64_t revision) {
  autogen::momo::ModuleInformationMessage message;
  message.set_revision(revision);
  (*message.mutable_sensors())["ping"];
  return message;
}

// The server is shared by the whole suite, while each test gets its own connections, store, queue
// and negotiated version. Handlers are called directly with messages that really travelled through
// the server, and their effects are read from the core's inbox, protocol_, the queue and the
// captured log.
class InfoNats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new tarnwick::testing::NatsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    config_.id = boost::uuids::string_generator()("4f0e1d2c-3b4a-4958-8776-655443322110");
    config_.access_key = "secret-key";
    config_.name = "edge-7";
    // The key map holds positions in descriptions: acme.ping is 0 and so has revision 11, v.m is 1
    // and has revision 42. The three members must be changed together.
    store_.descriptions = {description(11), description(42)};
    store_.keys = {"acme.ping", "v.m"};
    store_.key_map = {{"acme.ping", 0}, {"v.m", 1}};

    auto made = connect_now(config_for(server_->url()));
    ASSERT_TRUE(made) << made.error().debug();
    nats_.emplace(std::move(*made));
    ASSERT_TRUE(eventually([&] { return nats_->client.is_connected(); }));
    core_.emplace(server_->url());
    // The inbox is in place before any request goes out, so no reply can be lost. Its wildcard
    // covers exactly one more token, so reply subjects must look like "_INBOX.core.1".
    inbox_ = core_->subscribe("_INBOX.core.*");
  }

  // A probe-side subscription that the server surely knows: a message the probe sends itself
  // on the same connection comes back through it first.
  Subscription subscribe(const std::string& subject, const std::string& sample) {
    auto subscription = subscribe_now(nats_->client, subject);
    EXPECT_TRUE(subscription) << subscription.error().debug();
    // The subject may hold wildcards, which cannot be published to, so the caller passes a
    // concrete sample that matches it. The echo is taken here and cannot be mistaken for a request
    // later.
    EXPECT_TRUE(nats_->client.publish(sample, {}, "sync"));
    auto echo = receive(*subscription);
    EXPECT_TRUE(echo && echo->payload == "sync");
    return std::move(*subscription);
  }

  // Sends a request as the core does and hands it over as the probe received it.
  Message request_on(Subscription& subscription, const std::string& subject,
                     const std::string& reply, const tarnwick::nats_client::Headers& headers,
                     const std::string& payload) {
    core_->send(subject, reply, headers, payload);
    auto received = receive(subscription);
    EXPECT_TRUE(received.has_value());
    // After a failed expectation an empty message lets the test run on and report more.
    return received.value_or(Message{});
  }

  qmk_logger::Span span(std::string_view name, const Message& message) {
    return QMK_SPAN(Level::Trace, "probe", name, qmk_logger::field("subject", message.subject));
  }

  // Runs the handler to its end before returning, so its reply is already published and its
  // changes to protocol_ and the queue can be checked at once.
  std::expected<void, InfoError> info(const Message& message) {
    return runtime::testing::run(on_info_request(span("on_info_request", message), message, config_,
                                                 key_, protocol_, queue_.first, nats_->client));
  }

  // Empties the queue without waiting, so a second call returns only what was queued since. A
  // command of another kind fails the test and is left out of the result.
  std::vector<momo::CapabilitySet> capabilities_queued() {
    std::vector<momo::CapabilitySet> out;
    while (auto command = queue_.second.try_recv()) {
      const auto* capabilities = std::get_if<scheduler::CapabilitiesCommand>(&*command);
      EXPECT_NE(capabilities, nullptr);
      if (capabilities) out.push_back(capabilities->capabilities);
    }
    return out;
  }

  static tarnwick::testing::NatsServer* server_;
  tarnwick::config::ProbeConfig config_;
  momo::MomoStore store_;
  std::vector<std::uint8_t> key_ = {0x30, 0x0d, 0x06, 0x09};
  // Starts without a version, which the first transition logs as None.
  SessionProtocol protocol_;
  // Commands pile up until a test drains them, so the capacity must cover all that one test
  // causes; here that is at most two.
  std::pair<scheduler::CommandSender, scheduler::CommandReceiver> queue_ =
      runtime::bounded_queue<scheduler::SchedulerCommand>(8);
  // Optional because the connections can only be made in SetUp, once the server's address is
  // known.
  std::optional<tarnwick::nats_client::NatsClient> nats_;
  std::optional<CorePeer> core_;
  // Owned by core_, so it must not be destroyed here.
  natsSubscription* inbox_ = nullptr;
  qmk_logger::testing::Capture capture_;
};

tarnwick::testing::NatsServer* InfoNats::server_ = nullptr;

TEST_F(InfoNats, NegotiatesAndReplies) {
  const std::string subject = subject_info(config_.id);
  Subscription subscription = subscribe(subject, subject);

  // The first request asks for version 5 and the second for version 3, so the test sees both the
  // start from no version and a step down.
  const Message first = request_on(subscription, subject, "_INBOX.core.1",
                                   {{"traceparent", kTraceparent}}, info_request(5));
  EXPECT_EQ(first.reply, "_INBOX.core.1");
  ASSERT_TRUE(info(first)) << "first request";
  auto reply = CorePeer::next(inbox_);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->subject, "_INBOX.core.1");
  // The telemetry output is off here, so the reply carries no trace context.
  EXPECT_TRUE(reply->headers.empty());
  const auto response = protobuf_messages::decode<autogen::next::ProbeInfoResponse>(reply->payload);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 0u);
  EXPECT_EQ(response->probe_id(), "4f0e1d2c-3b4a-4958-8776-655443322110");
  EXPECT_EQ(response->probe_name(), "edge-7");
  // The proof is compared with the function's own result for the configured key, so this checks
  // which key is used, not how the proof is computed.
  EXPECT_EQ(response->access_key_proof(), access_key_proof("secret-key"));
  EXPECT_EQ(response->public_key(), std::string(key_.begin(), key_.end()));
  EXPECT_EQ(protocol_, 5u);
  // Only the proof travels; the key itself is neither sent nor logged.
  EXPECT_EQ(reply->payload.find(config_.access_key), std::string::npos);
  for (const auto& event : capture_.events()) {
    EXPECT_EQ(event.text.find(config_.access_key), std::string::npos) << event.text;
  }

  // Every request negotiates again.
  const Message second = request_on(subscription, subject, "_INBOX.core.2", {}, info_request(3));
  ASSERT_TRUE(info(second)) << "second request";
  ASSERT_TRUE(CorePeer::next(inbox_).has_value());
  EXPECT_EQ(protocol_, 3u);
  // One set per request, in request order: version 5 brings PersistentData and version 3 brings an
  // empty set, which is queued all the same.
  const std::vector<momo::CapabilitySet> expected = {
      momo::CapabilitySet{momo::Capability::PersistentData}, momo::CapabilitySet{}};
  EXPECT_EQ(capabilities_queued(), expected);
  EXPECT_TRUE(capture_.contains(Level::Debug, "probe::info",
                                "Transitioning from protocol version None to protocol version 5"));
  EXPECT_TRUE(
      capture_.contains(Level::Debug, "probe::info",
                        "Transitioning from protocol version Some(5) to protocol version 3"));
}

TEST_F(InfoNats, UnsupportedVersionGetsAnEmptyReply) {
  const std::string subject = subject_info(config_.id);
  Subscription subscription = subscribe(subject, subject);
  // A version negotiated earlier must survive each refusal below.
  protocol_ = 4;
  // 2 and 6 lie just outside the accepted 3 to 5. An empty payload decodes to a message with
  // default values, so its version is 0 and is refused in the same way.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {info_request(2), 2}, {info_request(6), 6}, {"", 0}};
  for (const auto& [payload, version] : cases) {
    SCOPED_TRACE(version);
    const Message message = request_on(subscription, subject, "_INBOX.core.u", {}, payload);
    const auto result = info(message);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "Unsupported session protocol version " + std::to_string(version));
    // The handler returns an error and still replies, so the requester gets an empty answer
    // instead of running into its timeout.
    const auto reply = CorePeer::next(inbox_);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->payload, "");
    EXPECT_EQ(protocol_, 4u);
  }
  // A refused version must not reach the scheduler either.
  EXPECT_TRUE(capabilities_queued().empty());
}

TEST_F(InfoNats, ModulesRequestIsAnsweredWhateverItsPayload) {
  const std::string subject = subject_info_modules(config_.id);
  Subscription subscription = subscribe(subject, subject);
  // The request carries nothing the handler needs, so an empty payload and arbitrary bytes must
  // get the same answer.
  for (const std::string& payload : {std::string(), std::string("\xff\xff\x01", 3)}) {
    const Message message = request_on(subscription, subject, "_INBOX.core.m", {}, payload);
    ASSERT_TRUE(
        on_modules_request(span("on_modules_request", message), message, store_, nats_->client));
    const auto reply = CorePeer::next(inbox_);
    ASSERT_TRUE(reply.has_value());
    const auto response = protobuf_messages::decode<autogen::next::ModulesResponse>(reply->payload);
    ASSERT_TRUE(response.has_value());
    // Protobuf maps have no fixed order. Copying into a sorted map compares the whole content at
    // once, so an extra module would fail the test too.
    const std::map<std::string, std::uint64_t> modules(response->modules().begin(),
                                                       response->modules().end());
    const std::map<std::string, std::uint64_t> expected = {{"acme.ping", 11}, {"v.m", 42}};
    EXPECT_EQ(modules, expected);
  }
}

TEST_F(InfoNats, ModuleInformationRequest) {
  const std::string prefix = subject_base(config_.id) + ".info.modules.";
  // The subscription takes subjects of different depth: "sync" and "vendor" add one token to the
  // prefix, "v.x" two and "v.m.x" three.
  Subscription subscription = subscribe(subject_info_modules_all(config_.id), prefix + "sync");

  // A failing request sends nothing: the next reply on the inbox is the one for v.m.
  const Message short_subject =
      request_on(subscription, prefix + "vendor", "_INBOX.core.mim", {}, "");
  // A module name takes two tokens after the prefix, and "vendor" is only the first of them.
  const auto failed =
      on_mim_request(span("on_mim_request", short_subject), short_subject, store_, nats_->client);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "Mim request misses module name token");
  // Here both tokens are present but the store has no such key, so the error names the module that
  // was looked up.
  const Message unknown = request_on(subscription, prefix + "v.x", "_INBOX.core.mim", {}, "");
  EXPECT_EQ(on_mim_request(span("on_mim_request", unknown), unknown, store_, nats_->client)
                .error()
                .display(),
            "Mim not found for v.x");

  // Tokens after the second are ignored, so "v.m.x" finds the module v.m.
  const Message message = request_on(subscription, prefix + "v.m.x", "_INBOX.core.mim", {}, "");
  ASSERT_TRUE(on_mim_request(span("on_mim_request", message), message, store_, nats_->client));
  const auto reply = CorePeer::next(inbox_);
  ASSERT_TRUE(reply.has_value());
  const auto response = protobuf_messages::decode<autogen::next::MimResponse>(reply->payload);
  ASSERT_TRUE(response.has_value());
  // Revision 42 shows that the description was picked through the key map, since the first one in
  // the store has 11.
  EXPECT_EQ(response->module_information().revision(), 42u);
  EXPECT_EQ(response->module_information().sensors().count("ping"), 1u);
}

}  // namespace
}  // namespace tarnwick::probe
