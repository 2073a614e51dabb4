#pragma once

#include <google/protobuf/message.h>

#include <concepts>
#include <iosfwd>

namespace tarnwick::protobuf_messages {

// Field-by-field equality: lists in order, maps as sets of key and value, optional messages and
// oneof members by presence and content, doubles by IEEE equality. Values of different types are
// never equal.
bool equals(const google::protobuf::Message& a, const google::protobuf::Message& b);

// Writes the debug rendering; lets test frameworks print values without protobuf's own text
// forms, which would show secrets.
void print_debug(const google::protobuf::Message& message, std::ostream* out);

}  // namespace tarnwick::protobuf_messages

// Found by argument-dependent lookup for the generated types, so that `a == b` and test
// assertions work on them directly.
namespace autogen::next {
template <class T>
requires std::derived_from<T, google::protobuf::Message>
bool operator==(const T& a, const T& b) { return tarnwick::protobuf_messages::equals(a, b); }
template <class T>
requires std::derived_from<T, google::protobuf::Message>
void PrintTo(const T& message, std::ostream* out) {
  tarnwick::protobuf_messages::print_debug(message, out);
}
}  // namespace autogen::next

namespace autogen::momo {
template <class T>
requires std::derived_from<T, google::protobuf::Message>
bool operator==(const T& a, const T& b) { return tarnwick::protobuf_messages::equals(a, b); }
template <class T>
requires std::derived_from<T, google::protobuf::Message>
void PrintTo(const T& message, std::ostream* out) {
  tarnwick::protobuf_messages::print_debug(message, out);
}
}  // namespace autogen::momo
