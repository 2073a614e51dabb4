#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "protobuf_messages/momo.h"
#include "protobuf_messages/next.h"
#include "publisher_queue/packed_element.h"
#include "runtime/repeat_summary.h"

// Where a module's result goes: sensor results, persistent data and new channels to the job-data
// queue, meta-scan progress and results and check results to the fastlane queue, each wrapped in
// a JobDataMessage. Runs on the threads modules call back on; it never waits.
namespace tarnwick {

inline constexpr const char* kArbitratorTarget = "tarnwick::arbitrator";

// The only session protocol whose results are routed.
inline constexpr std::int32_t kRoutedProtocol = 4;

enum class ArbitratorErrorKind { UnsupportedProtocol, NoKind };

struct ArbitratorError {
  ArbitratorErrorKind kind = ArbitratorErrorKind::NoKind;
  std::int32_t protocol = 0;  // UnsupportedProtocol

  // "UnsupportedProtocol(5)" / "NoKind".
  std::string debug() const;
  friend bool operator==(const ArbitratorError&, const ArbitratorError&) = default;
};

// The drops of one queue. A full queue drops every result until the publisher catches up, and
// a line for each would flood the log: the first drop of a run is logged at once, the rest are
// counted and summarised with the subject at most once a second and when the run ends (at the
// next result the queue takes).
struct DropReport {
  std::string subject;
  runtime::RepeatSummary full;
};

class Arbitrator {
 public:
  // The arbitrator of protocol 4 (TRACE span "new"); the subjects name the queues in the drop
  // lines.
  static Arbitrator create(publisher_queue::JobDataSender job_sender,
                           publisher_queue::FastlaneSender fastlane_sender,
                           std::string job_subject = {}, std::string fastlane_subject = {});
  // Any protocol: only for showing that nothing but protocol 4 is routed.
  static Arbitrator with_protocol(publisher_queue::JobDataSender job_sender,
                                  publisher_queue::FastlaneSender fastlane_sender,
                                  std::int32_t protocol);

  // Routes one message that the callback already qualified with its module (TRACE span
  // "arbitrate"). A message that cannot be queued is dropped with an ERROR event and still
  // counts as success. Safe on any thread, concurrently.
  std::expected<void, ArbitratorError> arbitrate(autogen::momo::MomoMessage message) const;
  // The same, taking the kind's content out of `message` (left emptied or partly so) instead of
  // a copy: the wrapper is built on the message's own arena, if it has one.
  std::expected<void, ArbitratorError> arbitrate_in_place(
      autogen::momo::MomoMessage& message) const;

  std::int32_t protocol() const { return protocol_; }

 private:
  Arbitrator(publisher_queue::JobDataSender job_sender,
             publisher_queue::FastlaneSender fastlane_sender, std::int32_t protocol,
             std::string job_subject = {}, std::string fastlane_subject = {})
      : job_sender_(std::move(job_sender)),
        fastlane_sender_(std::move(fastlane_sender)),
        protocol_(protocol),
        job_drops_(std::make_unique<DropReport>(std::move(job_subject))),
        fastlane_drops_(std::make_unique<DropReport>(std::move(fastlane_subject))) {}

  // A non-waiting send changes nothing a reader of the arbitrator sees; the queue is safe to
  // send on from many threads at once.
  mutable publisher_queue::JobDataSender job_sender_;
  mutable publisher_queue::FastlaneSender fastlane_sender_;
  std::int32_t protocol_;
  std::unique_ptr<DropReport> job_drops_;
  std::unique_ptr<DropReport> fastlane_drops_;
};

// Encodes the message and offers {job_id, bytes} to the queue without waiting (TRACE span
// "send_packed"). A full or closed queue drops it with ERROR "Failed publishing data: channel
// full" / "... channel closed"; nothing is reported back.
// With `drops`, a run of drops on a full queue is logged as its first line and summaries (see
// `DropReport`).
void send_packed(std::int32_t job_id, const autogen::next::JobDataMessage& message,
                 publisher_queue::ElementQueue::Sender& sender, DropReport* drops = nullptr);

// For a sensor result whose timestamp gives no valid date: logs ERROR "invalid timestamp <value>,
// overwrite", sets `timestamp` to the current time in milliseconds since 1970 and returns that
// current time (at full precision) for the result's time text.
std::chrono::system_clock::time_point stamp_now(std::int64_t& timestamp);

// The process-wide slot of the one arbitrator: empty at start, set once by the start-up, never
// cleared. Readers on any thread find either nothing or the complete arbitrator.
class ArbitratorSlot {
 public:
  constexpr ArbitratorSlot() = default;
  ArbitratorSlot(const ArbitratorSlot&) = delete;
  ArbitratorSlot& operator=(const ArbitratorSlot&) = delete;

  // A second set is a fatal internal error: "arbitrator already set" and the process aborts.
  void set(Arbitrator arbitrator);
  // The arbitrator, or null while none is set.
  const Arbitrator* get() const { return value_.load(std::memory_order_acquire); }

 private:
  // Never freed: module threads may call back until the very end of the process.
  std::atomic<const Arbitrator*> value_{nullptr};
};

extern constinit ArbitratorSlot ARBITRATOR;

}  // namespace tarnwick
