/*
 * Walks a serialized protobuf message once against a schema, without building anything from it,
 * and reports either success or a description plus the path to the failure. A cursor runs through
 * the buffer: each reader takes the current position and an end, and returns the position after
 * what it read, or null once an error is recorded. For every key, the message loop looks the field
 * up in the schema and hands a declared one to the typed check, which recurses for embedded
 * messages, and an undeclared one to the skipper, which recurses for groups. Both recursions draw
 * on one nesting budget, and the first failure stops the whole walk.
 */
#include "protobuf_messages/wire_check.h"

#include <string>
#include <string_view>

#include "qmk_logger/utf8.h"

namespace tarnwick::protobuf_messages::detail {

namespace {

// The low three bits of a field key. kFixed32 is the highest valid value, so the checks against it
// refuse 6 and 7.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kStartGroup = 3;
constexpr std::uint32_t kEndGroup = 4;
constexpr std::uint32_t kFixed32 = 5;

const char* wire_type_name(std::uint32_t wire_type) {
  switch (wire_type) {
    case kVarint:
      return "varint";
    case kFixed64:
      return "64-bit";
    case kLengthDelimited:
      return "length-delimited";
    case kStartGroup:
      return "start-group";
    case kEndGroup:
      return "end-group";
    case kFixed32:
      return "32-bit";
    default:
      return "invalid";
  }
}

// Must agree with the wire types that known() accepts, since its text goes into the error for a
// mismatch.
const char* expected_wire_type(FieldKind kind) {
  switch (kind) {
    case FieldKind::Varint:
      return "varint";
    case FieldKind::Fixed64:
      return "64-bit";
    case FieldKind::PackedVarint:
      return "varint or length-delimited";
    default:
      return "length-delimited";
  }
}

// Holds the result of one walk. The same object serves all nested messages, so its two public
// fields describe the whole buffer, and a new walk needs a new object.
class Checker {
 public:
  // Set by an undeclared field at any depth and never cleared.
  bool saw_unknown = false;
  // The path is filled while the recursion unwinds, so the innermost place comes first and the
  // enclosing fields follow.
  MessageDecodeError error;

  // Checks the fields of one message in [p, end).
  bool message(const Schema& schema, const std::uint8_t* p, const std::uint8_t* end,
               int levels_left) {
    while (p < end) {
      std::uint64_t key;
      p = field_key(p, end, key);
      if (p == nullptr) return fail_at(schema.name);
      // The cast loses nothing, because field_key refuses keys above 32 bits. Key byte 0x1A is 26:
      // 26 >> 3 gives field 3 and 26 & 7 gives type 2, length-delimited.
      const auto number = static_cast<std::uint32_t>(key >> 3);
      const auto wire_type = static_cast<std::uint32_t>(key & 7);
      if (number == 0) return fail("field number 0", schema.name);
      if (wire_type > kFixed32) {
        return fail("invalid wire type " + std::to_string(wire_type), schema.name);
      }
      const FieldRule* field = schema.find(number);
      if (field == nullptr) {
        // skip() consumes the end-group of each group it enters, so one that turns up here closes
        // nothing.
        if (wire_type == kEndGroup) return fail("end-group without a start-group", schema.name);
        saw_unknown = true;
        p = skip(number, wire_type, p, end, levels_left, schema.name);
        if (p == nullptr) return false;
        continue;
      }
      p = known(*field, wire_type, p, end, levels_left);
      if (p == nullptr) return false;
    }
    return true;
  }

 private:
  bool fail(std::string description, const std::string& where) {
    error.description = std::move(description);
    error.path.push_back(where);
    return false;
  }

  // For failures whose description the varint reader has already set.
  bool fail_at(const std::string& where) {
    error.path.push_back(where);
    return false;
  }

  const std::uint8_t* fail_ptr(std::string description, const std::string& where) {
    fail(std::move(description), where);
    return nullptr;
  }

  // Reads one varint: at most ten bytes, the tenth no more than 1. Returns null on failure with
  // the description set (the caller adds the place).
  const std::uint8_t* varint(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t& out) {
    // One-byte values, such as the keys of fields 1 to 15, leave here without entering the loop.
    if (p < end && *p < 0x80) {
      out = *p;
      return p + 1;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end) {
        error.description = "varint runs past the end of the buffer";
        return nullptr;
      }
      const std::uint8_t byte = *p++;
      // Nine bytes carry 63 bits, so the tenth has room for one more; a larger byte would lose
      // bits in the shift.
      if (i == 9 && byte > 1) {
        error.description = "varint does not fit in 64 bits";
        return nullptr;
      }
      // Groups of seven bits arrive lowest first: 0xAC 0x02 gives 0x2C, then 2 << 7, together 300.
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        out = value;
        return p;
      }
    }
    error.description = "varint longer than ten bytes";
    return nullptr;
  }

  // Reads a field key: at most five bytes (protobuf's parser refuses a padded longer form of a
  // small key, so we do too) and no more than 32 bits.
  const std::uint8_t* field_key(const std::uint8_t* p, const std::uint8_t* end,
                                std::uint64_t& out) {
    const std::uint8_t* start = p;
    p = varint(p, end, out);
    if (p == nullptr) return nullptr;
    // Five bytes can carry 35 bits, so the byte count below does not replace this check.
    if (out > 0xFFFFFFFFULL) {
      error.description = "field key exceeds 32 bits";
      return nullptr;
    }
    if (p - start > 5) {
      error.description = "field key longer than five bytes";
      return nullptr;
    }
    return p;
  }

  // Reads the length of a length-delimited value and checks that it fits in [p, end).
  const std::uint8_t* length(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t& out,
                             const std::string& where) {
    const std::uint8_t* start = p;
    p = varint(p, end, out);
    if (p == nullptr) {
      fail_at(where);
      return nullptr;
    }
    // Protobuf's parser reads a length from at most five bytes; a longer, padded form is
    // refused here too, so that its parser never meets input that we passed.
    if (p - start > 5) return fail_ptr("length varint longer than five bytes", where);
    // Compared with the bytes left before any pointer is advanced, so callers can add the length
    // to p without passing end.
    if (out > static_cast<std::uint64_t>(end - p)) {
      return fail_ptr("length " + std::to_string(out) + " reaches past the end of its message (" +
                          std::to_string(end - p) + " bytes left)",
                      where);
    }
    return p;
  }

  // Checks one value of a declared field and returns the position after it, or null with
  // description and path set.
  const std::uint8_t* known(const FieldRule& field, std::uint32_t wire_type, const std::uint8_t* p,
                            const std::uint8_t* end, int levels_left) {
    // A PackedVarint field may also come as single varints, one per key, so both forms pass.
    const bool packed_form = field.kind == FieldKind::PackedVarint && wire_type == kVarint;
    std::uint32_t wanted;
    switch (field.kind) {
      case FieldKind::Varint:
        wanted = kVarint;
        break;
      case FieldKind::Fixed64:
        wanted = kFixed64;
        break;
      default:
        wanted = kLengthDelimited;
        break;
    }
    if (wire_type != wanted && !packed_form) {
      return fail_ptr(std::string("wrong wire type ") + wire_type_name(wire_type) + " for a " +
                          expected_wire_type(field.kind) + " field",
                      field.path_name);
    }
    // Only the encoding is checked; the value is dropped, with no range check for narrower types.
    if (wire_type == kVarint) {
      std::uint64_t ignored;
      p = varint(p, end, ignored);
      if (p == nullptr) fail_at(field.path_name);
      return p;
    }
    if (wire_type == kFixed64) {
      if (end - p < 8) return fail_ptr("64-bit value runs past the end", field.path_name);
      return p + 8;
    }
    std::uint64_t size;
    p = length(p, end, size, field.path_name);
    if (p == nullptr) return nullptr;
    const std::uint8_t* value_end = p + size;
    switch (field.kind) {
      case FieldKind::String:
        if (!qmk_logger::is_utf8(std::string_view(reinterpret_cast<const char*>(p), size))) {
          return fail_ptr("invalid UTF-8 in a string field", field.path_name);
        }
        break;
      case FieldKind::Message:
        // The root starts with 100 levels and each embedded message gets one less, so the
        // hundredth nested level passes with 0 left and the next is refused. This also bounds the
        // call stack.
        if (levels_left == 0) {
          return fail_ptr("nesting deeper than " + std::to_string(kRecursionLimit) + " levels",
                          field.path_name);
        }
        if (!message(*field.message, p, value_end, levels_left - 1)) {
          // The nested call has already recorded its own place; this adds the field that encloses
          // it.
          error.path.push_back(field.path_name);
          return nullptr;
        }
        break;
      case FieldKind::PackedVarint:
        while (p < value_end) {
          std::uint64_t ignored;
          // Bounded by value_end, not end, so the last varint of a run cannot borrow bytes from
          // the next field.
          p = varint(p, value_end, ignored);
          if (p == nullptr) {
            fail_at(field.path_name);
            return nullptr;
          }
        }
        break;
      default:
        break;
    }
    // The end comes from the length, as the string and message cases leave p at the start of the
    // value.
    return value_end;
  }

  // Skips a field that the message does not declare. A group spends one nesting level, like an
  // embedded message, and ends only at the end-group of its own number.
  const std::uint8_t* skip(std::uint32_t number, std::uint32_t wire_type, const std::uint8_t* p,
                           const std::uint8_t* end, int levels_left, const std::string& where) {
    switch (wire_type) {
      case kVarint: {
        std::uint64_t ignored;
        p = varint(p, end, ignored);
        if (p == nullptr) fail_at(where);
        return p;
      }
      case kFixed64:
        if (end - p < 8) return fail_ptr("64-bit value runs past the end", where);
        return p + 8;
      case kFixed32:
        if (end - p < 4) return fail_ptr("32-bit value runs past the end", where);
        return p + 4;
      // The content is not inspected, so whatever is nested in it costs no level.
      case kLengthDelimited: {
        std::uint64_t size;
        p = length(p, end, size, where);
        return p == nullptr ? nullptr : p + size;
      }
      case kStartGroup:
        break;
      default:
        return fail_ptr("end-group without a start-group", where);
    }
    if (levels_left == 0) {
      return fail_ptr("nesting deeper than " + std::to_string(kRecursionLimit) + " levels", where);
    }
    // A group carries no length, so its fields must be walked one by one to find where it ends.
    while (true) {
      if (p == end) return fail_ptr("group without its end-group", where);
      std::uint64_t key;
      p = field_key(p, end, key);
      if (p == nullptr) {
        fail_at(where);
        return nullptr;
      }
      const auto inner_number = static_cast<std::uint32_t>(key >> 3);
      const auto inner_type = static_cast<std::uint32_t>(key & 7);
      if (inner_number == 0) return fail_ptr("field number 0", where);
      if (inner_type > kFixed32) {
        return fail_ptr("invalid wire type " + std::to_string(inner_type), where);
      }
      if (inner_type == kEndGroup) {
        if (inner_number != number) {
          return fail_ptr("end-group " + std::to_string(inner_number) +
                              " does not match start-group " + std::to_string(number),
                          where);
        }
        return p;
      }
      // An inner group is consumed here together with its own end-group, so the next end-group
      // seen belongs to this one.
      p = skip(inner_number, inner_type, p, end, levels_left - 1, where);
      if (p == nullptr) return nullptr;
    }
  }
};

}  // namespace

// An empty buffer passes with saw_unknown false, as the field loop never runs.
std::expected<CheckOutcome, MessageDecodeError> check_wire(const Schema& schema,
                                                           std::span<const std::uint8_t> bytes) {
  Checker checker;
  const std::uint8_t* begin = bytes.data();
  if (!checker.message(schema, begin, begin + bytes.size(), kRecursionLimit)) {
    return std::unexpected(std::move(checker.error));
  }
  return CheckOutcome{checker.saw_unknown};
}

}  // namespace tarnwick::protobuf_messages::detail
