#pragma once

// The inside of one subscription: its queue's closure, which the library's message callback
// reaches through a key, and the library subscription it has on the connection's current link.

#include <nats/nats.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nats_client/error.h"
#include "nats_client/message.h"
#include "runtime/bounded_queue.h"

namespace tarnwick::nats_client::detail {

class Connection;
class EventSink;
struct Link;

// The bytes a subscription's queue holds (see message_bytes).
using QueuedBytes = std::atomic<std::size_t>;

// The closure of one subscription's message callback; the library holds a key to it (see
// subscription_core.cpp), and it goes when the subscription is released.
struct SubscriptionClosure {
  runtime::Sender<Message> messages;
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<QueuedBytes> queued;
  bool overflowing = false;  // touched only on the subscription's delivery thread
};

struct SubscriptionCore {
  std::string subject;
  std::shared_ptr<Connection> connection;
  std::atomic<std::uint64_t> id{0};
  // What the subscription's queue holds, in bytes: added by the delivery thread, taken off by
  // the task that takes a message. Shared with every closure the subscription had.
  std::shared_ptr<QueuedBytes> queued = std::make_shared<QueuedBytes>(0);

  SubscriptionCore() = default;
  SubscriptionCore(const SubscriptionCore&) = delete;
  SubscriptionCore& operator=(const SubscriptionCore&) = delete;
  ~SubscriptionCore();

  // Subscribes on the connection's current library connection, in place of a subscription on
  // an earlier one. On a connection the library has given up on, it waits for the next one.
  // When subscribing fails otherwise the queue is closed: the subscription has ended.
  std::expected<void, Error> attach_current();

  // Keeps the queue open while the subscription lives; set before the first attach.
  void set_sender(runtime::Sender<Message> sender);

 private:
  void release_locked();

  std::mutex mutex_;
  std::optional<runtime::Sender<Message>> sender_;
  natsSubscription* sub_ = nullptr;
  void* closure_ = nullptr;     // the key of `sub_`'s message callback closure
  std::shared_ptr<Link> link_;  // the library connection `sub_` belongs to (or waits on)
};

// Capacity of a subscription's queue: as many messages as the library itself buffers per
// subscription by default, so that a burst the library takes fits ours too.
inline constexpr std::size_t kSubscriptionCapacity = 65536;
// And at most as many bytes as the library buffers per subscription by default: by count alone,
// a task that waits could leave 65,536 messages of the server's largest payload queued.
inline constexpr std::size_t kSubscriptionByteLimit = std::size_t{64} * 1024 * 1024;

// The bytes a queued message counts for: its subject, reply, headers and payload.
std::size_t message_bytes(const Message& message);

}  // namespace tarnwick::nats_client::detail
