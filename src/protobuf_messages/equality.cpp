/*
 * Compares two messages through reflection and stops at the first difference. messages_equal
 * requires the same descriptor, then calls fields_equal for each declared field. That function
 * sorts out maps, lists and presence and leaves single values to values_equal, which returns to
 * messages_equal for nested messages. Unknown fields take no part, since the walk follows the
 * descriptor. There is no shortcut for comparing a message with itself, because one that holds a
 * NaN is unequal even to itself.
 */
#include "protobuf_messages/equality.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "protobuf_messages/debug_string.h"

namespace tarnwick::protobuf_messages {

namespace {

namespace pb = google::protobuf;
using Field = pb::FieldDescriptor;

bool messages_equal(const pb::Message& a, const pb::Message& b);

// Element `index` of a repeated field, or the singular value when index is -1.
bool values_equal(const pb::Message& a, const pb::Message& b, const Field& field, int index) {
  const pb::Reflection& ra = *a.GetReflection();
  const pb::Reflection& rb = *b.GetReflection();
  // An index is passed only after fields_equal found both lists equally long, so it is valid on
  // both sides.
  const bool repeated = index >= 0;
  switch (field.cpp_type()) {
    case Field::CPPTYPE_INT32:
      return repeated
                 ? ra.GetRepeatedInt32(a, &field, index) == rb.GetRepeatedInt32(b, &field, index)
                 : ra.GetInt32(a, &field) == rb.GetInt32(b, &field);
    case Field::CPPTYPE_INT64:
      return repeated
                 ? ra.GetRepeatedInt64(a, &field, index) == rb.GetRepeatedInt64(b, &field, index)
                 : ra.GetInt64(a, &field) == rb.GetInt64(b, &field);
    case Field::CPPTYPE_UINT32:
      return repeated
                 ? ra.GetRepeatedUInt32(a, &field, index) == rb.GetRepeatedUInt32(b, &field, index)
                 : ra.GetUInt32(a, &field) == rb.GetUInt32(b, &field);
    case Field::CPPTYPE_UINT64:
      return repeated
                 ? ra.GetRepeatedUInt64(a, &field, index) == rb.GetRepeatedUInt64(b, &field, index)
                 : ra.GetUInt64(a, &field) == rb.GetUInt64(b, &field);
    case Field::CPPTYPE_DOUBLE:
      // IEEE equality: -0.0 equals 0.0, NaN equals nothing.
      return repeated
                 ? ra.GetRepeatedDouble(a, &field, index) == rb.GetRepeatedDouble(b, &field, index)
                 : ra.GetDouble(a, &field) == rb.GetDouble(b, &field);
    case Field::CPPTYPE_FLOAT:
      return repeated
                 ? ra.GetRepeatedFloat(a, &field, index) == rb.GetRepeatedFloat(b, &field, index)
                 : ra.GetFloat(a, &field) == rb.GetFloat(b, &field);
    case Field::CPPTYPE_BOOL:
      return repeated ? ra.GetRepeatedBool(a, &field, index) == rb.GetRepeatedBool(b, &field, index)
                      : ra.GetBool(a, &field) == rb.GetBool(b, &field);
    case Field::CPPTYPE_ENUM:
      // Compared by number, so two values that the schema does not name are still told apart.
      return repeated ? ra.GetRepeatedEnumValue(a, &field, index) ==
                            rb.GetRepeatedEnumValue(b, &field, index)
                      : ra.GetEnumValue(a, &field) == rb.GetEnumValue(b, &field);
    case Field::CPPTYPE_STRING: {
      // Either getter may return a reference to its scratch string. Both references are alive
      // during the comparison, so the two sides cannot share one.
      std::string scratch_a;
      std::string scratch_b;
      return repeated ? ra.GetRepeatedStringReference(a, &field, index, &scratch_a) ==
                            rb.GetRepeatedStringReference(b, &field, index, &scratch_b)
                      : ra.GetStringReference(a, &field, &scratch_a) ==
                            rb.GetStringReference(b, &field, &scratch_b);
    }
    case Field::CPPTYPE_MESSAGE:
      return repeated ? messages_equal(ra.GetRepeatedMessage(a, &field, index),
                                       rb.GetRepeatedMessage(b, &field, index))
                      : messages_equal(ra.GetMessage(a, &field), rb.GetMessage(b, &field));
  }
  // Each case above returns, so this only closes the function.
  return false;
}

// Orders map entries by key, so that two maps can be compared entry by entry.
bool key_less(const pb::Message& a, const pb::Message& b, const Field& key) {
  // The reflection of `a` reads `b` as well, so both must be entries of the same map field.
  const pb::Reflection& r = *a.GetReflection();
  switch (key.cpp_type()) {
    case Field::CPPTYPE_STRING:
      return r.GetString(a, &key) < r.GetString(b, &key);
    case Field::CPPTYPE_INT32:
      return r.GetInt32(a, &key) < r.GetInt32(b, &key);
    case Field::CPPTYPE_INT64:
      return r.GetInt64(a, &key) < r.GetInt64(b, &key);
    case Field::CPPTYPE_UINT32:
      return r.GetUInt32(a, &key) < r.GetUInt32(b, &key);
    case Field::CPPTYPE_UINT64:
      return r.GetUInt64(a, &key) < r.GetUInt64(b, &key);
    case Field::CPPTYPE_BOOL:
      return r.GetBool(a, &key) < r.GetBool(b, &key);
    // A schema cannot declare floating-point, enum or message keys, so valid maps do not come
    // here.
    default:
      return false;
  }
}

// Returns pointers into the message, not copies, so the message must outlive the result and stay
// unchanged meanwhile. An empty map gives an empty list.
std::vector<const pb::Message*> sorted_entries(const pb::Message& message, const Field& field) {
  const pb::Reflection& r = *message.GetReflection();
  const Field& key = *field.message_type()->map_key();
  std::vector<const pb::Message*> entries;
  const int size = r.FieldSize(message, &field);
  entries.reserve(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) entries.push_back(&r.GetRepeatedMessage(message, &field, i));
  // Unique keys leave no ties, so a sort that is not stable still gives one fixed order.
  std::sort(entries.begin(), entries.end(),
            [&key](const pb::Message* x, const pb::Message* y) { return key_less(*x, *y, key); });
  return entries;
}

bool maps_equal(const pb::Message& a, const pb::Message& b, const Field& field) {
  // Beyond saving the sort, this makes every index into the first list valid for the second one
  // below.
  if (a.GetReflection()->FieldSize(a, &field) != b.GetReflection()->FieldSize(b, &field)) {
    return false;
  }
  // Keys are unique within a map, so equal maps have equal sorted entry lists.
  const auto entries_a = sorted_entries(a, field);
  const auto entries_b = sorted_entries(b, field);
  const Field& key = *field.message_type()->map_key();
  const Field& value = *field.message_type()->map_value();
  // For example {1: a, 2: b} against {3: b, 1: a} agrees at index 0 and fails on the key at index
  // 1, 2 against 3.
  for (std::size_t i = 0; i < entries_a.size(); ++i) {
    if (!values_equal(*entries_a[i], *entries_b[i], key, -1)) return false;
    if (!values_equal(*entries_a[i], *entries_b[i], value, -1)) return false;
  }
  return true;
}

bool fields_equal(const pb::Message& a, const pb::Message& b, const Field& field) {
  const pb::Reflection& ra = *a.GetReflection();
  const pb::Reflection& rb = *b.GetReflection();
  // A map field also counts as repeated. Taken as a list, two equal maps could differ just by the
  // order of their entries.
  if (field.is_map()) return maps_equal(a, b, field);
  if (field.is_repeated()) {
    const int size = ra.FieldSize(a, &field);
    if (size != rb.FieldSize(b, &field)) return false;
    // Position counts: [1, 2] and [2, 1] are unequal.
    for (int i = 0; i < size; ++i) {
      if (!values_equal(a, b, field, i)) return false;
    }
    return true;
  }
  if (field.has_presence()) {
    // Optional messages and oneof members: presence first, then the content.
    const bool has_a = ra.HasField(a, &field);
    // An unset message and one that is set but empty differ here, although their contents would
    // compare equal.
    if (has_a != rb.HasField(b, &field)) return false;
    // Two unset fields are equal without a look at their values.
    return !has_a || values_equal(a, b, field, -1);
  }
  // Without presence, a field never set and one set to its default cannot be told apart, so 0
  // equals an unset number.
  return values_equal(a, b, field, -1);
}

bool messages_equal(const pb::Message& a, const pb::Message& b) {
  const pb::Descriptor& descriptor = *a.GetDescriptor();
  // A type is identified by the address of its descriptor. This must come before the walk, since
  // the fields of one type must not be read from a message of another.
  if (&descriptor != b.GetDescriptor()) return false;
  for (int i = 0; i < descriptor.field_count(); ++i) {
    if (!fields_equal(a, b, *descriptor.field(i))) return false;
  }
  return true;
}

}  // namespace

bool equals(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return messages_equal(a, b);
}

// Rendering goes through debug_string, so its redaction applies here too. `out` must not be null.
void print_debug(const google::protobuf::Message& message, std::ostream* out) {
  *out << debug_string(message);
}

}  // namespace tarnwick::protobuf_messages
