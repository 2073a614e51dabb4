#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace tarnwick::protobuf_messages {

// The debug rendering of any wire message: the type name, then its fields in braces as
// `name: value`, separated by commas. Nested messages render alike, lists in brackets, maps in
// braces as `key: value` (sorted by key, so that equal values render equally), strings quoted
// with escapes, an optional message as None or Some(...), a oneof as None or
// Some(member(value)). Never shows `persistent` or `passwords` of SensorDataMessage nor `config`
// of Component: they carry secrets.
std::string debug_string(const google::protobuf::Message& message);

}  // namespace tarnwick::protobuf_messages
