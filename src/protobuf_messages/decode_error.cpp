/*
 * Joins description and path in stored order: "bad" with "A.b" and "C.d" gives "bad (at A.b,
 * C.d)".
 */
#include "protobuf_messages/decode_error.h"

namespace tarnwick::protobuf_messages {

std::string MessageDecodeError::display() const {
  std::string text = description;
  if (!path.empty()) {
    text += " (at ";
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i != 0) text += ", ";
      text += path[i];
    }
    text += ')';
  }
  return text;
}

}  // namespace tarnwick::protobuf_messages
