#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace protobuf_messages::yaml {

// A YAML node as the sensor-data reader needs it. Mapping entries keep document order and
// duplicates, so that the reader can refuse a key given twice.
struct Node {
  enum class Kind { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  std::string tag;    // "?" for a plain untagged scalar, "!" for a quoted one, else the tag
  std::string value;  // the text of a scalar
  std::vector<std::shared_ptr<const Node>> items;  // a sequence's items; a map's keys and
                                                   // values alternating
};

// Why the text is no single YAML document. Only a position, never a piece of the text.
struct LoadError {
  std::string description;
};

// Parses text that must hold exactly one YAML document. Aliases share the anchored node.
// Unlike YAML::LoadAll this never loops on malformed text: yaml-cpp 0.7 produces empty
// documents without end for a stray "," at the top level, so at most two documents are asked
// for and the number of parser events is bounded by the length of the text.
std::expected<std::shared_ptr<const Node>, LoadError> load_single_document(std::string_view text);

}  // namespace protobuf_messages::yaml
