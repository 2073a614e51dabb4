#pragma once

#include <google/protobuf/message.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "protobuf_messages/decode_error.h"
#include "protobuf_messages/wire_schema.h"

namespace tarnwick::protobuf_messages {

template <class T>
concept WireMessage = std::derived_from<T, google::protobuf::Message>;

namespace detail {

std::expected<void, MessageDecodeError> merge_checked(google::protobuf::Message& target,
                                                      const Schema& schema,
                                                      std::span<const std::uint8_t> bytes);
// The same, optionally without the hand-written fill of the job requests: the fuzzer compares
// both.
std::expected<void, MessageDecodeError> merge_checked(google::protobuf::Message& target,
                                                      const Schema& schema,
                                                      std::span<const std::uint8_t> bytes,
                                                      bool allow_direct_fill);
// For a freshly made target: checks and fills the job requests in one pass where the buffer
// allows it, otherwise merge_checked. On failure the target holds rubbish and must be dropped.
std::expected<void, MessageDecodeError> decode_checked(google::protobuf::Message& fresh,
                                                       const Schema& schema,
                                                       std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace detail

// Decodes a buffer into an existing value (the proto3 merge: scalars replace, lists append,
// messages merge). The buffer is consumed completely. The buffer is checked whole before anything
// is taken from it, so a failure leaves the target as it was (cleared, should protobuf's own
// parser refuse a buffer that passed our checks, which the fuzzer has not found).
std::expected<void, MessageDecodeError> merge(google::protobuf::Message& target,
                                              std::span<const std::uint8_t> bytes);
std::expected<void, MessageDecodeError> merge(google::protobuf::Message& target,
                                              std::string_view bytes);

// Decodes a whole buffer: the message, or the failure and nothing of the message. Fields of
// numbers the type does not declare are skipped and not kept. Safe on any thread.
template <WireMessage T>
std::expected<T, MessageDecodeError> decode(std::span<const std::uint8_t> bytes) {
  static const detail::Schema& schema = detail::schema_for(T::descriptor());
  std::expected<T, MessageDecodeError> result(std::in_place);
  if (auto merged = detail::decode_checked(*result, schema, bytes); !merged) {
    return std::unexpected(std::move(merged.error()));
  }
  return result;
}

template <WireMessage T>
std::expected<T, MessageDecodeError> decode(std::string_view bytes) {
  return decode<T>(detail::as_bytes(bytes));
}

// The exact number of bytes that encode_to_vec produces.
std::size_t encoded_len(const google::protobuf::Message& message);

// The encoding, in one buffer of exactly encoded_len bytes. Never fails.
std::vector<std::uint8_t> encode_to_vec(const google::protobuf::Message& message);

// Appends the encoding to a growing buffer.
void encode_append(const google::protobuf::Message& message, std::vector<std::uint8_t>& out);

// A value that shares nothing with the original.
template <WireMessage T>
T deep_copy(const T& message) {
  return T(message);
}

}  // namespace tarnwick::protobuf_messages
