#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::config {

// The configured default server; written without the port-less shortcut so that printing the
// defaults shows where the probe connects.
inline constexpr std::string_view kDefaultNatsUrl = "tls://localhost:23561";

// A URL given without a port connects here, as the help text promises. The URL's own text keeps
// no port, so the configuration prints back as it was written.
inline constexpr std::uint16_t kDefaultNatsPort = 23561;

enum class NatsUrlErrorKind { InvalidUrl, UnsupportedSchema };

struct NatsUrlError {
  NatsUrlErrorKind kind;
  std::string fault;  // the URL parser's own fault for InvalidUrl; never shown (may hold secrets)

  // "The given URL is not valid" / "The given schema is not supported, only 'nats' and 'tls' are
  // supported".
  std::string display() const;
  friend bool operator==(const NatsUrlError&, const NatsUrlError&) = default;
};

// A parsed URL of the scheme "nats" or "tls". Both are non-special schemes, so the host is an
// opaque host (kept as written, percent-encoded where needed) unless it is a bracketed IPv6
// address, and the path may be empty.
class NatsUrl {
 public:
  NatsUrl() = default;  // an empty value; only parse_nats_url builds real ones

  // The serialized URL, as stored after parsing ("10.0.0.5:4222" becomes "tls://10.0.0.5:4222").
  const std::string& text() const { return text_; }
  // The same text with a password (if any) replaced by "<redacted>", for printing.
  std::string redacted_text() const;

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }                 // percent-encoded
  const std::optional<std::string>& password() const { return password_; }  // percent-encoded
  const std::string& host() const { return host_; }  // IPv6 hosts include the brackets
  std::optional<std::uint16_t> port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The port to connect to: the URL's own or kDefaultNatsPort.
  std::uint16_t connect_port() const { return port_.value_or(kDefaultNatsPort); }

  // Structured debug form; a password is shown as "<redacted>".
  std::string debug() const;

  friend bool operator==(const NatsUrl& a, const NatsUrl& b) { return a.text_ == b.text_; }

 private:
  friend std::expected<NatsUrl, NatsUrlError> parse_nats_url(std::string_view text);

  std::string text_;
  std::string scheme_;
  std::string username_;
  std::optional<std::string> password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The NATS URL rule: a text with "://" must name exactly "nats" or "tls" before the first one;
// a text without it is read as "tls://" followed by the text. No port is added.
std::expected<NatsUrl, NatsUrlError> parse_nats_url(std::string_view text);

// kDefaultNatsUrl parsed; the constant is valid, so this never fails.
const NatsUrl& default_nats_url();

// The text as error reports may show it: its password range (qmk_logger::url_password_range)
// replaced by "<redacted>".
std::string hide_url_password(std::string_view text);

}  // namespace tarnwick::config
