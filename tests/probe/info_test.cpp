// The information requests' pure steps, and the handlers with a client that has no connection
// (the round trips through a real server are in info_nats_test.cpp).

#include "probe/info.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/string_generator.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "qmk_logger/capture.h"
#include "qmk_logger/log.h"
#include "runtime/bounded_queue.h"

namespace tarnwick::probe {
namespace {

using qmk_logger::Level;
using tarnwick::nats_client::Message;

// Runs a coroutine to its end on the calling thread. The io_context belongs to this call, so run()
// returns once the coroutine and what it waits for on this context are finished, and get() then
// hands over the value or rethrows an exception that left the coroutine.
template <typename T>
T run_sync(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return result.get();
}

// Takes numbers instead of a literal so that zero bytes count: bytes({0x0a, 0x00}) has size 2,
// where a string made from the literal "\x0a\x00" would stop before the zero. Values above 0x7f go
// through the cast and keep their bit pattern.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string encoded(const google::protobuf::Message& message) {
  const auto vec = protobuf_messages::encode_to_vec(message);
  return std::string(vec.begin(), vec.end());
}

std::string info_request(std::uint32_t version) {
  autogen::next::ProbeInfoRequest request;
  request.set_session_protocol_version(version);
  return encoded(request);
}

tarnwick::config::ProbeConfig probe_config() {
  tarnwick::config::ProbeConfig config;
  // Upper case on purpose for the reply test: the generator parses the text into 16 bytes, so the
  // letter case is lost and the reply shows the ID in lower case.
  config.id = boost::uuids::string_generator()("4F0E1D2C-3B4A-4958-8776-655443322110");
  config.access_key = "ab";
  config.name = "edge-7";
  return config;
}

// The revision is the only field set, and the tests use it to tell which description of the store
// they got back.
autogen::momo::ModuleInformationMessage description(std::uint64_t revision) {
  autogen::momo::ModuleInformationMessage message;
  message.set_revision(revision);
  return message;
}

// Two modules, a key that maps past the descriptions and one whose revision is 0.
momo::MomoStore store() {
  momo::MomoStore s;
  // The indexes in key_map point into this vector, so its order matters: "v.m" maps to 2 and
  // thereby to revision 42, while index 7 of "ghost.module" has no element among the three.
  s.descriptions = {description(11), description(0), description(42)};
  s.keys = {"acme.ping", "acme.zero", "v.m"};
  s.key_map = {{"acme.ping", 0}, {"acme.zero", 1}, {"v.m", 2}, {"ghost.module", 7}};
  return s;
}

// The proof starts at 5381 and, for each byte, multiplies by 33 and adds the byte, beginning with
// the last one. For "ab" that is 5381 * 33 + 98 = 177671, then 177671 * 33 + 97 = 5863240. An
// empty key leaves the start value.
TEST(AccessKeyProof, HashesTheBytesFromLastToFirst) {
  EXPECT_EQ(access_key_proof(""), 5381u);
  EXPECT_EQ(access_key_proof("a"), 5381u * 33 + 'a');
  EXPECT_EQ(access_key_proof("ab"), (5381u * 33 + 'b') * 33 + 'a');
  // Bytes above 0x7f count as unsigned values: U+00E9 is C3 A9.
  EXPECT_EQ(access_key_proof("\xc3\xa9"), (5381u * 33 + 0xa9) * 33 + 0xc3);
  // Long keys wrap around in 32 bits.
  std::uint32_t expected = 5381;
  // All characters are equal, so the loop below may run forwards and still match a function that
  // reads from the end. The arithmetic is unsigned and wraps modulo 2^32 without undefined
  // behaviour.
  const std::string key(1000, 'z');
  for (std::size_t i = 0; i < key.size(); ++i) expected = expected * 33u + 'z';
  EXPECT_EQ(access_key_proof(key), expected);
  // Guards the direction: "ab" gives 5863240 and "ba" gives 5863208, so a hash that ignored the
  // order would fail here.
  EXPECT_NE(access_key_proof("ab"), access_key_proof("ba"));
}

// An empty set and nullopt mean different things. Version 3 is supported but brings no capability,
// whereas nullopt says that the version is not supported at all.
TEST(SessionProtocol, CapabilitiesByVersion) {
  const momo::CapabilitySet persistent{momo::Capability::PersistentData};
  EXPECT_EQ(capabilities_for(3), momo::CapabilitySet{});
  EXPECT_EQ(capabilities_for(4), persistent);
  EXPECT_EQ(capabilities_for(5), persistent);
  // The neighbours on both sides of the accepted range 3 to 5, and the two ends of the 32-bit
  // range.
  for (const std::uint32_t version : {0u, 1u, 2u, 6u, 7u, 0xffffffffu}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(capabilities_for(version), std::nullopt);
  }
}

// One stored value goes through an accepted version, three refused ones and a second accepted one.
// A refusal must leave the value alone, and a later request may lower it, here from 5 to 3.
TEST(SessionProtocol, NegotiationStoresAcceptedVersionsAndLogsTheTransition) {
  qmk_logger::testing::Capture capture;
  SessionProtocol stored;

  auto first = negotiate_session_protocol(stored, 5);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->debug(), "{PersistentData}");
  EXPECT_EQ(stored, 5u);

  for (const std::uint32_t refused : {2u, 6u, 0u}) {
    const auto rejected = negotiate_session_protocol(stored, refused);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().display(),
              "Unsupported session protocol version " + std::to_string(refused));
    EXPECT_EQ(stored, 5u);
  }

  auto second = negotiate_session_protocol(stored, 3);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(stored, 3u);

  std::vector<std::pair<Level, std::string>> lines;
  for (const auto& event : capture.events()) {
    // The capture may hold lines of other targets, so only those of "probe::info" are compared, in
    // the order in which they were logged.
    if (event.target == "probe::info") lines.emplace_back(event.level, event.message);
  }
  // Three lines for each accepted version and none for the refused ones. "Some(5)" in the second
  // transition confirms that the refusals in between did not touch the stored version.
  const std::vector<std::pair<Level, std::string>> expected = {
      {Level::Debug, "Transitioning from protocol version None to protocol version 5"},
      {Level::Info, "Setting session protocol version to 5"},
      {Level::Debug,
       "According to negotiated session protocol v5 VELK Core server is capable of "
       "{PersistentData}"},
      {Level::Debug, "Transitioning from protocol version Some(5) to protocol version 3"},
      {Level::Info, "Setting session protocol version to 3"},
      {Level::Debug,
       "According to negotiated session protocol v3 VELK Core server is capable of {}"},
  };
  EXPECT_EQ(lines, expected);
}

TEST(ProbeInfo, Reply) {
  const std::vector<std::uint8_t> key = {0x30, 0x82, 0x01, 0x22};
  const auto response = build_probe_info(probe_config(), key);
  EXPECT_EQ(response.status(), 0u);
  EXPECT_EQ(response.probe_id(), "4f0e1d2c-3b4a-4958-8776-655443322110");
  EXPECT_EQ(response.probe_name(), "edge-7");
  EXPECT_EQ(response.access_key_proof(), access_key_proof("ab"));
  EXPECT_EQ(response.public_key(), bytes({0x30, 0x82, 0x01, 0x22}));

  // Field 1 is never written; the probe ID comes first.
  const std::string wire = encoded(response);
  ASSERT_GE(wire.size(), 2u);
  // 0x12 is 2 * 8 + 2, the tag of field 2 with a length-delimited value, and 36 is the length of a
  // UUID in text form.
  EXPECT_EQ(wire.substr(0, 2), bytes({0x12, 36}));

  // An empty name leaves out field 3.
  auto nameless_config = probe_config();
  nameless_config.name.clear();
  const std::string nameless = encoded(build_probe_info(nameless_config, key));
  // The probe ID takes 2 + 36 = 38 bytes, so offset 38 holds the next tag. 0x20 is 4 * 8 + 0,
  // field 4 as a varint; a name written as an empty string would put 0x1a, the tag of field 3,
  // there instead.
  EXPECT_EQ(nameless.substr(38, 1), bytes({0x20}));
}

TEST(ModulesReply, EveryKeyWithTheRevisionAtItsIndex) {
  const auto response = build_modules_response(store());
  // Copied into a std::map because a protobuf map has no defined iteration order, and to compare
  // the whole content at once.
  std::map<std::string, std::uint64_t> modules(response.modules().begin(),
                                               response.modules().end());
  // "ghost.module" must be absent, as no description stands at its index. "acme.zero" must be
  // present: revision 0 is a value and not a sign of a missing module.
  const std::map<std::string, std::uint64_t> expected = {
      {"acme.ping", 11}, {"acme.zero", 0}, {"v.m", 42}};
  EXPECT_EQ(modules, expected);
  // A store without modules encodes to zero bytes, which is a valid reply and not an error.
  EXPECT_EQ(encoded(build_modules_response(momo::MomoStore{})), "");
}

// The fifth token of the subject is the vendor and the sixth the module; together they form the
// key to look up. Further tokens are ignored, so "v.m.x" finds "v.m". Empty tokens still count as
// present: the subject ending in ".." has two of them, which gives the key "." and a failed lookup
// rather than a missing token.
TEST(MimReply, FindsTheModuleOfTheSubject) {
  struct Case {
    std::string_view subject;
    // Set when the request should succeed, even with revision 0; nullopt means that the error text
    // is compared instead.
    std::optional<std::uint64_t> revision;
    std::string error;
  };
  const Case cases[] = {
      {"probe.p.info.modules.acme.ping", 11, ""},
      {"probe.p.info.modules.v.m.x", 42, ""},
      {"probe.p.info.modules.acme.zero", 0, ""},
      {"probe.p.info.modules.vendor", std::nullopt, "Mim request misses module name token"},
      {"probe.p.info.modules", std::nullopt, "Mim request misses vendor token"},
      {"probe.p.info.modules.acme.nothing", std::nullopt, "Mim not found for acme.nothing"},
      {"probe.p.info.modules.ghost.module", std::nullopt, "Mim not found for ghost.module"},
      {"probe.p.info.modules..", std::nullopt, "Mim not found for ."},
  };
  const momo::MomoStore s = store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const auto response = handle_mim_request(s, c.subject);
    if (c.revision) {
      ASSERT_TRUE(response.has_value()) << response.error().display();
      ASSERT_TRUE(response->has_module_information());
      EXPECT_EQ(response->module_information().revision(), *c.revision);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().display(), c.error);
    }
  }
  // A default description still travels as a present field.
  momo::MomoStore plain;
  plain.descriptions = {description(0)};
  plain.key_map = {{"a.b", 0}};
  // 0x0a is field 1 as a length-delimited value and 0x00 its length. Without the field the reply
  // would be empty, and the requester could not tell a default description from no description.
  EXPECT_EQ(encoded(*handle_mim_request(plain, "probe.p.info.modules.a.b")), bytes({0x0a, 0x00}));
}

// The second member holds the text that some kinds put into their message, the third the version
// number. Rows of kinds that use neither leave them empty and 0.
TEST(InfoError, DisplayTexts) {
  struct Case {
    InfoError error;
    std::string_view text;
  };
  const Case cases[] = {
      {{InfoErrorKind::SchedulerShutDown, "", 0}, "Scheduler has shut down"},
      {{InfoErrorKind::ReplyPublication, "Connection Closed", 0},
       "NATS reply publication failed: (Connection Closed)"},
      {{InfoErrorKind::MissingReplySubject, "probe.p.info", 0},
       "Missing reply subject: probe.p.info"},
      {{InfoErrorKind::InvalidInfoRequest, "", 0}, "Invalid probe info request"},
      {{InfoErrorKind::MissingVendorToken, "", 0}, "Mim request misses vendor token"},
      {{InfoErrorKind::MissingModuleToken, "", 0}, "Mim request misses module name token"},
      {{InfoErrorKind::MimNotFound, "a.b", 0}, "Mim not found for a.b"},
      {{InfoErrorKind::UnsupportedSessionProtocol, "", 6},
       "Unsupported session protocol version 6"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// Headers with the same name are gathered under its first appearance, with their values in order.
// The length adds up subject 12, reply 8, payload 6 and the names and values of the headers, 15 +
// 2 + 12 = 29, which makes 55.
TEST(DebugRequest, ShowsEveryPart) {
  const Message message{"probe.p.info",
                        "_INBOX.1",
                        {{"traceparent", "00-x"}, {"a", "1"}, {"traceparent", "y"}},
                        bytes({0x08, 0x05, 0x22, 0x5c, 0x0a, 0x7f})};
  EXPECT_EQ(debug_request(message),
            "Message { subject: \"probe.p.info\", reply: Some(\"_INBOX.1\"), payload: "
            "b\"\\x08\\x05\\\"\\\\\\n\\x7f\", headers: Some({\"traceparent\": [\"00-x\", \"y\"], "
            "\"a\": [\"1\"]}), status: None, description: None, length: 55 }");
  // An empty reply subject and an empty header list both show as None, and the length is that of
  // the subject alone.
  EXPECT_EQ(debug_request(Message{"s", "", {}, ""}),
            "Message { subject: \"s\", reply: None, payload: b\"\", headers: None, status: None, "
            "description: None, length: 1 }");
}

// The handlers, with a client that has no connection: every reply fails to go out.
class InfoHandler : public ::testing::Test {
 protected:
  qmk_logger::Span span(std::string_view name) {
    return QMK_SPAN(Level::Trace, "probe", name, qmk_logger::field("subject", "probe.p.info"));
  }

  // Runs the info handler to its end with the fixture's own state, so a test can look at protocol_
  // and the queue afterwards.
  std::expected<void, InfoError> info(const Message& request) {
    return run_sync(on_info_request(span("on_info_request"), request, config_, key_, protocol_,
                                    scheduler_tx_, client_));
  }

  // Takes out whatever is in the queue without waiting for more. The commands are gone from it
  // afterwards, so a second call returns only what was sent since.
  std::vector<scheduler::SchedulerCommand> queued() {
    std::vector<scheduler::SchedulerCommand> out;
    while (auto command = scheduler_rx_.try_recv()) out.push_back(std::move(*command));
    return out;
  }

  tarnwick::config::ProbeConfig config_ = probe_config();
  std::vector<std::uint8_t> key_ = {1, 2, 3};
  // Starts without a version, so a test that still finds nullopt knows that the handler stored
  // nothing.
  SessionProtocol protocol_;
  std::pair<scheduler::CommandSender, scheduler::CommandReceiver> queue_ =
      runtime::bounded_queue<scheduler::SchedulerCommand>(4);
  // Both references point into queue_ and so have to be declared after it, since members are
  // initialised in the order of their declaration.
  scheduler::CommandSender& scheduler_tx_ = queue_.first;
  scheduler::CommandReceiver& scheduler_rx_ = queue_.second;
  tarnwick::nats_client::Client client_;
  qmk_logger::testing::Capture capture_;
};

// The payload asks for a supported version, so the missing reply subject is the only reason to
// stop. The check has to come before negotiation and queueing, but the trace line is logged all
// the same.
TEST_F(InfoHandler, WithoutReplySubjectNothingChanges) {
  const auto result = info(Message{"probe.p.info", "", {}, info_request(5)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Missing reply subject: probe.p.info");
  EXPECT_EQ(protocol_, std::nullopt);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(capture_.contains(Level::Trace, "probe::info", "Received info request"));
}

// The bytes are well-formed protobuf on their own: tag 0x0a, length 1, one byte. They must still
// be refused, because field 1 is known as a varint; skipping it as unknown would leave version 0
// and end in another error.
TEST_F(InfoHandler, UndecodablePayloadIsAnInvalidRequest) {
  // Field 1 as a length-delimited field.
  const auto result = info(Message{"probe.p.info", "r", {}, bytes({0x0a, 0x01, 0x05})});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, InfoErrorKind::InvalidInfoRequest);
  EXPECT_EQ(protocol_, std::nullopt);
  EXPECT_TRUE(queued().empty());
}

// An empty payload decodes to the default version 0, which lies outside 3 to 5, so nothing is
// stored or queued.
TEST_F(InfoHandler, UnsupportedVersionTriesTheEmptyReply) {
  // The empty reply cannot go out here, and that failure is what the handler reports.
  const auto result = info(Message{"probe.p.info", "r", {}, ""});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, InfoErrorKind::ReplyPublication);
  EXPECT_EQ(protocol_, std::nullopt);
  EXPECT_TRUE(queued().empty());
}

// The reply fails here, so whatever is found in protocol_ and the queue must have been put there
// before the attempt to send it.
TEST_F(InfoHandler, AcceptedVersionIsStoredAndQueuedBeforeTheReply) {
  const auto result = info(Message{"probe.p.info", "r", {}, info_request(4)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, InfoErrorKind::ReplyPublication);
  EXPECT_EQ(protocol_, 4u);
  auto commands = queued();
  ASSERT_EQ(commands.size(), 1u);
  const auto* capabilities = std::get_if<scheduler::CapabilitiesCommand>(&commands[0]);
  ASSERT_NE(capabilities, nullptr);
  EXPECT_EQ(capabilities->capabilities, momo::CapabilitySet{momo::Capability::PersistentData});
}

TEST_F(InfoHandler, FullSchedulerQueueIsWaitedForBehindTheCommandsInIt) {
  // Counts how many commands fit instead of relying on the capacity given in the fixture. These
  // commands carry default capabilities, which tells them apart from the handler's own one.
  std::size_t earlier = 0;
  for (;;) {
    scheduler::SchedulerCommand command(std::in_place_type<scheduler::CapabilitiesCommand>,
                                        scheduler::CapabilitiesCommand{});
    if (!scheduler_tx_.try_send(std::move(command))) break;
    ++earlier;
  }
  // The handler needs a thread of its own: run_sync blocks its caller, and this thread has to make
  // room in the queue.
  auto handled = std::async(std::launch::async, [&] {
    return info(Message{"probe.p.info", "r", {}, info_request(4)});
  });
  // Still running after 50 ms, so the handler neither dropped its command nor returned an error
  // because the queue was full.
  EXPECT_EQ(handled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto first = scheduler_rx_.try_recv();
  ASSERT_TRUE(first.has_value());
  // get() waits until the handler has returned, so its command is in the queue before the queue is
  // drained.
  const auto result = handled.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, InfoErrorKind::ReplyPublication);  // it got as far as the reply
  auto commands = queued();
  // One command was taken out and one came in, so the count is the same as before, and the new
  // command must be the last one.
  ASSERT_EQ(commands.size(), earlier);
  const auto* last = std::get_if<scheduler::CapabilitiesCommand>(&commands.back());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->capabilities, momo::CapabilitySet{momo::Capability::PersistentData});
}

// The version is stored before the command is sent and is not taken back when the send fails,
// hence 3 in protocol_ next to the error.
TEST_F(InfoHandler, ClosedSchedulerQueue) {
  scheduler_rx_.close();
  const auto result = info(Message{"probe.p.info", "r", {}, info_request(3)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Scheduler has shut down");
  EXPECT_EQ(protocol_, 3u);
}

// The byte 0xff is no complete protobuf message, yet the modules request gets as far as the reply,
// so its payload does not decide the outcome. For a mim request with a bad subject the caller sees
// the subject's own error and not a failed publication.
TEST_F(InfoHandler, ModulesAndMimWithoutReplySubjectOrConnection) {
  const momo::MomoStore s = store();
  auto modules = on_modules_request(span("on_modules_request"),
                                    Message{"probe.p.info.modules", "", {}, "\xff"}, s, client_);
  ASSERT_FALSE(modules.has_value());
  EXPECT_EQ(modules.error().display(), "Missing reply subject: probe.p.info.modules");
  modules = on_modules_request(span("on_modules_request"),
                               Message{"probe.p.info.modules", "r", {}, "\xff"}, s, client_);
  ASSERT_FALSE(modules.has_value());
  EXPECT_EQ(modules.error().kind, InfoErrorKind::ReplyPublication);

  auto mim = on_mim_request(span("on_mim_request"),
                            Message{"probe.p.info.modules.vendor", "r", {}, ""}, s, client_);
  ASSERT_FALSE(mim.has_value());
  EXPECT_EQ(mim.error().display(), "Mim request misses module name token");
  mim = on_mim_request(span("on_mim_request"), Message{"probe.p.info.modules.v.m", "r", {}, ""}, s,
                       client_);
  ASSERT_FALSE(mim.has_value());
  EXPECT_EQ(mim.error().kind, InfoErrorKind::ReplyPublication);

  EXPECT_TRUE(capture_.contains(Level::Trace, "probe::info", "Received modules request"));
  EXPECT_TRUE(capture_.contains(Level::Trace, "probe::info", "Received mim request"));
  // The loop would pass without a single matching event; the check for the "Received mim request"
  // line above rules that out. The event must lie in the span passed to the handler, and in no
  // other.
  for (const auto& event : capture_.events()) {
    if (event.message == "Received mim request") {
      EXPECT_EQ(event.spans, std::vector<std::string>{"on_mim_request"});
      EXPECT_TRUE(event.field("request").has_value());
    }
  }
}

}  // namespace
}  // namespace tarnwick::probe
