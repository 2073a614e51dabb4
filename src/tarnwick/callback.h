#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "momo/plugin_contexts.h"
#include "tarnwick/arbitrator.h"

namespace tarnwick {

inline constexpr const char* kCallbackTarget = "tarnwick::callback";

// The plug-in callback every module is given at InitializeModule. Modules call it from any thread,
// at any time, concurrently. It decodes one MomoMessage from the bytes (read only during the
// call; a null pointer reads as no bytes), logs log lines and refuses module descriptions, and
// hands every other message, qualified with its module, to the arbitrator in ARBITRATOR. It never
// waits, never fails towards the module and never ends the process: whatever cannot be done is
// dropped.
extern "C" void on_momo_message(std::uint64_t context, const std::uint8_t* data,
                                std::uint32_t length) noexcept;

// What on_momo_message does, with the table of module keys and the arbitrator given (null: none
// set yet, so results are dropped silently).
void deliver(std::uint64_t context, std::span<const std::uint8_t> bytes,
             const momo::PluginContexts& contexts, const Arbitrator* arbitrator);

// "None", or "Some(<identity quoted and escaped>)".
std::string debug_identity(std::optional<std::string_view> identity);

}  // namespace tarnwick
