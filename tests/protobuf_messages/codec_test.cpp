// Decoding and encoding of the core's requests and the common rules every message follows.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "protobuf_messages/momo.h"
#include "protobuf_messages/next.h"
#include "wire_bytes.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace pb = google::protobuf;
namespace next = autogen::next;
namespace momo = autogen::momo;
using protobuf_messages::decode;
using protobuf_messages::encode_to_vec;
using testing::Bytes;
using testing::cat;
using testing::delimited;
using testing::hex;
using testing::text_bytes;
using testing::varint;
using testing::varint_field;

// Every message type of both protocols, map entries aside.
std::vector<const pb::Descriptor*> all_message_types() {
  // Collected with an explicit stack instead of recursion. The order of the result follows the
  // stack and means nothing; callers use it just as a set.
  std::vector<const pb::Descriptor*> types;
  std::vector<const pb::Descriptor*> pending;
  // One type from each protocol is enough to reach its file descriptor, and the file lists its
  // top-level types. Types in imported files would not be visited.
  for (const pb::FileDescriptor* file :
       {next::ProbeInfoRequest::descriptor()->file(), momo::MomoMessage::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  }
  while (!pending.empty()) {
    const pb::Descriptor* type = pending.back();
    pending.pop_back();
    // Map fields give their parent a synthesized nested entry type, which turns up in this walk
    // like a hand-written one. Just those types have a non-null map_key(), so this is where they
    // are dropped.
    if (type->map_key() != nullptr) continue;
    types.push_back(type);
    for (int i = 0; i < type->nested_type_count(); ++i) pending.push_back(type->nested_type(i));
  }
  return types;
}

// The factory keeps ownership of the prototype, which is the type's immutable default instance.
// New() makes a separate mutable message on the heap, and the unique_ptr takes it over.
std::unique_ptr<pb::Message> new_message(const pb::Descriptor* type) {
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

TEST(Codec, EmptyBufferDecodesToTheDefaultOfEveryType) {
  const auto types = all_message_types();
  // A floor on the count, because the loop below would pass without checking anything if the walk
  // came back empty.
  ASSERT_GT(types.size(), 60u);
  for (const pb::Descriptor* type : types) {
    SCOPED_TRACE(type->full_name());
    auto message = new_message(type);
    // A default-constructed span has a null data pointer as well as size 0, so this also checks
    // that merge copes with null when there is nothing to read.
    ASSERT_TRUE(protobuf_messages::merge(*message, std::span<const std::uint8_t>()).has_value());
    // The prototype is the default instance itself, which makes it the reference for a message
    // that received no fields.
    EXPECT_TRUE(protobuf_messages::equals(
        *message, *pb::MessageFactory::generated_factory()->GetPrototype(type)));
    EXPECT_EQ(protobuf_messages::encoded_len(*message), 0u);
    EXPECT_TRUE(encode_to_vec(*message).empty());
  }
}

TEST(Codec, EmptyRequestsHaveDefaultFields) {
  auto info = decode<next::ProbeInfoRequest>(Bytes{});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_protocol_version(), 0u);
  // Goes through the string_view overload, again with a null pointer and length 0.
  auto create = decode<next::CreateJobRequest>(std::string_view());
  ASSERT_TRUE(create);
  EXPECT_EQ(create->sources_size(), 0);
  EXPECT_EQ(create->trigger_case(), next::CreateJobRequest::TRIGGER_NOT_SET);
  EXPECT_TRUE(decode<next::DeleteJobRequest>(Bytes{}));
  EXPECT_TRUE(decode<next::TriggerJobRequest>(Bytes{}));
  EXPECT_TRUE(decode<next::DeleteAllJobsRequest>(Bytes{}));
}

TEST(Codec, VersionKeepsTheLow32BitsOfItsVarint) {
  // The set bits of 2^32 + 5 fall in two 7-bit groups: the lowest holds 5 and is written 0x85, the
  // fifth starts at bit 28, so bit 32 becomes 0x10. The three groups between are zero and carry
  // just the continuation bit, 0x80. Cutting to 32 bits leaves 5.
  const Bytes buffer = varint_field(1, (std::uint64_t{1} << 32) + 5);
  EXPECT_EQ(hex(buffer), "08 85 80 80 80 10");
  auto info = decode<next::ProbeInfoRequest>(buffer);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_protocol_version(), 5u);
}

TEST(Codec, FieldlessBodySkipsWellFormedFieldsOfAnyNumber) {
  // These request types declare none of the fields below, so the whole body runs through the code
  // that skips unknown fields, with all the wire types represented. The group opens with 0x2B (5 *
  // 8 + 3) and must close with 0x2C, the end key of the same number; 0x33 and 0x34 do the same for
  // field 6 inside it.
  const Bytes body = cat({
      varint_field(1, 1), delimited(2, text_bytes("hi")),
      Bytes{0x19, 1, 2, 3, 4, 5, 6, 7, 8},        // field 3, 64-bit
      Bytes{0x25, 1, 2, 3, 4},                    // field 4, 32-bit
      Bytes{0x2B, 0x08, 0x01, 0x33, 0x34, 0x2C},  // field 5, a group holding a group
      varint_field((1u << 29) - 1, 7),            // the highest field number
      delimited(1000, Bytes{0xFF, 0xFE}),         // bytes that are no UTF-8: not a string
  });
  EXPECT_TRUE(decode<next::DeleteJobRequest>(body));
  EXPECT_TRUE(decode<next::TriggerJobRequest>(body));
  EXPECT_TRUE(decode<next::DeleteAllJobsRequest>(body));
  // Skipping still checks the form: 0xFF announces another varint byte and the buffer ends there.
  EXPECT_FALSE(decode<next::DeleteJobRequest>(Bytes{0x08, 0xFF}));
}

TEST(Codec, UnknownFieldsAreNotKept) {
  // Field 1 is the version; 9 and 10 are unknown to this type. Writing the message again must give
  // field 1 alone, "08 04".
  const Bytes buffer = cat({varint_field(1, 4), varint_field(9, 1), delimited(10, Bytes{1, 2})});
  auto info = decode<next::ProbeInfoRequest>(buffer);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_protocol_version(), 4u);
  EXPECT_EQ(hex(encode_to_vec(*info)), "08 04");
  // Looks at the unknown field set directly. The encoding alone could not tell dropped fields from
  // fields kept but left out on writing.
  EXPECT_EQ(info->GetReflection()->GetUnknownFields(*info).field_count(), 0);
}

TEST(Codec, UnknownFieldsOfNestedMessagesAreNotKept) {
  // Unknown fields are planted at three depths: field 9 inside field 5 of the result, field 40 in
  // the result, and field 2 beside the result at the top.
  const Bytes result =
      cat({varint_field(2, 7), varint_field(40, 1), delimited(5, varint_field(9, 3))});
  auto message = decode<momo::MomoMessage>(cat({delimited(5, result), varint_field(2, 1)}));
  ASSERT_TRUE(message);
  // "2a 04" is the result with four bytes left: "10 07" is its field 2, and "2a 00" its field 5.
  // That inner message lost its content but stays present, so it is written with length 0.
  EXPECT_EQ(hex(encode_to_vec(*message)), "2a 04 10 07 2a 00");
}

TEST(Codec, StringViewOverloadAndKeyOnlyEntryEquivalence) {
  // The layout's bytes for settings {a: ""} and this encoder's, which adds the empty value,
  // decode to the same message.
  const std::string layout("\x0a\x03\x0a\x01\x61", 5);
  auto from_layout = decode<next::SensorDataMessage>(std::string_view(layout));
  ASSERT_TRUE(from_layout);
  next::SensorDataMessage message;
  (*message.mutable_settings())["a"] = "";
  EXPECT_EQ(*from_layout, message);
  // Here the entry has five bytes instead of three, "0a 01 61 12 00", the last two being the empty
  // value.
  auto from_ours = decode<next::SensorDataMessage>(encode_to_vec(message));
  ASSERT_TRUE(from_ours);
  EXPECT_EQ(*from_ours, message);
}

TEST(Codec, TriggerAtAcceptsPackedAndUnpackedOffsets) {
  // The packed form has one key and a length, then 0x3C and 0x78 (60 and 120). The unpacked form
  // repeats the key 0x08 before each value. A decoder has to take both, whichever one the schema
  // picks for writing.
  for (const Bytes& buffer : {Bytes{0x0A, 0x02, 0x3C, 0x78}, Bytes{0x08, 0x3C, 0x08, 0x78}}) {
    SCOPED_TRACE(hex(buffer));
    auto at = decode<next::TriggerAt>(buffer);
    ASSERT_TRUE(at);
    EXPECT_EQ(std::vector<std::uint32_t>(at->offset().begin(), at->offset().end()),
              (std::vector<std::uint32_t>{60, 120}));
  }
  // Elements of a repeated field are cut to 32 bits like a single one: 2^32 + 7 becomes 7.
  auto wide = decode<next::TriggerAt>(varint_field(1, (std::uint64_t{1} << 32) + 7));
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->offset_size(), 1);
  EXPECT_EQ(wide->offset(0), 7u);
  next::TriggerAt at;
  at.add_offset(60);
  at.add_offset(120);
  // Writing uses the packed form, whichever form a peer may have sent.
  EXPECT_EQ(hex(encode_to_vec(at)), "0a 02 3c 78");
}

TEST(Codec, TriggerOneofLaterMemberWinsAndSameMemberMerges) {
  // The bytes are 52 02 08 05: field 10 holding seconds = 5. Fields 10 and 11 belong to the same
  // oneof, so the order on the wire decides.
  const Bytes interval5 = delimited(10, varint_field(1, 5));
  // An empty body is enough to switch the oneof, and the interval read before it is discarded.
  auto replaced = decode<next::CreateJobRequestV5>(cat({interval5, delimited(11, {})}));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->trigger_case(), next::CreateJobRequestV5::kSingleShot);

  // The same member twice is merged field by field, and a scalar that occurs again takes the later
  // value. Replacing the whole member would give 7 as well; the case after this one tells the two
  // apart.
  auto merged =
      decode<next::CreateJobRequestV5>(cat({interval5, delimited(10, varint_field(1, 7))}));
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->trigger_case(), next::CreateJobRequestV5::kInterval);
  EXPECT_EQ(merged->interval().seconds(), 7u);

  // The second interval carries no seconds, so the 5 from the first survives. A decoder that
  // started a new interval here would return 0.
  auto kept = decode<next::CreateJobRequestV5>(cat({interval5, delimited(10, {})}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->interval().seconds(), 5u);
}

TEST(Codec, OneofMemberThatIsSetIsWrittenEvenWhenEmpty) {
  next::CreateJobRequestV5 request;
  // Calling the mutable accessor selects the member even though nothing is set in it. Presence is
  // the whole information, so it must reach the wire as a key and length 0.
  request.mutable_singleshot();
  EXPECT_EQ(hex(encode_to_vec(request)), "5a 00");
  // Selecting the interval clears the single shot, which is why one key is written and not two.
  request.mutable_interval();
  EXPECT_EQ(hex(encode_to_vec(request)), "52 00");
  next::CreateJobRequest old;
  old.mutable_async();
  EXPECT_EQ(hex(encode_to_vec(old)), "62 00");
}

TEST(Codec, DataAbsentOrPresentAndDefault) {
  // A message field has presence of its own: a request without data differs from one whose data is
  // empty, and the pair "0a 00" has to survive decoding and encoding.
  auto absent = decode<next::CreateJobRequestV5>(delimited(11, {}));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_data());
  auto present = decode<next::CreateJobRequestV5>(Bytes{0x0A, 0x00});
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->has_data());
  EXPECT_EQ(present->data().settings_size(), 0);
  EXPECT_EQ(hex(encode_to_vec(*present)), "0a 00");
}

// The request with a chain of steps whose innermost lies `depth` levels below it.
Bytes step_chain(int depth, bool innermost_has_component) {
  // Field 1 of a step is its component, so 0A 00 gives the innermost step an empty one and adds
  // one more level. The chain is built from the inside out, each round wrapping the bytes in field
  // 2: depth 2 without a component is 12 02 12 00.
  Bytes inner = innermost_has_component ? Bytes{0x0A, 0x00} : Bytes{};
  for (int level = 0; level < depth; ++level) inner = delimited(2, inner);
  return inner;
}

TEST(Codec, RecursionLimitIsOneHundredLevels) {
  // The request itself does not count: 100 messages below it are accepted, whether they are 100
  // steps or 99 steps and a component.
  EXPECT_TRUE(decode<next::CreateJobRequest>(step_chain(100, false)));
  EXPECT_TRUE(decode<next::CreateJobRequest>(step_chain(99, true)));
  auto too_deep = decode<next::CreateJobRequest>(step_chain(101, false));
  ASSERT_FALSE(too_deep);
  // The path gets one entry for each level the error passes on its way out, so the innermost field
  // is at the front and the request's own field at the back.
  EXPECT_EQ(too_deep.error().path.size(), 101u);
  EXPECT_EQ(too_deep.error().path.front(), "Step.steps");
  EXPECT_EQ(too_deep.error().path.back(), "CreateJobRequest.steps");
  // The steps use up the 100 levels, and the component would be number 101. The front of the path
  // shows that it was the component that was refused.
  auto component_too_deep = decode<next::CreateJobRequest>(step_chain(100, true));
  ASSERT_FALSE(component_too_deep);
  EXPECT_EQ(component_too_deep.error().path.front(), "Step.component");
}

TEST(Codec, SkippedGroupsSpendNestingLevels) {
  // Groups nested inside an unknown field of the top message: 100 decode, 101 fail.
  const auto groups = [](int depth) {
    // All starts come before all ends, which nests the groups instead of putting them side by
    // side. The bytes are well formed at either depth, so the limit alone explains the failure at
    // 101.
    Bytes out;
    for (int i = 0; i < depth; ++i) out.push_back(0x2B);  // start-group 5
    for (int i = 0; i < depth; ++i) out.push_back(0x2C);  // end-group 5
    return out;
  };
  EXPECT_TRUE(decode<next::DeleteJobRequest>(groups(100)));
  EXPECT_FALSE(decode<next::DeleteJobRequest>(groups(101)));
}

TEST(Codec, SensorDataMapRules) {
  // An entry holding only its key decodes to that key with an empty value.
  auto key_only = decode<next::SensorDataMessage>(Bytes{0x0A, 0x03, 0x0A, 0x01, 0x61});
  ASSERT_TRUE(key_only);
  ASSERT_EQ(key_only->settings_size(), 1);
  EXPECT_EQ(key_only->settings().at("a"), "");

  // The same key twice: the second value.
  const Bytes twice =
      cat({delimited(1, cat({delimited(1, text_bytes("k")), delimited(2, text_bytes("first"))})),
           delimited(1, cat({delimited(1, text_bytes("k")), delimited(2, text_bytes("second"))}))});
  auto replaced = decode<next::SensorDataMessage>(twice);
  ASSERT_TRUE(replaced);
  // Size 1 shows that the second entry replaced the first and was not stored beside it.
  ASSERT_EQ(replaced->settings_size(), 1);
  EXPECT_EQ(replaced->settings().at("k"), "second");

  // An entry without its key: the empty key.
  auto no_key = decode<next::SensorDataMessage>(delimited(1, delimited(2, text_bytes("v"))));
  ASSERT_TRUE(no_key);
  EXPECT_EQ(no_key->settings().at(""), "v");

  // An empty entry: empty key, empty value.
  auto empty_entry = decode<next::SensorDataMessage>(Bytes{0x1A, 0x00});
  ASSERT_TRUE(empty_entry);
  // 0x1A is the key of field 3, the channel map, whose keys are integers: a missing key there is
  // 0.
  EXPECT_EQ(empty_entry->channels().at(0), "");
}

TEST(Codec, NegativeChannelKeyTakesTenBytes) {
  // 0x08 is the key of the entry's first field. A negative int32 is sign-extended to 64 bits
  // before it is written: nine bytes of seven one-bits cover 63 bits, and the final 0x01 is bit
  // 63.
  const Bytes minus_one = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  auto decoded = decode<next::SensorDataMessage>(delimited(3, minus_one));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels().at(-1), "");

  next::SensorDataMessage message;
  (*message.mutable_channels())[-1] = "";
  const Bytes encoded = encode_to_vec(message);
  // The entry carries the ten-byte key; this encoder also writes the empty value, which no
  // decoder can tell from an entry without it.
  EXPECT_NE(hex(encoded).find(hex(minus_one)), std::string::npos);
  auto back = decode<next::SensorDataMessage>(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, message);
}

TEST(Codec, SettingsBlobWritesTheMapsThenTheName) {
  // One entry for each map keeps the expected bytes independent of the order in which a map lists
  // its entries. What is fixed here is the order of the fields, 1 to 5.
  next::SensorDataMessage message;
  (*message.mutable_settings())["host"] = "a";
  (*message.mutable_persistent())["p"] = "1";
  (*message.mutable_channels())[3] = "cpu";
  (*message.mutable_passwords())["pw"] = "x";
  message.set_name("ping");
  const Bytes encoded = encode_to_vec(message);
  EXPECT_EQ(
      hex(encoded),
      hex(cat({delimited(1, cat({delimited(1, text_bytes("host")), delimited(2, text_bytes("a"))})),
               delimited(2, cat({delimited(1, text_bytes("p")), delimited(2, text_bytes("1"))})),
               delimited(3, cat({varint_field(1, 3), delimited(2, text_bytes("cpu"))})),
               delimited(4, cat({delimited(1, text_bytes("pw")), delimited(2, text_bytes("x"))})),
               delimited(5, text_bytes("ping"))})));
  EXPECT_EQ(protobuf_messages::encoded_len(message), encoded.size());
}

TEST(Codec, DecodedMessageOwnsItsStrings) {
  auto buffer = std::make_unique<Bytes>(delimited(1, delimited(5, text_bytes("sensor name"))));
  auto request = decode<next::CreateJobRequestV5>(*buffer);
  ASSERT_TRUE(request);
  // Overwritten before it is freed, because freed memory can keep its old content and would hide a
  // name that still pointed into the buffer.
  std::fill(buffer->begin(), buffer->end(), 0);
  buffer.reset();
  EXPECT_EQ(request->data().name(), "sensor name");
}

TEST(Codec, MergeTakesFieldsIntoAnExistingValue) {
  next::CreateJobRequest request;
  request.add_sources()->set_type("first");
  request.mutable_interval()->set_milliseconds(1000);
  // The buffer has a source with just an id and an interval without content. Repeated fields are
  // appended to, so the existing source stays first; the empty interval merges into the present
  // one and leaves its 1000 alone.
  ASSERT_TRUE(protobuf_messages::merge(
      request, cat({delimited(1, delimited(3, text_bytes("second"))), delimited(10, {})})));
  ASSERT_EQ(request.sources_size(), 2);
  EXPECT_EQ(request.sources(0).type(), "first");
  EXPECT_EQ(request.sources(1).id(), "second");
  EXPECT_EQ(request.interval().milliseconds(), 1000u);
}

TEST(Codec, FailedMergeLeavesTheTargetAsItWas) {
  next::CreateJobRequest request;
  request.add_sources()->set_type("kept");
  const next::CreateJobRequest before = request;
  // A well-formed source first, then a broken one: nothing of the buffer is taken.
  const Bytes buffer = cat({delimited(1, delimited(1, text_bytes("new"))), Bytes{0x0A, 0x05}});
  EXPECT_FALSE(protobuf_messages::merge(request, buffer));
  EXPECT_EQ(request, before);
}

TEST(Codec, EncodedLenMatchesTheEncoding) {
  next::CreateJobRequestV5 request;
  // The content makes lengths hard to predict: the name's 300 bytes need a two-byte length prefix,
  // the enclosing data is longer still, and the key -5 takes ten bytes.
  auto& data = *request.mutable_data();
  for (int i = 0; i < 20; ++i) (*data.mutable_settings())["key" + std::to_string(i)] = "value";
  (*data.mutable_channels())[-5] = "neg";
  data.set_name(std::string(300, 'n'));
  request.mutable_interval()->set_seconds(60);
  const Bytes encoded = encode_to_vec(request);
  EXPECT_EQ(encoded.size(), protobuf_messages::encoded_len(request));
  auto back = decode<next::CreateJobRequestV5>(encoded);
  ASSERT_TRUE(back);
  // Compares messages, not bytes, so the order of map entries has no influence.
  EXPECT_EQ(*back, request);

  // encode_append adds behind what the vector already holds. The one byte put there first moves
  // the encoding to index 1, where the comparison starts. That comparison needs both encodings to
  // list the map entries in the same order.
  std::vector<std::uint8_t> appended = {0xAA};
  protobuf_messages::encode_append(request, appended);
  EXPECT_EQ(appended.size(), encoded.size() + 1);
  EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), appended.begin() + 1));
}

TEST(Codec, DeepCopySharesNothing) {
  next::CreateJobRequestV5 original;
  (*original.mutable_data()->mutable_settings())["host"] = "a";
  next::CreateJobRequestV5 copy = protobuf_messages::deep_copy(original);
  (*copy.mutable_data()->mutable_settings())["host"] = "b";
  copy.mutable_data()->set_name("changed");
  // The original must keep its map value and its empty name, so both a nested map and a plain
  // string are checked for sharing.
  EXPECT_EQ(original.data().settings().at("host"), "a");
  EXPECT_EQ(original.data().name(), "");
}

TEST(Codec, DecodesConcurrentlyOnManyThreads) {
  next::CreateJobRequestV5 request;
  (*request.mutable_data()->mutable_settings())["host"] = "a";
  request.mutable_interval()->set_seconds(5);
  const Bytes encoded = encode_to_vec(request);
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  // The threads share the encoded bytes and the reference request, and read both without a lock.
  // Each decoded message belongs to its own thread; the atomic counter is the one thing they write
  // in common.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto decoded = decode<next::CreateJobRequestV5>(encoded);
        if (!decoded || !(*decoded == request)) ++failures;
        // Field 5 claims one byte that is not there, so a successful decode counts as a failure.
        // This runs the error path at the same time as the good one.
        if (decode<momo::MomoMessage>(Bytes{0x2A, 0x01})) ++failures;
      }
    });
  }
  // Must come before the counter is read and before the function returns, since the threads hold
  // references to its local variables.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
