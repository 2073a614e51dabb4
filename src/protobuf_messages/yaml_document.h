#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::protobuf_messages {

// A YAML node as the sensor-data reader needs it. Mapping entries keep document order and
// duplicates, so that the reader can refuse a key given twice.
struct YamlNode {
  enum class Kind { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  std::string tag;    // "?" for a plain untagged scalar, "!" for a quoted one, else the tag
  std::string value;  // the text of a scalar
  std::vector<std::shared_ptr<const YamlNode>> items;  // a sequence's items; a map's keys and
                                                       // values alternating
};

// Why the text is no single YAML document. Only a position, never a piece of the text.
struct YamlLoadError {
  std::string description;
};

// The aliases of a document may add at most this much to what it reads as: as much again as the
// text itself, and a few KiB for documents too small to matter. Each use of an alias weighs what
// its node holds (texts and tags, nested aliases included, and a few bytes per node), since every
// reader copies the node out once per use; without a bound a 1 MiB document of aliases of one
// large scalar reads as tens of GiB. The weight is counted while parsing, so a document beyond
// it is refused before any node of it is copied.
inline constexpr std::size_t kSmallDocumentExpansion = 4096;
std::size_t expansion_limit_for(std::size_t text_size);

// Parses text that must hold exactly one YAML document. Aliases share the anchored node; their
// uses may expand the document to at most `text.size() + expansion_limit_for(text.size())`.
// Unlike YAML::LoadAll this never loops on malformed text: yaml-cpp 0.7 produces empty
// documents without end for a stray "," at the top level, so at most two documents are asked
// for and the number of parser events is bounded by the length of the text.
std::expected<std::shared_ptr<const YamlNode>, YamlLoadError> load_single_document(
    std::string_view text);

}  // namespace tarnwick::protobuf_messages
