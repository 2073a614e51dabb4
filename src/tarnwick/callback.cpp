#include "tarnwick/callback.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <memory>

#include <google/protobuf/arena.h>

#include "momo/quote.h"
#include "protobuf_messages/arena_decode.h"
#include "qmk_logger/log.h"
#include "tarnwick/momo_logging.h"
#include "tarnwick/qualify.h"

namespace tarnwick {
namespace {

using autogen::momo::MomoMessage;

// A module description is only taken from the loader's own call; one that comes through the
// callback is reported as a critical line of its sensor 0, named by the description itself.
void refuse_description(const autogen::momo::ModuleInformationMessage& description) {
  autogen::momo::LogMessage refusal;
  auto& sensor = *refusal.mutable_sensor();
  sensor.set_sensor_id(0);
  sensor.mutable_log()->set_severity(autogen::momo::Critical);
  sensor.mutable_log()->set_message("Invalid MIM received");
  std::optional<std::string_view> identity;
  if (description.has_meta_data()) identity = description.meta_data().name();
  momo_log(identity, refusal);
}

// Each reporting thread decodes and routes on an arena of its own, emptied after every
// message: the decoded message, its texts and channels and the wrapper built around them cost no
// allocation, only the encoded bytes that go to the queue do. Modules call back from many
// threads at once, where every allocation and free meets the others' in the allocator.
class ThreadArena {
 public:
  ThreadArena() : arena_(block_, sizeof block_) {}
  ThreadArena(const ThreadArena&) = delete;
  ThreadArena& operator=(const ThreadArena&) = delete;

  google::protobuf::Arena& arena() { return arena_; }
  // Frees what the last message used, keeping the first block for the next one.
  void reset() { arena_.Reset(); }

 private:
  alignas(std::max_align_t) char block_[8192];
  google::protobuf::Arena arena_;
};

ThreadArena& thread_arena() {
  // Made on first use, so threads that never call back carry nothing.
  thread_local std::unique_ptr<ThreadArena> arena = std::make_unique<ThreadArena>();
  return *arena;
}

// Empties the arena however the delivery ends, an allocation failure included.
struct ResetOnExit {
  ThreadArena& arena;
  ~ResetOnExit() { arena.reset(); }
};

}  // namespace

std::string debug_identity(std::optional<std::string_view> identity) {
  if (!identity) return "None";
  return "Some(" + momo::debug_quote(*identity) + ")";
}

void deliver(std::uint64_t context, std::span<const std::uint8_t> bytes,
             const momo::PluginContexts& contexts, const Arbitrator* arbitrator) {
  const std::optional<std::string_view> identity = contexts.get(context);

  ThreadArena& arena = thread_arena();
  const ResetOnExit reset{arena};
  auto decoded = protobuf_messages::decode_on_arena<MomoMessage>(arena.arena(), bytes);
  if (!decoded) {
    QMK_DEBUG(kCallbackTarget, "Could not decode message (" + debug_identity(identity) + ")");
    return;
  }
  MomoMessage& message = **decoded;

  switch (message.kind_case()) {
    case MomoMessage::kLog:
      momo_log(identity, message.log());
      return;
    case MomoMessage::kModuleInformation:
      refuse_description(message.module_information());
      return;
    case MomoMessage::KIND_NOT_SET:
      break;
    default:
      qualify_with_module(message, identity);
      break;
  }

  // Results that come before the start-up set the arbitrator (while modules load) have nowhere
  // to go yet.
  if (arbitrator == nullptr) return;
  auto routed = arbitrator->arbitrate_in_place(message);
  if (!routed) {
    QMK_ERROR(kCallbackTarget, "arbitrator failed",
              qmk_logger::display("error", routed.error().debug()));
  }
}

extern "C" void on_momo_message(std::uint64_t context, const std::uint8_t* data,
                                std::uint32_t length) noexcept {
  // The module may still read errno from its own last call: what our writes leave there is not
  // its business.
  const int module_errno = errno;
  // A module may cancel its own threads. Acted on in here (log output writes), the cancellation
  // would unwind through this frame and end the process; held off, it takes effect at the
  // module's next cancellation point.
  int cancel_state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  // Nothing may unwind into the module's code: an allocation failure here costs the message.
  try {
    const std::span<const std::uint8_t> bytes =
        data == nullptr ? std::span<const std::uint8_t>() : std::span(data, length);
    deliver(context, bytes, momo::PLUGIN_CONTEXTS, ARBITRATOR.get());
  } catch (...) {
  }
  pthread_setcancelstate(cancel_state, nullptr);
  errno = module_errno;
}

}  // namespace tarnwick
