// The probe's replies, heartbeat and packed batches, byte for byte.
#include <gtest/gtest.h>

#include "protobuf_messages/next.h"
#include "wire_bytes.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace next = autogen::next;
using protobuf_messages::decode;
using protobuf_messages::encode_to_vec;
using testing::Bytes;
using testing::cat;
using testing::delimited;
using testing::hex;
using testing::text_bytes;
using testing::varint_field;

// mutable_ok selects the result arm even though nothing is filled in. The empty member still takes
// two bytes, key 0a and length 00, which is all that tells success from a reply with no result.
TEST(Replies, OkArmOfEveryJobReply) {
  next::CreateJobResponse create;
  create.mutable_ok();
  next::DeleteJobResponse remove;
  remove.mutable_ok();
  next::TriggerJobResponse trigger;
  trigger.mutable_ok();
  EXPECT_EQ(hex(encode_to_vec(create)), "0a 00");
  EXPECT_EQ(hex(encode_to_vec(remove)), "0a 00");
  EXPECT_EQ(hex(encode_to_vec(trigger)), "0a 00");
}

TEST(Replies, WithoutResultTheyAreEmpty) {
  EXPECT_TRUE(encode_to_vec(next::CreateJobResponse()).empty());
  EXPECT_TRUE(encode_to_vec(next::DeleteJobResponse()).empty());
  EXPECT_TRUE(encode_to_vec(next::TriggerJobResponse()).empty());
}

// Both mutable_error calls return the same message, so the second adds the code to the text. The
// outer length 0x13 is 19: two bytes of key and length, 15 of text and two for the code. Without a
// text, only the code remains.
TEST(Replies, CreateError) {
  next::CreateJobResponse reply;
  reply.mutable_error()->set_message("Missing trigger");
  reply.mutable_error()->set_code(2);
  EXPECT_EQ(
      hex(encode_to_vec(reply)),
      hex(cat({Bytes{0x12, 0x13, 0x0A, 0x0F}, text_bytes("Missing trigger"), Bytes{0x10, 0x02}})));
  next::CreateJobResponse no_text;
  no_text.mutable_error()->set_code(2);
  EXPECT_EQ(hex(encode_to_vec(no_text)), "12 02 10 02");
}

// The code is left at zero and so is not written: 0x1E is 30, the 28 text bytes plus their key and
// length.
TEST(Replies, DeleteError) {
  next::DeleteJobResponse reply;
  reply.mutable_error()->set_message("Received invalid job request");
  EXPECT_EQ(hex(encode_to_vec(reply)),
            hex(cat({Bytes{0x12, 0x1E, 0x0A, 0x1C}, text_bytes("Received invalid job request")})));
}

// A code of 0 is the default and is left out, yet the error arm stays selected and is written
// empty. The error is field 3 in this reply, key 1a, where the create and delete replies use field
// 2.
TEST(Replies, TriggerErrorWithCodeZeroIsEmptyMember) {
  next::TriggerJobResponse reply;
  reply.mutable_error()->set_code(0);
  EXPECT_EQ(hex(encode_to_vec(reply)), "1a 00");
}

TEST(Replies, MimResponse) {
  next::MimResponse with_default;
  with_default.mutable_module_information();
  EXPECT_EQ(hex(encode_to_vec(with_default)), "0a 00");
  EXPECT_TRUE(encode_to_vec(next::MimResponse()).empty());
}

// The sum is 2 + 36 for the id and two bytes for each version, which holds while both versions
// stay below 128.
TEST(Replies, HeartbeatIs42BytesForA36CharacterId) {
  const std::string id = "0b9d6c3e-52a1-4c7e-9a0e-6f1d2c3b4a59";
  next::HeartbeatMessage beat;
  beat.set_probe_id(id);
  beat.set_min_session_protocol_version(3);
  beat.set_max_session_protocol_version(5);
  const Bytes encoded = encode_to_vec(beat);
  EXPECT_EQ(encoded.size(), 42u);
  EXPECT_EQ(hex(encoded),
            hex(cat({Bytes{0x0A, 0x24}, text_bytes(id), Bytes{0x10, 0x03, 0x18, 0x05}})));
}

// Fields come out in order of their number, not in the order they were set: the name, set last but
// one, lands before the public key. The key holds a zero byte, so the string needs its explicit
// length of 3. The proof 177573 takes three varint bytes, a5 eb 0a.
TEST(Replies, ProbeInfoResponseLeavesOutDefaults) {
  next::ProbeInfoResponse reply;
  reply.set_status(0);
  reply.set_probe_id("id");
  reply.set_access_key_proof(0);
  reply.set_public_key(std::string("\x30\x82\x00", 3));
  EXPECT_EQ(hex(encode_to_vec(reply)), "12 02 69 64 2a 03 30 82 00");
  reply.set_probe_name("probe");
  reply.set_access_key_proof(177573);
  EXPECT_EQ(hex(encode_to_vec(reply)),
            "12 02 69 64 1a 05 70 72 6f 62 65 20 a5 eb 0a 2a 03 30 82 00");
}

TEST(Replies, PackedMessagesWithNegativeJobIdIs18Bytes) {
  next::PackedMessages batch;
  auto& element = *batch.add_elements();
  element.set_job_id(-1);
  element.set_payload(std::string("\x01\x02\x03", 3));
  const Bytes encoded = encode_to_vec(batch);
  EXPECT_EQ(encoded.size(), 18u);
  EXPECT_EQ(hex(encoded), "0a 10 08 ff ff ff ff ff ff ff ff ff 01 12 03 01 02 03");
}

// A repeated element is written even if all its fields are defaults, so the number of elements
// survives.
TEST(Replies, EmptyBatchAndEmptyElement) {
  EXPECT_TRUE(encode_to_vec(next::PackedMessages()).empty());
  next::PackedMessages batch;
  batch.add_elements();
  EXPECT_EQ(hex(encode_to_vec(batch)), "0a 00");
}

// Each map entry travels as a small message with the name in field 1 and the revision in field 2.
// Here 0x0c is 12: ten bytes for "acme.net" with its key and length, two for the revision.
TEST(Replies, ModulesResponse) {
  EXPECT_TRUE(encode_to_vec(next::ModulesResponse()).empty());
  next::ModulesResponse reply;
  (*reply.mutable_modules())["acme.net"] = 7;
  EXPECT_EQ(hex(encode_to_vec(reply)), "0a 0c 0a 08 61 63 6d 65 2e 6e 65 74 10 07");
  // A revision of 0: an entry holding only its key reads back as that module with revision 0;
  // this encoder also writes the zero, which decodes to the same reply.
  next::ModulesResponse zero;
  (*zero.mutable_modules())["a.b"] = 0;
  auto from_key_only = decode<next::ModulesResponse>(delimited(1, delimited(1, text_bytes("a.b"))));
  ASSERT_TRUE(from_key_only);
  EXPECT_EQ(*from_key_only, zero);
  auto from_ours = decode<next::ModulesResponse>(encode_to_vec(zero));
  ASSERT_TRUE(from_ours);
  EXPECT_EQ(*from_ours, zero);
  EXPECT_EQ(from_ours->modules().at("a.b"), 0u);
}

TEST(Replies, RepliesDecodeBackToTheirValue) {
  next::CreateJobResponse reply;
  reply.mutable_error()->set_message("Invalid trigger (only interval supported)");
  reply.mutable_error()->set_code(2);
  auto back = decode<next::CreateJobResponse>(encode_to_vec(reply));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reply);
  // Field 1 is the ok submessage, so a varint there has the wrong wire type. The decoder fails on
  // it instead of skipping it like an unknown field.
  EXPECT_FALSE(decode<next::CreateJobResponse>(varint_field(1, 0)));
}

}  // namespace

}  // namespace tarnwick::protobuf_messages
