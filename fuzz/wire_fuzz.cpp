// Every decoder the probe applies to outside input, on arbitrary bytes. A buffer that decodes
// must render, re-encode to exactly its computed length and decode back to an equal message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protobuf_messages/compact_job_request.h"
#include "protobuf_messages/momo.h"
#include "protobuf_messages/next.h"

namespace {

// The hand-written fills of the job requests (the one-pass decode and the fill after the check)
// must agree with protobuf's own parser: the same value, or the same error.
template <class T>
void compare_with_generic_parser(
    std::span<const std::uint8_t> bytes,
    const std::expected<T, tarnwick::protobuf_messages::MessageDecodeError>& decoded) {
  if constexpr (std::is_same_v<T, autogen::next::CreateJobRequestV5> ||
                std::is_same_v<T, autogen::next::SensorDataMessage>) {
    const auto& schema = tarnwick::protobuf_messages::detail::schema_for(T::descriptor());
    T generic;
    const auto by_parser =
        tarnwick::protobuf_messages::detail::merge_checked(generic, schema, bytes, false);
    T two_pass;
    const auto by_fill =
        tarnwick::protobuf_messages::detail::merge_checked(two_pass, schema, bytes, true);
    if (by_parser.has_value() != decoded.has_value()) std::abort();
    if (by_fill.has_value() != decoded.has_value()) std::abort();
    if (by_parser) {
      if (!tarnwick::protobuf_messages::equals(generic, *decoded)) std::abort();
      if (!tarnwick::protobuf_messages::equals(two_pass, *decoded)) std::abort();
    } else if (by_parser.error() != decoded.error() || by_fill.error() != decoded.error()) {
      std::abort();
    }
  }
}

// The compact decode of the job request (what the probe uses) must accept and refuse exactly what
// the generated decode does, with the same content, the same error and the same debug text.
template <class T>
void compare_with_compact_decode(
    std::span<const std::uint8_t> bytes,
    const std::expected<T, tarnwick::protobuf_messages::MessageDecodeError>& decoded) {
  const auto agree = [&decoded](const auto& compact) {
    if (compact.has_value() != decoded.has_value()) std::abort();
    if (!decoded) {
      if (compact.error() != decoded.error()) std::abort();
      return;
    }
    if (!tarnwick::protobuf_messages::equals(compact->to_message(), *decoded)) std::abort();
    if (compact->debug() != tarnwick::protobuf_messages::debug_string(*decoded)) std::abort();
    // A copy stands alone and equals its original.
    auto copy = *compact;
    if (!(copy == *compact)) std::abort();
  };
  if constexpr (std::is_same_v<T, autogen::next::CreateJobRequestV5>) {
    agree(tarnwick::protobuf_messages::decode_create_job_request_v5(bytes));
  } else if constexpr (std::is_same_v<T, autogen::next::SensorDataMessage>) {
    const auto compact = tarnwick::protobuf_messages::decode_sensor_data(bytes);
    agree(compact);
    if (compact) {
      // Its own encoding decodes back to the same message.
      std::vector<std::uint8_t> encoded(
          tarnwick::protobuf_messages::sensor_data_encoded_len(compact->parts()));
      tarnwick::protobuf_messages::encode_sensor_data(compact->parts(), encoded.data());
      auto again = tarnwick::protobuf_messages::decode<T>(encoded);
      if (!again || !tarnwick::protobuf_messages::equals(*again, *decoded)) std::abort();
    }
  }
}

template <class T>
void exercise(std::span<const std::uint8_t> bytes) {
  auto decoded = tarnwick::protobuf_messages::decode<T>(bytes);
  compare_with_generic_parser<T>(bytes, decoded);
  compare_with_compact_decode<T>(bytes, decoded);
  if (!decoded) {
    if (decoded.error().description.empty() || decoded.error().path.empty()) std::abort();
    // Our checks run before protobuf's parser and are meant to be the stricter; a buffer that
    // passes them and still fails to parse shows where they fall short.
    if (decoded.error().description == "malformed message") std::abort();
    (void)decoded.error().display();
    return;
  }
  (void)tarnwick::protobuf_messages::debug_string(*decoded);
  const auto encoded = tarnwick::protobuf_messages::encode_to_vec(*decoded);
  if (encoded.size() != tarnwick::protobuf_messages::encoded_len(*decoded)) std::abort();
  auto again = tarnwick::protobuf_messages::decode<T>(encoded);
  if (!again) std::abort();
  // NaN is unequal to itself; the rendering (maps sorted, NaN spelled out) must still agree.
  if (!tarnwick::protobuf_messages::equals(*again, *decoded) &&
      tarnwick::protobuf_messages::debug_string(*again) !=
          tarnwick::protobuf_messages::debug_string(*decoded)) {
    std::abort();
  }
  // Merging the same bytes twice must also succeed.
  if (!tarnwick::protobuf_messages::merge(*again, bytes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  exercise<autogen::next::ProbeInfoRequest>(bytes);
  exercise<autogen::next::CreateJobRequest>(bytes);
  exercise<autogen::next::CreateJobRequestV5>(bytes);
  exercise<autogen::next::DeleteJobRequest>(bytes);
  exercise<autogen::next::TriggerJobRequest>(bytes);
  exercise<autogen::next::DeleteAllJobsRequest>(bytes);
  exercise<autogen::next::SensorDataMessage>(bytes);
  exercise<autogen::momo::MomoMessage>(bytes);
  auto yaml = tarnwick::protobuf_messages::sensor_data_from_yaml(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (yaml) (void)tarnwick::protobuf_messages::debug_string(*yaml);
  return 0;
}
