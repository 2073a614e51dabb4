/*
 * Turns a YAML text into a SensorDataMessage, or into an error at the first thing it refuses.
 * sensor_data_from_yaml loads the document; read_record walks the top-level pairs and gives the
 * value of each known key to read_text_map, read_channels or text_of. A mapping keeps its pairs in
 * one list, each key at an even index with its value right after, so the loops step by two. The
 * descriptions written here name the known field concerned but do not quote other keys or values
 * from the text.
 */
#include "protobuf_messages/sensor_data_yaml.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>

#include "protobuf_messages/yaml_document.h"

namespace tarnwick::protobuf_messages {

namespace {

using protobuf_messages::YamlNode;
using Kind = YamlNode::Kind;
using TextMap = google::protobuf::Map<std::string, std::string>;

// std::unexpected converts to an expected of any value type, so readers with different results can
// all return this directly.
std::unexpected<SensorDataYamlError> refuse(std::string description) {
  return std::unexpected(SensorDataYamlError{std::move(description)});
}

// A plain YAML integer (decimal with an optional sign, or the 0x and 0o forms of the core
// schema) within the 32-bit range. A quoted scalar is a text, even when it reads like a number.
std::optional<std::int32_t> plain_int32(const YamlNode& node) {
  if (node.kind != Kind::Scalar) return std::nullopt;
  // This only rules out scalars marked as something else. A plain abc passes here and fails at the
  // digits.
  if (node.tag != "?" && node.tag != "tag:yaml.org,2002:int") return std::nullopt;
  std::string_view text = node.value;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The size test wants something after the prefix: a bare 0x stays decimal and fails at the x.
  // The sign is already gone, so -0x10 reads as -16.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    base = text[1] == 'x' ? 16 : 8;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The whole text must be used up: 12abc stops at the a and is refused, as is a number too large
  // for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Lets 2147483648 through because its negative is the smallest 32-bit value; the range check
  // below refuses it when positive. This bound also keeps the casts to a signed type in range.
  if (magnitude > (std::uint64_t{1} << 31)) return std::nullopt;
  const std::int64_t value =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Any scalar reads as its text; a null, a sequence or a mapping is no text.
std::expected<std::string, SensorDataYamlError> text_of(const YamlNode& node,
                                                        const std::string& what) {
  if (node.kind != Kind::Scalar) return refuse(what + " is not a text");
  // The tag is not looked at, so an unquoted 42 gives the text "42".
  return node.value;
}

std::expected<void, SensorDataYamlError> read_text_map(const YamlNode& node, const std::string& key,
                                                       TextMap& out) {
  if (node.kind != Kind::Map) return refuse("`" + key + "` is not a mapping");
  // Written as i + 1 < size because size - 1 would wrap around on an empty mapping, which is
  // accepted and adds nothing.
  for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
    auto name = text_of(*node.items[i], "a key of `" + key + "`");
    if (!name) return std::unexpected(name.error());
    auto value = text_of(*node.items[i + 1], "a value of `" + key + "`");
    if (!value) return std::unexpected(value.error());
    // emplace leaves an existing entry alone and reports false, which is how a duplicate shows.
    if (!out.emplace(std::move(*name), std::move(*value)).second) {
      return refuse("a key of `" + key + "` is given twice");
    }
  }
  return {};
}

std::expected<void, SensorDataYamlError> read_channels(
    const YamlNode& node, google::protobuf::Map<std::int32_t, std::string>& out) {
  if (node.kind != Kind::Map) return refuse("`channels` is not a mapping");
  for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
    const std::optional<std::int32_t> channel = plain_int32(*node.items[i]);
    if (!channel) return refuse("a key of `channels` is not a 32-bit integer");
    auto value = text_of(*node.items[i + 1], "a value of `channels`");
    if (!value) return std::unexpected(value.error());
    // Duplicates are found by number, not by spelling: 1 and 0x1 clash.
    if (!out.emplace(*channel, std::move(*value)).second) {
      return refuse("a key of `channels` is given twice");
    }
  }
  return {};
}

bool is_record_key(const std::string& key) {
  return key == "settings" || key == "persistent" || key == "channels" || key == "passwords" ||
         key == "name";
}

std::expected<autogen::next::SensorDataMessage, SensorDataYamlError> read_record(
    const YamlNode& root) {
  if (root.kind != Kind::Map) return refuse("the sensor data is not a mapping");
  autogen::next::SensorDataMessage message;
  // Unknown keys are recorded as well, so repeating one is refused even though its value is
  // ignored.
  std::set<std::string> seen;
  for (std::size_t i = 0; i + 1 < root.items.size(); i += 2) {
    const YamlNode& key_node = *root.items[i];
    const YamlNode& value = *root.items[i + 1];
    if (key_node.kind != Kind::Scalar) continue;  // not one of ours: skipped with its value
    const std::string& key = key_node.value;
    if (!seen.insert(key).second) {
      return refuse(is_record_key(key) ? "`" + key + "` is given twice" : "a key is given twice");
    }
    // Starts out as success, so `name` and unknown keys, which do not assign it, pass the test
    // after the chain.
    std::expected<void, SensorDataYamlError> read;
    if (key == "settings") {
      read = read_text_map(value, key, *message.mutable_settings());
    } else if (key == "persistent") {
      read = read_text_map(value, key, *message.mutable_persistent());
    } else if (key == "passwords") {
      read = read_text_map(value, key, *message.mutable_passwords());
    } else if (key == "channels") {
      read = read_channels(value, *message.mutable_channels());
    } else if (key == "name") {
      auto name = text_of(value, "`name`");
      if (!name) return std::unexpected(name.error());
      message.set_name(std::move(*name));
    }
    // The partly filled message is dropped on an error; the caller gets a complete one or none.
    if (!read) return std::unexpected(read.error());
  }
  return message;
}

}  // namespace

std::expected<autogen::next::SensorDataMessage, SensorDataYamlError> sensor_data_from_yaml(
    std::string_view text) {
  auto document = load_single_document(text);
  if (!document) return refuse(document.error().description);
  return read_record(**document);
}

}  // namespace tarnwick::protobuf_messages
