#pragma once

// The core's information requests: session-protocol negotiation with the probe's identity and
// public key, the list of loaded modules, and one module's description. The pure steps (decode,
// negotiate, build the replies) are apart from the handlers that answer through the client.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "momo/capability.h"
#include "momo/momo_store.h"
#include "nats_client/client.h"
#include "nats_client/message.h"
#include "protobuf_messages/next.h"
#include "qmk_logger/span.h"
#include "scheduler/scheduler.h"

namespace tarnwick::probe {

// The session protocol versions the probe speaks; the heartbeat announces the same range.
inline constexpr std::uint32_t kSessionProtocolMin = 3;
inline constexpr std::uint32_t kSessionProtocolMax = 5;

// The proof of the access key is computed the way the core checks it: these two constants are
// shared with the core and must never change on one side alone.
inline constexpr std::uint32_t kAccessKeyProofStart = 5381;
inline constexpr std::uint32_t kAccessKeyProofMultiplier = 33;

// The negotiated session protocol: none until the first accepted info request.
using SessionProtocol = std::optional<std::uint32_t>;

enum class InfoErrorKind {
  SchedulerShutDown,
  ReplyPublication,
  MissingReplySubject,
  InvalidInfoRequest,
  MissingVendorToken,
  MissingModuleToken,
  MimNotFound,
  UnsupportedSessionProtocol,
};

struct InfoError {
  InfoErrorKind kind;
  // ReplyPublication: the client's error text; MissingReplySubject: the request's subject;
  // MimNotFound: the module key.
  std::string detail;
  // UnsupportedSessionProtocol: the requested version.
  std::uint32_t version = 0;

  // "Scheduler has shut down", "NATS reply publication failed: (<error>)", "Missing reply
  // subject: <subject>", "Invalid probe info request", "Mim request misses vendor token", "Mim
  // request misses module name token", "Mim not found for <key>", "Unsupported session protocol
  // version <v>".
  std::string display() const;

  friend bool operator==(const InfoError&, const InfoError&) = default;
};

// The multiply-and-add hash of the key's bytes, last byte first, in wrapping 32-bit arithmetic.
std::uint32_t access_key_proof(std::string_view access_key);

// The core's capabilities in a session protocol version; nothing for a version not spoken.
std::optional<momo::CapabilitySet> capabilities_for(std::uint32_t version);

// Stores an accepted version (logging the transition) and returns its capabilities; a version
// not spoken leaves `stored` as it was.
std::expected<momo::CapabilitySet, InfoError> negotiate_session_protocol(SessionProtocol& stored,
                                                                         std::uint32_t requested);

// Status 0, the probe ID in hyphenated lower case, the name, the proof and the public key.
autogen::next::ProbeInfoResponse build_probe_info(const tarnwick::config::ProbeConfig& config,
                                                  std::span<const std::uint8_t> public_key);

// Every key of the store's key map with the revision of the description at its index.
autogen::next::ModulesResponse build_modules_response(const momo::MomoStore& store);

// The description of the module that the subject's 5th (vendor) and 6th (name) tokens name.
std::expected<autogen::next::MimResponse, InfoError> handle_mim_request(
    const momo::MomoStore& store, std::string_view subject);

// A received message for the logs: subject, reply subject, payload bytes, headers, status,
// description and length. Texts are escaped; a payload of more than 256 bytes shows its first
// 256 bytes and its size.
std::string debug_request(const tarnwick::nats_client::Message& message);

// The handlers. Each runs inside the handler span the probe task opened (`span`, not entered
// across a suspension), answers on the request's reply subject with the trace-context headers,
// and sends nothing when it fails, except the empty reply to a version not spoken.

// Info request: negotiates, queues the Capabilities command (waiting for room), then replies.
boost::asio::awaitable<std::expected<void, InfoError>> on_info_request(
    const qmk_logger::Span& span, const tarnwick::nats_client::Message& request,
    const tarnwick::config::ProbeConfig& config, std::span<const std::uint8_t> public_key,
    SessionProtocol& session_protocol, scheduler::CommandSender& scheduler,
    tarnwick::nats_client::Client& client);

// Modules request; the payload is not read.
std::expected<void, InfoError> on_modules_request(const qmk_logger::Span& span,
                                                  const tarnwick::nats_client::Message& request,
                                                  const momo::MomoStore& store,
                                                  tarnwick::nats_client::Client& client);

// Module-information request.
std::expected<void, InfoError> on_mim_request(const qmk_logger::Span& span,
                                              const tarnwick::nats_client::Message& request,
                                              const momo::MomoStore& store,
                                              tarnwick::nats_client::Client& client);

}  // namespace tarnwick::probe
