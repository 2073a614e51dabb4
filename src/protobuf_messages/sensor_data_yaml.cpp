#include "protobuf_messages/sensor_data_yaml.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace protobuf_messages {

namespace {

using Map = google::protobuf::Map<std::string, std::string>;

std::unexpected<SensorDataYamlError> refuse(std::string description) {
  return std::unexpected(SensorDataYamlError{std::move(description)});
}

// A plain YAML integer (decimal with an optional sign, or 0x / 0o forms of the core schema)
// within the 32-bit range.
std::optional<std::int32_t> plain_int32(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  // A quoted scalar is a text, even when it reads like a number.
  if (node.Tag() != "?" && node.Tag() != "tag:yaml.org,2002:int") return std::nullopt;
  std::string_view text = node.Scalar();
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    base = text[1] == 'x' ? 16 : 8;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (magnitude > (std::uint64_t{1} << 31)) return std::nullopt;
  const std::int64_t value =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::expected<std::string, SensorDataYamlError> text_of(const YAML::Node& node,
                                                        std::string_view where) {
  if (!node.IsScalar()) return refuse(std::string(where) + " is not a text");
  return node.Scalar();
}

std::expected<void, SensorDataYamlError> read_text_map(const YAML::Node& node, std::string_view key,
                                                       Map& out) {
  if (!node.IsMap()) return refuse("`" + std::string(key) + "` is not a mapping");
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) {
      return refuse("a key of `" + std::string(key) + "` is not a text");
    }
    auto value = text_of(entry.second, "a value of `" + std::string(key) + "`");
    if (!value) return std::unexpected(value.error());
    if (!out.emplace(entry.first.Scalar(), std::move(*value)).second) {
      return refuse("a key of `" + std::string(key) + "` is given twice");
    }
  }
  return {};
}

std::expected<void, SensorDataYamlError> read_channels(
    const YAML::Node& node, google::protobuf::Map<std::int32_t, std::string>& out) {
  if (!node.IsMap()) return refuse("`channels` is not a mapping");
  for (const auto& entry : node) {
    const std::optional<std::int32_t> channel = plain_int32(entry.first);
    if (!channel) return refuse("a key of `channels` is not a 32-bit integer");
    auto value = text_of(entry.second, "a value of `channels`");
    if (!value) return std::unexpected(value.error());
    if (!out.emplace(*channel, std::move(*value)).second) {
      return refuse("a key of `channels` is given twice");
    }
  }
  return {};
}

std::expected<autogen::next::SensorDataMessage, SensorDataYamlError> read_document(
    const YAML::Node& root) {
  if (!root.IsMap()) return refuse("the sensor data is not a mapping");
  autogen::next::SensorDataMessage message;
  std::set<std::string> seen;
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;  // not one of ours: skipped with its value
    const std::string& key = entry.first.Scalar();
    if (!seen.insert(key).second) {
      const bool ours = key == "settings" || key == "persistent" || key == "channels" ||
                        key == "passwords" || key == "name";
      return refuse(ours ? "`" + key + "` is given twice" : "a key is given twice");
    }
    std::expected<void, SensorDataYamlError> read;
    if (key == "settings") {
      read = read_text_map(entry.second, key, *message.mutable_settings());
    } else if (key == "persistent") {
      read = read_text_map(entry.second, key, *message.mutable_persistent());
    } else if (key == "passwords") {
      read = read_text_map(entry.second, key, *message.mutable_passwords());
    } else if (key == "channels") {
      read = read_channels(entry.second, *message.mutable_channels());
    } else if (key == "name") {
      auto name = text_of(entry.second, "`name`");
      if (!name) return std::unexpected(name.error());
      message.set_name(std::move(*name));
    }
    if (!read) return std::unexpected(read.error());
  }
  return message;
}

}  // namespace

std::expected<autogen::next::SensorDataMessage, SensorDataYamlError> sensor_data_from_yaml(
    std::string_view text) {
  // yaml-cpp reports everything, malformed text and its own depth limit included, by exception;
  // none may leave this function.
  try {
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    if (documents.size() != 1) return refuse("not exactly one YAML document");
    return read_document(documents.front());
  } catch (const YAML::Exception& failure) {
    // Only the position: some of the parser's messages quote pieces of the text.
    if (failure.mark.is_null()) return refuse("not valid YAML");
    return refuse("not valid YAML at line " + std::to_string(failure.mark.line + 1) + ", column " +
                  std::to_string(failure.mark.column + 1));
  } catch (const std::exception&) {
    return refuse("not valid YAML");
  }
}

}  // namespace protobuf_messages
