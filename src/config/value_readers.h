#pragma once

#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config/authentication.h"
#include "config/nats_url.h"
#include "config/network_interface.h"
#include "config/node.h"
#include "config/read_error.h"
#include "qmk_logger/config.h"

// Value readers: each takes one node of the joined tree and returns the value or a ReadError
// whose source is the failing node's.
namespace tarnwick::config {

template <typename T>
using ReadResult = std::expected<T, ReadError>;

ReadResult<bool> read_bool(const Node& node);
ReadResult<std::string> read_string(const Node& node);
ReadResult<std::filesystem::path> read_path(const Node& node);
ReadResult<std::uint64_t> read_count(const Node& node);
ReadResult<std::uint64_t> read_nonzero_count(const Node& node);
ReadResult<std::size_t> read_nonzero_size(const Node& node);
ReadResult<std::uint16_t> read_port(const Node& node);

// The largest duration a reader yields: far beyond any useful interval, yet small enough that
// converting it to nanoseconds and adding it to a clock reading cannot overflow.
inline constexpr std::chrono::seconds kMaxSeconds{4'611'686'018};

// A non-negative whole number of seconds (saturating at kMaxSeconds).
ReadResult<std::chrono::seconds> read_seconds(const Node& node);
ReadResult<boost::uuids::uuid> read_probe_id(const Node& node);
ReadResult<NatsUrl> read_url(const Node& node);
ReadResult<std::optional<std::filesystem::path>> read_server_ca(const Node& node);
// Tries UserPassword, NKey, CredentialsFile in this order on a map.
ReadResult<Authentication> read_authentication(const Node& node);
ReadResult<NetworkInterface> read_interface(const Node& node);
ReadResult<std::optional<std::string>> read_global_filter(const Node& node);
ReadResult<qmk_logger::Level> read_level(const Node& node);
ReadResult<std::uint64_t> read_byte_size(const Node& node);

// The UUID text forms: 32 digits, hyphenated, braced, or urn:uuid:. The error is the fault.
std::expected<boost::uuids::uuid, std::string> parse_uuid(std::string_view text);

// A level text: "", digits 0-5 (optionally "+"), or a level word in any case.
std::expected<qmk_logger::Level, std::string> parse_level(std::string_view text);

// A network interface text, as on the command line (the "!custom" form included).
ReadResult<NetworkInterface> parse_interface(std::string_view text);

}  // namespace tarnwick::config
