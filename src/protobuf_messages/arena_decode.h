#pragma once

// Decoding onto a protobuf arena, for hot paths that reuse one arena instead of allocating each
// part of every message (the plug-in callback decodes on an arena of each reporting thread).

#include <google/protobuf/arena.h>

#include <cstdint>
#include <expected>
#include <span>

#include "protobuf_messages/codec.h"

namespace tarnwick::protobuf_messages {

// Decodes a whole buffer, accepting and refusing what `decode` does, into a fresh value made on
// `arena`, which owns it and every part of it from then on.
template <WireMessage T>
std::expected<T*, MessageDecodeError> decode_on_arena(google::protobuf::Arena& arena,
                                                      std::span<const std::uint8_t> bytes) {
  static const detail::Schema& schema = detail::schema_for(T::descriptor());
  T* result = google::protobuf::Arena::CreateMessage<T>(&arena);
  // Without the one-pass fill of the job requests: it is for decode's own fresh values, and
  // looking for it costs every other type a few descriptor look-ups.
  if (auto merged = detail::merge_checked(*result, schema, bytes, false); !merged) {
    return std::unexpected(std::move(merged.error()));
  }
  return result;
}

}  // namespace tarnwick::protobuf_messages
