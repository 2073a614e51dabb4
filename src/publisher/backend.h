#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/doorbell.h"

namespace tarnwick::publisher {

inline constexpr const char* kBackendTarget = "publisher::publisher";

// Why a publication failed; the packed publisher logs its debug form and tries again later.
struct PublishError {
  std::string detail;  // the debug form of the cause

  std::string debug() const { return detail; }

  friend bool operator==(const PublishError&, const PublishError&) = default;
};

// An attempt under way whose outcome is still to come: a select source of the publisher's task,
// ready once the outcome is known. Dropping it gives the attempt up: its outcome, if it comes
// later, is never read.
class PendingPublication {
 public:
  virtual ~PendingPublication() = default;

  virtual bool ready() const = 0;
  virtual void attach(runtime::DoorbellPtr bell) = 0;

  // The outcome, once ready; call once.
  virtual std::expected<void, PublishError> take() = 0;

  // The next attempt (of `payload`, copied), made ready now to go out the moment this one
  // succeeds, without a turn of the publisher's task in between: the acknowledgement of this one
  // starts it. It never goes out when this one fails or is given up first. Null where the back
  // end cannot do this; the task then starts the next attempt itself.
  virtual std::unique_ptr<PendingPublication> then(boost::asio::any_io_executor executor,
                                                   const std::string& subject,
                                                   const std::string& message_id,
                                                   std::span<const std::uint8_t> payload) {
    (void)executor;
    (void)subject;
    (void)message_id;
    (void)payload;
    return nullptr;
  }

  // The task begins waiting for an attempt made by `then`, which is under way: its time limit
  // counts from now.
  virtual void begin_wait() {}
};

// An attempt whose outcome was known when it was made.
class DonePublication final : public PendingPublication {
 public:
  explicit DonePublication(std::expected<void, PublishError> outcome)
      : outcome_(std::move(outcome)) {}

  bool ready() const override { return true; }
  void attach(runtime::DoorbellPtr bell) override { bell->ring(); }
  std::expected<void, PublishError> take() override { return std::move(outcome_); }

 private:
  std::expected<void, PublishError> outcome_;
};

// What the packed publisher needs of the NATS connection. A back end is owned by one publisher
// task and used only from it.
class PublishBackend {
 public:
  virtual ~PublishBackend() = default;

  // The largest message the server of the current connection takes, headers included, as it
  // last announced it. Never fails.
  virtual std::uint64_t maximum_payload() const = 0;

  // Whether the connection is up now; never waits for a change.
  virtual boost::asio::awaitable<bool> is_connected() = 0;

  // The bytes of the header block that a publication made now with `message_id` carries, with
  // its trace context or (`with_trace` false) without. They count against the maximum payload,
  // so the packer leaves room for them.
  virtual std::size_t header_len(std::string_view message_id, bool with_trace) = 0;

  // One attempt to publish `payload` on `subject`; a back end never retries by itself and logs
  // nothing of its own. `message_id` names the batch, the same for each attempt of it; a back
  // end that stores messages passes it on so that a retried batch is stored once.
  virtual boost::asio::awaitable<std::expected<void, PublishError>> publish(
      std::string subject, std::string message_id, std::vector<std::uint8_t> payload) = 0;

  // The same attempt, started without waiting for its outcome, by a back end that can hand the
  // send to the connection at once: the publisher then waits for the outcome among its other
  // inputs instead of running each attempt as a task of its own. `executor` is the publisher
  // task's. Null when the back end offers only `publish`; `payload` is then left as it was.
  virtual std::unique_ptr<PendingPublication> start(boost::asio::any_io_executor executor,
                                                    const std::string& subject,
                                                    const std::string& message_id,
                                                    std::vector<std::uint8_t>&& payload) {
    (void)executor;
    (void)subject;
    (void)message_id;
    (void)payload;
    return nullptr;
  }
};

}  // namespace tarnwick::publisher
