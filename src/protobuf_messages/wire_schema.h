#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::protobuf_messages::detail {

// How a declared field must arrive on the wire.
enum class FieldKind : std::uint8_t {
  Varint,        // int32, uint32, int64, uint64, bool, enum: wire type 0
  Fixed64,       // double: wire type 1
  String,        // UTF-8 text: wire type 2
  Bytes,         // wire type 2
  Message,       // embedded message or map entry: wire type 2
  PackedVarint,  // repeated varint scalar: wire type 2 (packed) or 0 (one element)
};

struct Schema;

struct FieldRule {
  std::uint32_t number = 0;
  FieldKind kind = FieldKind::Varint;
  const Schema* message = nullptr;  // for FieldKind::Message
  std::string path_name;            // "Message.field", as a decode error names it
};

// The wire rules of one message type, precomputed from its descriptor so that checking a buffer
// needs no reflection.
struct Schema {
  std::string name;                        // the message name; "Message.map_field" for a map entry
  std::vector<FieldRule> fields;           // sorted by number
  std::vector<const FieldRule*> by_small;  // direct index for small numbers

  const FieldRule* find(std::uint32_t number) const {
    if (number < by_small.size()) return by_small[number];
    std::size_t low = 0;
    std::size_t high = fields.size();
    while (low < high) {
      const std::size_t mid = (low + high) / 2;
      if (fields[mid].number < number) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low < fields.size() && fields[low].number == number ? &fields[low] : nullptr;
  }
};

// The schema of a message type; built once and shared, safe to call from any thread.
const Schema& schema_for(const google::protobuf::Descriptor* descriptor);

}  // namespace tarnwick::protobuf_messages::detail
