#include "tarnwick/qualify.h"

namespace tarnwick {
namespace {

constexpr std::string_view kMarker = "#:";

void qualify_in_place(std::string& text, std::optional<std::string_view> identity) {
  if (!identity || identity->empty() || text.find(kMarker) == std::string::npos) return;
  text = qualify_text(text, identity);
}

void qualify_channel(autogen::momo::NewChannelMessage& channel,
                     std::optional<std::string_view> identity) {
  // A channel without a display text is shown by its own name, looked up like any other text.
  if (channel.display().empty()) channel.set_display("#:" + channel.name() + "[]");
  // External lookups belong to the core, not to the module: their names stay as they are.
  if (identity && !channel.value_lookup_name().empty() && !channel.value_lookup_is_external()) {
    channel.set_value_lookup_name(std::string(*identity) + "." + channel.value_lookup_name());
  }
  qualify_in_place(*channel.mutable_display(), identity);
}

}  // namespace

std::string qualify_text(std::string_view text, std::optional<std::string_view> identity) {
  if (!identity || identity->empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(kMarker); at != std::string_view::npos;
       at = text.find(kMarker, from)) {
    out.append(text.substr(from, at - from));
    out.append(kMarker);
    out.append(*identity);
    out.push_back('.');
    from = at + kMarker.size();
  }
  out.append(text.substr(from));
  return out;
}

void qualify_with_module(autogen::momo::MomoMessage& message,
                         std::optional<std::string_view> identity) {
  switch (message.kind_case()) {
    case autogen::momo::MomoMessage::kSensorResult:
      qualify_in_place(*message.mutable_sensor_result()->mutable_message(), identity);
      return;
    case autogen::momo::MomoMessage::kMetaResult: {
      auto& result = *message.mutable_meta_result();
      for (auto& entry : *result.mutable_entries()) {
        qualify_in_place(*entry.mutable_meta_sensor_name(), identity);
      }
      qualify_in_place(*result.mutable_message(), identity);
      return;
    }
    case autogen::momo::MomoMessage::kNewChannel:
      qualify_channel(*message.mutable_new_channel(), identity);
      return;
    default:
      // Progress texts, persistent data and check results carry no references to qualify.
      return;
  }
}

}  // namespace tarnwick
