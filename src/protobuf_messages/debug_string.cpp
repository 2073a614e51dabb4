/*
 * Renders a message by walking its descriptor through reflection, so no code per message type is
 * needed. append_message goes over the fields in declaration order, skips the redacted ones and
 * passes ordinary fields to append_field, which tells maps, lists, optional messages and plain
 * values apart. append_value renders one element and calls append_message again for a nested
 * message, so redaction holds at any depth. The append helpers all write to the end of one shared
 * string.
 */
#include "protobuf_messages/debug_string.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qmk_logger/debug_text.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace pb = google::protobuf;
using Field = pb::FieldDescriptor;

// Fields that carry secrets, or sensor settings holding them, and are never rendered.
bool is_redacted(const Field& field) {
  // Matched by full type name and field number, not by field name. If the schema renames a type or
  // renumbers a field, these pairs must follow, or the secret is rendered.
  const std::string& type = field.containing_type()->full_name();
  if (type == "autogen.next.SensorDataMessage") {
    return field.number() == 2 || field.number() == 4;  // persistent, passwords
  }
  if (type == "autogen.next.Component") return field.number() == 2;  // config
  return false;
}

void append_quoted(std::string_view text, std::string& out) {
  out += '"';
  qmk_logger::append_debug_escaped(out, text);
  out += '"';
}

// Keeps a double from looking like an integer: 2 gives 2.0, while 0.5 and 1e+22 stay as they are.
void append_double(double value, std::string& out) {
  // NaN is the one value unequal to itself. Handling it here gives a single spelling, whatever its
  // sign.
  if (value != value) {
    out += "NaN";
    return;
  }
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
  out += text;
  // Besides the point, the set finds an exponent (e) and inf (i or n), which take no suffix.
  if (text.find_first_of(".eni") == std::string_view::npos) out += ".0";
}

template <class Integer>
void append_integer(Integer value, std::string& out) {
  // The longest 64-bit values take 20 characters, so the conversion has room to spare.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

void append_message(const pb::Message& message, std::string& out);

// One element of a field: the singular value when index is -1, else element `index`.
void append_value(const pb::Message& message, const Field& field, int index, std::string& out) {
  const pb::Reflection& r = *message.GetReflection();
  // Reflection has separate getters for singular and repeated fields, and using the wrong kind is
  // a fatal error, so each case chooses by this flag.
  const bool repeated = index >= 0;
  switch (field.cpp_type()) {
    case Field::CPPTYPE_INT32:
      append_integer(
          repeated ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field), out);
      break;
    case Field::CPPTYPE_INT64:
      append_integer(
          repeated ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field), out);
      break;
    case Field::CPPTYPE_UINT32:
      append_integer(
          repeated ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field),
          out);
      break;
    case Field::CPPTYPE_UINT64:
      append_integer(
          repeated ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field),
          out);
      break;
    case Field::CPPTYPE_DOUBLE:
      append_double(
          repeated ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field),
          out);
      break;
    case Field::CPPTYPE_FLOAT:
      append_double(
          repeated ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field), out);
      break;
    case Field::CPPTYPE_BOOL:
      out += (repeated ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field))
                 ? "true"
                 : "false";
      break;
    case Field::CPPTYPE_ENUM: {
      const int number = repeated ? r.GetRepeatedEnumValue(message, &field, index)
                                  : r.GetEnumValue(message, &field);
      // Null for a number that the schema does not name, as a newer sender may produce; the number
      // itself is then shown.
      const pb::EnumValueDescriptor* value = field.enum_type()->FindValueByNumber(number);
      if (value != nullptr) {
        out += value->name();
      } else {
        append_integer(number, out);
      }
      break;
    }
    case Field::CPPTYPE_STRING: {
      // The getter may return a reference to this string instead of one inside the message, so it
      // must live as long as `text`.
      std::string scratch;
      const std::string& text = repeated
                                    ? r.GetRepeatedStringReference(message, &field, index, &scratch)
                                    : r.GetStringReference(message, &field, &scratch);
      if (field.type() == Field::TYPE_BYTES) {
        out += '[';
        for (std::size_t i = 0; i < text.size(); ++i) {
          if (i != 0) out += ", ";
          // The step through unsigned char makes the byte 0xFF render as 255, not -1.
          append_integer(static_cast<unsigned>(static_cast<unsigned char>(text[i])), out);
        }
        out += ']';
      } else {
        append_quoted(text, out);
      }
      break;
    }
    case Field::CPPTYPE_MESSAGE:
      append_message(
          repeated ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field),
          out);
      break;
  }
}

// Collects pointers to the entries and sorts those, since a protobuf map has no fixed iteration
// order. The message must not change while the pointers are in use.
void append_map(const pb::Message& message, const Field& field, std::string& out) {
  const pb::Reflection& r = *message.GetReflection();
  const int size = r.FieldSize(message, &field);
  const Field& key = *field.message_type()->map_key();
  const Field& value = *field.message_type()->map_value();
  std::vector<const pb::Message*> entries;
  entries.reserve(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) entries.push_back(&r.GetRepeatedMessage(message, &field, i));
  const auto key_less = [&key](const pb::Message* a, const pb::Message* b) {
    // Both entries come from the same map field, so one reflection object can read both.
    const pb::Reflection& er = *a->GetReflection();
    switch (key.cpp_type()) {
      case Field::CPPTYPE_STRING:
        return er.GetString(*a, &key) < er.GetString(*b, &key);
      case Field::CPPTYPE_INT32:
        return er.GetInt32(*a, &key) < er.GetInt32(*b, &key);
      case Field::CPPTYPE_INT64:
        return er.GetInt64(*a, &key) < er.GetInt64(*b, &key);
      case Field::CPPTYPE_UINT32:
        return er.GetUInt32(*a, &key) < er.GetUInt32(*b, &key);
      case Field::CPPTYPE_UINT64:
        return er.GetUInt64(*a, &key) < er.GetUInt64(*b, &key);
      case Field::CPPTYPE_BOOL:
        return er.GetBool(*a, &key) < er.GetBool(*b, &key);
      // Not reached for a valid schema: map keys are integers, bools or strings, which the cases
      // above cover.
      default:
        return false;
    }
  };
  std::stable_sort(entries.begin(), entries.end(), key_less);
  out += '{';
  bool first = true;
  for (const pb::Message* entry : entries) {
    if (!first) out += ", ";
    first = false;
    // An entry is itself a message with a singular key and a singular value, hence the index -1.
    append_value(*entry, key, -1, out);
    out += ": ";
    append_value(*entry, value, -1, out);
  }
  out += '}';
}

void append_field(const pb::Message& message, const Field& field, std::string& out) {
  const pb::Reflection& r = *message.GetReflection();
  // Maps must be tested first: a map field also counts as repeated and would otherwise render as a
  // list of entries.
  if (field.is_map()) {
    append_map(message, field, out);
  } else if (field.is_repeated()) {
    out += '[';
    const int size = r.FieldSize(message, &field);
    for (int i = 0; i < size; ++i) {
      if (i != 0) out += ", ";
      append_value(message, field, i, out);
    }
    out += ']';
  } else if (field.cpp_type() == Field::CPPTYPE_MESSAGE) {
    // GetMessage returns a default instance for an unset field, so only HasField can tell None
    // from an empty message.
    if (r.HasField(message, &field)) {
      out += "Some(";
      append_value(message, field, -1, out);
      out += ')';
    } else {
      out += "None";
    }
  } else {
    // Presence is not shown for these: an unset field renders as its default, such as 0 or an
    // empty quoted string.
    append_value(message, field, -1, out);
  }
}

void append_message(const pb::Message& message, std::string& out) {
  const pb::Descriptor& descriptor = *message.GetDescriptor();
  const pb::Reflection& r = *message.GetReflection();
  out += descriptor.name();
  // A type without fields renders as its bare name, with no braces.
  if (descriptor.field_count() == 0) return;
  out += " { ";
  bool first = true;
  // Called only once a field is sure to be rendered, so a skipped field leaves no stray comma,
  // even when it is the first.
  const auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const Field& field = *descriptor.field(i);
    if (is_redacted(field)) continue;
    // The one-member oneof that protobuf creates behind a proto3 `optional` field does not count
    // here, so such a field renders as an ordinary one.
    if (const pb::OneofDescriptor* oneof = field.real_containing_oneof()) {
      // A oneof renders once, where its first member is declared.
      if (oneof->field(0) != &field) continue;
      separate();
      out += oneof->name();
      out += ": ";
      // The member that is set need not be `field`, so its own name and value are rendered; null
      // means that none is set.
      const Field* set = r.GetOneofFieldDescriptor(message, oneof);
      if (set == nullptr) {
        out += "None";
      } else {
        out += "Some(";
        out += set->name();
        out += '(';
        append_value(message, *set, -1, out);
        out += "))";
      }
      continue;
    }
    separate();
    out += field.name();
    out += ": ";
    append_field(message, field, out);
  }
  out += " }";
}

}  // namespace

std::string debug_string(const google::protobuf::Message& message) {
  std::string out;
  append_message(message, out);
  return out;
}

}  // namespace tarnwick::protobuf_messages
