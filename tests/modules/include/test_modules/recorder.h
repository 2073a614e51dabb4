#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protobuf_messages/momo.h"

// A plug-in callback for tests that records what modules send. Modules may call it from any thread
// at any time, also after the test that loaded them has ended and while the process exits, so the
// record is never destroyed and the callback does nothing but copy the bytes.
namespace test_modules {

struct Received {
  std::uint64_t context = 0;
  std::vector<std::uint8_t> bytes;
  bool null_data = false;
  std::thread::id thread;
};

// The callback to give to the loader.
extern "C" void record_momo_message(std::uint64_t context, const std::uint8_t* data,
                                    std::uint32_t length);

// Everything recorded so far (the record keeps at most 100000 messages; later ones are only
// counted).
std::vector<Received> received();
std::size_t received_total();
void clear_received();

// Waits until `pred` holds for the record (checked at once and after every new message). `pred`
// runs with the record locked: it must not call the other functions here.
bool wait_for_received(const std::function<bool(const std::vector<Received>&)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until at least `total` messages were received since the process started.
bool wait_for_total(std::size_t total,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The message, decoded on the caller's thread.
std::optional<autogen::momo::MomoMessage> decode(const Received& received);

// The texts of the runtime log lines recorded so far, with their contexts.
std::vector<std::pair<std::uint64_t, std::string>> runtime_log_lines();

// Waits until a runtime log line with exactly this text was recorded.
bool wait_for_runtime_line(const std::string& text,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace test_modules
