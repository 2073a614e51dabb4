#include "protobuf_messages/codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>

#include "next.pb.h"
#include "protobuf_messages/checked_fill.h"
#include "protobuf_messages/fast_fill.h"
#include "protobuf_messages/wire_check.h"

namespace tarnwick::protobuf_messages {

namespace detail {

namespace {

// Protobuf writes to stderr on some parse failures; our callers report failures themselves and
// the text could show parts of a secret.
void silence_protobuf_log() {
  static const bool silenced = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)silenced;
}

MessageDecodeError parser_disagreed(const google::protobuf::Message& target) {
  return MessageDecodeError{"malformed message", {target.GetDescriptor()->name()}};
}

// Fills the job requests directly, without protobuf's parser. False for every other type.
bool fill_directly(google::protobuf::Message& target, std::span<const std::uint8_t> bytes) {
  const google::protobuf::Descriptor* type = target.GetDescriptor();
  const std::uint8_t* begin = bytes.data();
  const std::uint8_t* end = begin + bytes.size();
  if (type == autogen::next::CreateJobRequestV5::descriptor()) {
    // A dynamic message of the same descriptor is not the generated class.
    auto* request = dynamic_cast<autogen::next::CreateJobRequestV5*>(&target);
    if (request == nullptr) return false;
    fill_create_job_request_v5(*request, begin, end);
    return true;
  }
  if (type == autogen::next::SensorDataMessage::descriptor()) {
    auto* data = dynamic_cast<autogen::next::SensorDataMessage*>(&target);
    if (data == nullptr) return false;
    fill_sensor_data(*data, begin, end);
    return true;
  }
  return false;
}

enum class OnePass { NotForThisType, Done, Declined };

// Checks and fills the job requests in one pass. Declined when the buffer left the plain form;
// the target must then be made fresh again.
OnePass fill_in_one_pass(google::protobuf::Message& fresh, std::span<const std::uint8_t> bytes) {
  const google::protobuf::Descriptor* type = fresh.GetDescriptor();
  const std::uint8_t* begin = bytes.data();
  const std::uint8_t* end = begin + bytes.size();
  bool done;
  if (type == autogen::next::CreateJobRequestV5::descriptor()) {
    auto* request = dynamic_cast<autogen::next::CreateJobRequestV5*>(&fresh);
    if (request == nullptr) return OnePass::NotForThisType;
    done = checked_fill_create_job_request_v5(*request, begin, end);
  } else if (type == autogen::next::SensorDataMessage::descriptor()) {
    auto* data = dynamic_cast<autogen::next::SensorDataMessage*>(&fresh);
    if (data == nullptr) return OnePass::NotForThisType;
    done = checked_fill_sensor_data(*data, begin, end);
  } else {
    return OnePass::NotForThisType;
  }
  return done ? OnePass::Done : OnePass::Declined;
}

}  // namespace

std::expected<void, MessageDecodeError> merge_checked(google::protobuf::Message& target,
                                                      const Schema& schema,
                                                      std::span<const std::uint8_t> bytes) {
  return merge_checked(target, schema, bytes, true);
}

std::expected<void, MessageDecodeError> decode_checked(google::protobuf::Message& fresh,
                                                       const Schema& schema,
                                                       std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= static_cast<std::size_t>(INT_MAX)) {
    switch (fill_in_one_pass(fresh, bytes)) {
      case OnePass::Done:
        return {};
      case OnePass::Declined:
        // Whatever the single pass took is dropped: the two-pass decode starts from an empty
        // value, which a fresh target and a cleared one are alike.
        fresh.Clear();
        break;
      case OnePass::NotForThisType:
        break;
    }
  }
  return merge_checked(fresh, schema, bytes, true);
}

std::expected<void, MessageDecodeError> merge_checked(google::protobuf::Message& target,
                                                      const Schema& schema,
                                                      std::span<const std::uint8_t> bytes,
                                                      bool allow_direct_fill) {
  silence_protobuf_log();
  if (auto size = check_size(target.GetDescriptor()->name(), bytes); !size) return size;
  auto checked = check_wire(schema, bytes);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (bytes.empty()) return {};
  if (allow_direct_fill && fill_directly(target, bytes)) return {};
  // The buffer passed our rules, which are stricter than protobuf's, so this parse only takes
  // the values. Should protobuf still refuse it, the half-merged target is cleared; decode never
  // hands it out. The parse of a flat buffer reads it in place (a coded stream would copy its
  // ends through a patch buffer), ends only at the buffer's end, and nests as deep as our rules
  // allow (protobuf's default limit, which is ours).
  const google::protobuf::StringPiece whole(reinterpret_cast<const char*>(bytes.data()),
                                            bytes.size());
  if (!target.ParseFrom<google::protobuf::MessageLite::kMergePartial>(whole)) {
    target.Clear();
    return std::unexpected(parser_disagreed(target));
  }
  if (checked->saw_unknown) target.DiscardUnknownFields();
  return {};
}

}  // namespace detail

std::expected<void, MessageDecodeError> merge(google::protobuf::Message& target,
                                              std::span<const std::uint8_t> bytes) {
  return detail::merge_checked(target, detail::schema_for(target.GetDescriptor()), bytes);
}

std::expected<void, MessageDecodeError> merge(google::protobuf::Message& target,
                                              std::string_view bytes) {
  return merge(target, detail::as_bytes(bytes));
}

std::size_t encoded_len(const google::protobuf::Message& message) { return message.ByteSizeLong(); }

std::vector<std::uint8_t> encode_to_vec(const google::protobuf::Message& message) {
  std::vector<std::uint8_t> out;
  encode_append(message, out);
  return out;
}

void encode_append(const google::protobuf::Message& message, std::vector<std::uint8_t>& out) {
  const std::size_t size = message.ByteSizeLong();
  if (size == 0) return;
  const std::size_t start = out.size();
  out.resize(start + size);
  message.SerializeWithCachedSizesToArray(out.data() + start);
}

}  // namespace tarnwick::protobuf_messages
