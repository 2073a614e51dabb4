#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::publisher {

inline constexpr const char* kBackendTarget = "publisher::publisher";

// Why a publication failed; the packed publisher logs its debug form and tries again later.
struct PublishError {
  std::string detail;  // the debug form of the cause

  std::string debug() const { return detail; }

  friend bool operator==(const PublishError&, const PublishError&) = default;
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
};

}  // namespace tarnwick::publisher
