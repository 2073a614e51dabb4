#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protobuf_messages/momo.h"

// Modules write references to their own texts (translations, lookups) as "#:<name>"; the core
// needs them per module, so every such reference gets the module key in front of the name.
namespace tarnwick {

// A copy of `text` in which every "#:" (left to right, without overlaps) became
// "#:<identity>."; unchanged without an identity or with an empty one.
std::string qualify_text(std::string_view text, std::optional<std::string_view> identity);

// Rewrites the texts of the message's kind in place: a sensor result's message, a meta-scan
// result's entry names and message, and a new channel's display and lookup name. Other kinds,
// and a message without a kind, stay as they are.
void qualify_with_module(autogen::momo::MomoMessage& message,
                         std::optional<std::string_view> identity);

}  // namespace tarnwick
