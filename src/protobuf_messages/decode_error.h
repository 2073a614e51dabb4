#pragma once

#include <string>
#include <vector>

namespace tarnwick::protobuf_messages {

// The one failure of decoding any wire message.
struct MessageDecodeError {
  // What was wrong, e.g. "invalid UTF-8 in a string field".
  std::string description;
  // Where: one element per nesting level, innermost first, each "Message.field" (or the bare
  // message name when the failure is not inside a known field).
  std::vector<std::string> path;

  // "<description> (at <innermost>, <outer>, ...)"; never shows field contents.
  std::string display() const;

  friend bool operator==(const MessageDecodeError&, const MessageDecodeError&) = default;
};

}  // namespace tarnwick::protobuf_messages
