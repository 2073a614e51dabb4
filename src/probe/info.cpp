#include "probe/info.h"

#include <fmt/format.h>

#include <boost/uuid/uuid_io.hpp>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "probe/subject.h"
#include "probe/trace_context.h"
#include "qmk_logger/debug_text.h"
#include "qmk_logger/log.h"

namespace tarnwick::probe {
namespace {

constexpr std::string_view kTarget = "probe::info";

// A request may carry as much as the server allows (megabytes), which escaped would make one log
// line of several times that: a line shows the first bytes and the size.
constexpr std::size_t kShownPayloadBytes = 256;

// Views the bytes without copying them, so the vector must outlive the result.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

InfoError error(InfoErrorKind kind, std::string detail = {}) {
  return InfoError{kind, std::move(detail), 0};
}

std::expected<void, InfoError> reply(tarnwick::nats_client::Client& client,
                                     const tarnwick::nats_client::Message& request,
                                     const tarnwick::nats_client::Headers& headers,
                                     std::string_view payload) {
  if (auto sent = client.respond(request, headers, payload); !sent) {
    return std::unexpected(error(InfoErrorKind::ReplyPublication, sent.error().display()));
  }
  return {};
}

std::string debug_version(const SessionProtocol& version) {
  return version ? fmt::format("Some({})", *version) : std::string("None");
}

void append_debug_bytes(std::string& out, std::string_view bytes) {
  out += "b\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (const std::string_view escape = qmk_logger::short_escape(c); !escape.empty()) {
      out += escape;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  out.push_back('"');
}

}  // namespace

std::string InfoError::display() const {
  switch (kind) {
    case InfoErrorKind::SchedulerShutDown:
      return "Scheduler has shut down";
    case InfoErrorKind::ReplyPublication:
      return fmt::format("NATS reply publication failed: ({})", detail);
    case InfoErrorKind::MissingReplySubject:
      return "Missing reply subject: " + detail;
    case InfoErrorKind::InvalidInfoRequest:
      return "Invalid probe info request";
    case InfoErrorKind::MissingVendorToken:
      return "Mim request misses vendor token";
    case InfoErrorKind::MissingModuleToken:
      return "Mim request misses module name token";
    case InfoErrorKind::MimNotFound:
      return "Mim not found for " + detail;
    case InfoErrorKind::UnsupportedSessionProtocol:
      return fmt::format("Unsupported session protocol version {}", version);
  }
  return "Information request failed";
}

// Folds the key from its last byte to its first, in 32-bit arithmetic that wraps on overflow. With
// start S and multiplier M, the key "ab" (bytes 97 and 98) gives (S * M + 98) * M + 97; an empty
// key gives S. The cast makes bytes above 0x7f count as 128 to 255 on every platform.
std::uint32_t access_key_proof(std::string_view access_key) {
  std::uint32_t proof = kAccessKeyProofStart;
  for (auto byte = access_key.rbegin(); byte != access_key.rend(); ++byte) {
    proof = proof * kAccessKeyProofMultiplier + static_cast<unsigned char>(*byte);
  }
  return proof;
}

// The accepted versions, 3 to 5, equal the range the heartbeat announces through
// HEARTBEAT_PROTOCOL_MIN and HEARTBEAT_PROTOCOL_MAX, so change them together. The empty set for
// version 3 is a valid answer; nullopt alone means unsupported.
std::optional<momo::CapabilitySet> capabilities_for(std::uint32_t version) {
  switch (version) {
    case 3:
      return momo::CapabilitySet{};
    case 4:
    case 5:
      return momo::CapabilitySet{momo::Capability::PersistentData};
    default:
      return std::nullopt;
  }
}

std::expected<momo::CapabilitySet, InfoError> negotiate_session_protocol(SessionProtocol& stored,
                                                                         std::uint32_t requested) {
  const auto capabilities = capabilities_for(requested);
  if (!capabilities) {
    return std::unexpected(InfoError{InfoErrorKind::UnsupportedSessionProtocol, {}, requested});
  }
  const SessionProtocol old = std::exchange(stored, requested);
  QMK_DEBUG(kTarget, fmt::format("Transitioning from protocol version {} to protocol version {}",
                                 debug_version(old), requested));
  QMK_INFO(kTarget, fmt::format("Setting session protocol version to {}", requested));
  QMK_DEBUG(kTarget,
            fmt::format("According to negotiated session protocol v{} VELK Core server is capable "
                        "of {}",
                        requested, capabilities->debug()));
  return *capabilities;
}

// The response carries the number computed from the access key, not the key itself. The public key
// goes in as raw bytes, not as text.
autogen::next::ProbeInfoResponse build_probe_info(const tarnwick::config::ProbeConfig& config,
                                                  std::span<const std::uint8_t> public_key) {
  autogen::next::ProbeInfoResponse response;
  response.set_status(0);
  response.set_probe_id(boost::uuids::to_string(config.id));
  response.set_probe_name(config.name);
  response.set_access_key_proof(access_key_proof(config.access_key));
  response.set_public_key(std::string(public_key.begin(), public_key.end()));
  return response;
}

autogen::next::ModulesResponse build_modules_response(const momo::MomoStore& store) {
  autogen::next::ModulesResponse response;
  auto& modules = *response.mutable_modules();
  for (const auto& [key, index] : store.key_map) {
    // An index without a description is left out of the answer instead of being read past the end
    // of the vector.
    if (index >= store.descriptions.size()) continue;
    modules[key] = store.descriptions[index].revision();
  }
  return response;
}

std::expected<autogen::next::MimResponse, InfoError> handle_mim_request(
    const momo::MomoStore& store, std::string_view subject) {
  const auto vendor = subject_mim_vendor_token(subject);
  if (!vendor) return std::unexpected(error(InfoErrorKind::MissingVendorToken));
  const auto module = subject_mim_module_token(subject);
  if (!module) return std::unexpected(error(InfoErrorKind::MissingModuleToken));
  std::string key = fmt::format("{}.{}", *vendor, *module);
  const auto found = store.key_map.find(key);
  if (found == store.key_map.end() || found->second >= store.descriptions.size()) {
    return std::unexpected(error(InfoErrorKind::MimNotFound, std::move(key)));
  }
  autogen::next::MimResponse response;
  *response.mutable_module_information() = store.descriptions[found->second];
  return response;
}

std::string debug_request(const tarnwick::nats_client::Message& message) {
  std::string out = "Message { subject: ";
  out += qmk_logger::debug_quoted(message.subject);
  out += ", reply: ";
  out += message.reply.empty() ? std::string("None")
                               : "Some(" + qmk_logger::debug_quoted(message.reply) + ")";
  out += ", payload: ";
  const std::string_view payload = message.payload;
  if (payload.size() <= kShownPayloadBytes) {
    append_debug_bytes(out, payload);
  } else {
    append_debug_bytes(out, payload.substr(0, kShownPayloadBytes));
    out += fmt::format("... ({} bytes)", payload.size());
  }
  out += ", headers: ";
  std::size_t length = message.subject.size() + message.reply.size() + message.payload.size();
  if (message.headers.empty()) {
    out += "None";
  } else {
    // A name that repeats shows once with its values in order, names in order of appearance.
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> grouped;
    for (const auto& [name, value] : message.headers) {
      length += name.size() + value.size();
      auto slot = std::find_if(grouped.begin(), grouped.end(),
                               [&](const auto& entry) { return entry.first == name; });
      if (slot == grouped.end()) slot = grouped.insert(grouped.end(), {name, {}});
      slot->second.push_back(value);
    }
    out += "Some({";
    for (std::size_t i = 0; i < grouped.size(); ++i) {
      if (i > 0) out += ", ";
      out += qmk_logger::debug_quoted(grouped[i].first);
      out += ": [";
      for (std::size_t j = 0; j < grouped[i].second.size(); ++j) {
        if (j > 0) out += ", ";
        out += qmk_logger::debug_quoted(grouped[i].second[j]);
      }
      out += "]";
    }
    out += "})";
  }
  out += fmt::format(", status: None, description: None, length: {} }}", length);
  return out;
}

boost::asio::awaitable<std::expected<void, InfoError>> on_info_request(
    const qmk_logger::Span& span, const tarnwick::nats_client::Message& request,
    const tarnwick::config::ProbeConfig& config, std::span<const std::uint8_t> public_key,
    SessionProtocol& session_protocol, scheduler::CommandSender& scheduler,
    tarnwick::nats_client::Client& client) {
  const tarnwick::nats_client::Headers headers = propagate_trace_context(span, request);
  // Everything up to the queue is synchronous and runs with the span current.
  std::expected<momo::CapabilitySet, InfoError> negotiated =
      in_handler_span(span, [&]() -> std::expected<momo::CapabilitySet, InfoError> {
        QMK_TRACE(kTarget, "Received info request",
                  qmk_logger::display("request", debug_request(request)));
        if (request.reply.empty()) {
          return std::unexpected(error(InfoErrorKind::MissingReplySubject, request.subject));
        }
        const auto decoded = protobuf_messages::decode<autogen::next::ProbeInfoRequest>(
            std::string_view(request.payload));
        if (!decoded) return std::unexpected(error(InfoErrorKind::InvalidInfoRequest));
        auto capabilities =
            negotiate_session_protocol(session_protocol, decoded->session_protocol_version());
        if (!capabilities) {
          // The core learns of the refusal through an empty reply.
          if (auto sent = reply(client, request, headers, {}); !sent) {
            return std::unexpected(sent.error());
          }
        }
        return capabilities;
      });
  if (!negotiated) co_return std::unexpected(std::move(negotiated.error()));

  scheduler::SchedulerCommand command(std::in_place_type<scheduler::CapabilitiesCommand>,
                                      scheduler::CapabilitiesCommand{*negotiated});
  // Without waiting first, as the job handlers queue theirs: the suspending path costs a
  // round through the executor even when the queue has room.
  auto sent = scheduler.try_send(std::move(command));
  if (!sent) {
    if (sent.error().is_closed())
      co_return std::unexpected(error(InfoErrorKind::SchedulerShutDown));
    scheduler::SchedulerCommand waiting = std::move(sent.error().item);
    auto queued = co_await scheduler.send(std::move(waiting));
    if (!queued) co_return std::unexpected(error(InfoErrorKind::SchedulerShutDown));
  }

  const std::vector<std::uint8_t> encoded =
      protobuf_messages::encode_to_vec(build_probe_info(config, public_key));
  co_return in_handler_span(span,
                            [&] { return reply(client, request, headers, as_text(encoded)); });
}

std::expected<void, InfoError> on_modules_request(const qmk_logger::Span& span,
                                                  const tarnwick::nats_client::Message& request,
                                                  const momo::MomoStore& store,
                                                  tarnwick::nats_client::Client& client) {
  const tarnwick::nats_client::Headers headers = propagate_trace_context(span, request);
  return in_handler_span(span, [&]() -> std::expected<void, InfoError> {
    QMK_TRACE(kTarget, "Received modules request",
              qmk_logger::display("request", debug_request(request)));
    if (request.reply.empty()) {
      return std::unexpected(error(InfoErrorKind::MissingReplySubject, request.subject));
    }
    const std::vector<std::uint8_t> encoded =
        protobuf_messages::encode_to_vec(build_modules_response(store));
    return reply(client, request, headers, as_text(encoded));
  });
}

std::expected<void, InfoError> on_mim_request(const qmk_logger::Span& span,
                                              const tarnwick::nats_client::Message& request,
                                              const momo::MomoStore& store,
                                              tarnwick::nats_client::Client& client) {
  const tarnwick::nats_client::Headers headers = propagate_trace_context(span, request);
  return in_handler_span(span, [&]() -> std::expected<void, InfoError> {
    QMK_TRACE(kTarget, "Received mim request",
              qmk_logger::display("request", debug_request(request)));
    if (request.reply.empty()) {
      return std::unexpected(error(InfoErrorKind::MissingReplySubject, request.subject));
    }
    auto response = handle_mim_request(store, request.subject);
    if (!response) return std::unexpected(std::move(response.error()));
    const std::vector<std::uint8_t> encoded = protobuf_messages::encode_to_vec(*response);
    return reply(client, request, headers, as_text(encoded));
  });
}

}  // namespace tarnwick::probe
