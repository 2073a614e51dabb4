// What a module sends through the plug-in callback, on arbitrary bytes, down the real road:
// the process-wide callback, its key table and arbitrator, the qualification with the module
// and the log mapping. The first byte picks the calling module (two known, others unknown).
// Whatever reaches a publisher queue must be a job-data message that decodes; a text
// qualified with a module grows by exactly one key per reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "momo/plugin_contexts.h"
#include "protobuf_messages/codec.h"
#include "protobuf_messages/next.h"
#include "qmk_logger/capture.h"
#include "runtime/bounded_queue.h"
#include "tarnwick/arbitrator.h"
#include "tarnwick/callback.h"
#include "tarnwick/qualify.h"

namespace {

using tarnwick::publisher_queue::PackedElement;

struct Road {
  Road() {
    const std::vector<std::string> keys = {"acme.ping", "acme.dns"};
    tarnwick::momo::PLUGIN_CONTEXTS.append(keys);
    auto [job_tx, job_rx] = tarnwick::publisher_queue::ElementQueue::create(64);
    auto [fast_tx, fast_rx] = tarnwick::publisher_queue::ElementQueue::create(64);
    tarnwick::ARBITRATOR.set(tarnwick::Arbitrator::create(std::move(job_tx), std::move(fast_tx)));
    job = new tarnwick::publisher_queue::ElementQueue::Receiver(std::move(job_rx));
    fastlane = new tarnwick::publisher_queue::ElementQueue::Receiver(std::move(fast_rx));
  }
  // Never freed, like the slots they are fed from.
  tarnwick::publisher_queue::ElementQueue::Receiver* job;
  tarnwick::publisher_queue::ElementQueue::Receiver* fastlane;
  // Every log line is rendered, as at the most verbose level.
  tarnwick::qmk_logger::testing::Capture capture;
};

Road& road() {
  static Road* made = new Road();
  return *made;
}

void drain(tarnwick::publisher_queue::ElementQueue::Receiver& queue) {
  while (auto element = queue.try_recv()) {
    const auto decoded = tarnwick::protobuf_messages::decode<autogen::next::JobDataMessage>(
        std::span<const std::uint8_t>(element->bytes.data(), element->bytes.size()));
    if (!decoded) std::abort();
  }
}

std::size_t references(std::string_view text) {
  std::size_t count = 0;
  for (auto at = text.find("#:"); at != std::string_view::npos; at = text.find("#:", at + 2)) {
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Road& r = road();
  const std::uint64_t context = size == 0 ? 0 : data[0] % 4;
  const std::uint8_t* message = size == 0 ? nullptr : data + 1;
  const auto length = static_cast<std::uint32_t>(size == 0 ? 0 : size - 1);
  tarnwick::on_momo_message(context, message, length);
  drain(*r.job);
  drain(*r.fastlane);
  r.capture.clear();

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kKey = "acme.ping";
  const std::string qualified = tarnwick::qualify_text(text, kKey);
  if (qualified.size() != text.size() + references(text) * (kKey.size() + 1)) std::abort();
  if (tarnwick::qualify_text(text, std::nullopt) != text) std::abort();
  return 0;
}
