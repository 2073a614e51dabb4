/*
 * Copies each message a module sends into one process-wide record and lets tests read it or wait
 * on it. Module threads enter through record_momo_message, which appends under the record's mutex
 * and then wakes the waiters; the readers take the same mutex and get a copy or run a predicate
 * under it. Bytes are stored as they came and decoded on the thread that asks, so a malformed
 * message is still recorded. Clearing drops the stored messages but not the running total, so a
 * test compares totals with one it read earlier.
 */
#include "test_modules/recorder.h"

#include <condition_variable>
#include <mutex>

#include "protobuf_messages/codec.h"

namespace test_modules {
namespace {

constexpr std::size_t kKept = 100000;

struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Received> messages;
  std::size_t total = 0;
};

// Never destroyed: module threads may still call back during process exit.
Record& record() {
  static Record* instance = new Record();
  return *instance;
}

}  // namespace

extern "C" void record_momo_message(std::uint64_t context, const std::uint8_t* data,
                                    std::uint32_t length) {
  // The item is filled before the mutex is taken, so copying a long message does not hold up other
  // module threads.
  Received item;
  item.context = context;
  // A null pointer and a zero length both leave `bytes` empty; this flag keeps the two apart.
  item.null_data = data == nullptr;
  if (data && length) item.bytes.assign(data, data + length);
  item.thread = std::this_thread::get_id();
  Record& r = record();
  {
    std::lock_guard lock(r.mutex);
    ++r.total;
    if (r.messages.size() < kKept) r.messages.push_back(std::move(item));
  }
  r.changed.notify_all();
}

std::vector<Received> received() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.messages;
}

std::size_t received_total() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.total;
}

void clear_received() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.messages.clear();
}

bool wait_for_received(const std::function<bool(const std::vector<Received>&)>& pred,
                       std::chrono::milliseconds timeout) {
  Record& r = record();
  std::unique_lock lock(r.mutex);
  return r.changed.wait_for(lock, timeout, [&] { return pred(r.messages); });
}

bool wait_for_total(std::size_t total, std::chrono::milliseconds timeout) {
  Record& r = record();
  std::unique_lock lock(r.mutex);
  // Tests the counter, not the size of the list, so it still works once the list is full or has
  // been cleared.
  return r.changed.wait_for(lock, timeout, [&] { return r.total >= total; });
}

std::optional<autogen::momo::MomoMessage> decode(const Received& received) {
  auto decoded = tarnwick::protobuf_messages::decode<autogen::momo::MomoMessage>(
      std::span<const std::uint8_t>(received.bytes.data(), received.bytes.size()));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

namespace {
std::optional<std::string> runtime_text(const Received& item) {
  auto message = decode(item);
  if (!message || !message->has_log() || !message->log().has_runtime()) return std::nullopt;
  return message->log().runtime().log().message();
}
}  // namespace

std::vector<std::pair<std::uint64_t, std::string>> runtime_log_lines() {
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  for (const Received& item : received()) {
    if (auto text = runtime_text(item)) lines.emplace_back(item.context, std::move(*text));
  }
  return lines;
}

bool wait_for_runtime_line(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_received(
      [&](const std::vector<Received>& all) {
        for (const Received& item : all) {
          // An empty optional never equals a string, so other messages are passed over.
          // runtime_text takes no lock, which matters because this predicate runs with the mutex
          // held.
          if (runtime_text(item) == text) return true;
        }
        return false;
      },
      timeout);
}

}  // namespace test_modules
