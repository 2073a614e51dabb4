#include "config/nats_url.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "config/debug_text.h"
#include "qmk_logger/secret_arguments.h"

// A parser for the two non-special schemes the probe accepts, following the URL Standard's
// state machine for URLs with an authority: credentials, an opaque or bracketed IPv6 host, a
// numeric port, a dot-segment-normalised path, a query and a fragment.
namespace tarnwick::config {

namespace {

bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
// Covers the delimiters of an authority, so stored credentials cannot be read as structure: the
// password "a:b" is kept as "a%3Ab".
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

// None of the sets contains "%", so an escape already in the input, such as "%40", passes
// unchanged and is not encoded twice.
template <typename InSet>
std::string percent_encode(std::string_view text, InSet in_set) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

std::string serialize_ipv6(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Strictly greater keeps the first of equally long zero runs: 1:0:0:2:0:0:3:4 becomes
    // "[1::2:0:0:3:4]".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before has already added its ":", so one more completes "::"; a run at the start
      // must write both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

NatsUrlError invalid(std::string fault) {
  return NatsUrlError{NatsUrlErrorKind::InvalidUrl, std::move(fault)};
}

// Segments are compared after percent_encode, which leaves "." and "%2e" as they are, so each
// spelling has to be listed.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e" ||
         s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

// Delimiters follow presence, not content: a present but empty query still prints "?", and an
// absent port prints no ":". The path brings its own leading "/".
std::string serialize(const std::string& scheme, const std::string& username,
                      const std::optional<std::string>& password, const std::string& host,
                      std::optional<std::uint16_t> port, const std::string& path,
                      const std::optional<std::string>& query,
                      const std::optional<std::string>& fragment) {
  std::string out = scheme + "://";
  if (!username.empty() || password) {
    out += username;
    if (password) out += ":" + *password;
    out += '@';
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace

std::string NatsUrlError::display() const {
  switch (kind) {
    case NatsUrlErrorKind::InvalidUrl:
      return "The given URL is not valid";
    case NatsUrlErrorKind::UnsupportedSchema:
      return "The given schema is not supported, only 'nats' and 'tls' are supported";
  }
  return "The given URL is not valid";
}

std::expected<NatsUrl, NatsUrlError> parse_nats_url(std::string_view given) {
  std::string input;
  auto separator = given.find("://");
  if (separator != std::string_view::npos) {
    auto scheme = given.substr(0, separator);
    if (scheme != "tls" && scheme != "nats") {
      return std::unexpected(NatsUrlError{NatsUrlErrorKind::UnsupportedSchema, {}});
    }
    input = std::string(given);
  } else {
    input = "tls://" + std::string(given);
  }

  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string text;
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') text += input[i];
  }

  NatsUrl url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return std::unexpected(invalid("missing scheme"));
  url.scheme_ = text.substr(0, scheme_end);
  std::string_view rest = std::string_view(text).substr(scheme_end + 3);

  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // Credentials: everything before the last "@".
  auto at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::unexpected(invalid("host missing"));
    // The first ":" splits and later ones belong to the password. With an "@" before the last one,
    // "a@b:c:d@h" gives the username "a%40b" and the password "c%3Ad".
    auto colon = userinfo.find(':');
    url.username_ = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) {
      auto password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
      // An empty password is stored as none, so "u:@h" serializes as "u@h".
      if (!password.empty()) url.password_ = std::move(password);
    }
  }

  // Host and port: a ":" inside brackets belongs to the host.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  // The first ":" outside brackets starts the port, so an IPv6 address needs brackets: "fe80::1"
  // is read as host "fe80" with port ":1" and refused.
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  std::string_view host = host_port.substr(0, port_colon);
  if (port_colon != std::string_view::npos) {
    if (host.empty()) return std::unexpected(invalid("host missing"));
    std::string_view port = host_port.substr(port_colon + 1);
    // A bare "h:" is accepted with port_ unset; the colon disappears from the text and
    // connect_port() falls back to the default.
    if (!port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        if (c < '0' || c > '9') return std::unexpected(invalid("invalid port"));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps value small enough that the next multiplication cannot
        // overflow, however many digits follow.
        if (value > 65535) return std::unexpected(invalid("port out of range"));
      }
      url.port_ = static_cast<std::uint16_t>(value);
    }
  }
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']' || host.size() < 2) return std::unexpected(invalid("invalid IPv6"));
    std::string inner(host.substr(1, host.size() - 2));
    std::array<unsigned char, 16> bytes{};
    // inet_pton reads a C string: an embedded NUL would hide what follows it.
    if (inner.find('\0') != std::string::npos ||
        inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) {
      return std::unexpected(invalid("invalid IPv6 address"));
    }
    url.host_ = serialize_ipv6(bytes);
  } else {
    // Checked before encoding, because in_c0_set would let a space or a bracket through unescaped.
    for (char c : host) {
      if (forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return std::unexpected(invalid("forbidden host code point"));
      }
    }
    url.host_ = percent_encode(host, in_c0_set);
  }

  // Path, query and fragment.
  auto hash = after.find('#');
  if (hash != std::string_view::npos) {
    url.fragment_ = percent_encode(after.substr(hash + 1), in_fragment_set);
    after = after.substr(0, hash);
  }
  auto question = after.find('?');
  if (question != std::string_view::npos) {
    url.query_ = percent_encode(after.substr(question + 1), in_query_set);
    after = after.substr(0, question);
  }
  if (!after.empty()) {
    // after begins with "/": each following piece is one segment.
    std::vector<std::string> segments;
    std::string_view remaining = after.substr(1);
    while (true) {
      auto slash = remaining.find('/');
      std::string segment = percent_encode(remaining.substr(0, slash), in_path_set);
      bool last = slash == std::string_view::npos;
      // A double dot drops the previous segment, or nothing at the root: "/a/../b" gives "/b" and
      // "/../a" gives "/a". In last place, a dot segment leaves an empty segment so that the path
      // still ends in a slash: "/a/b/.." gives "/a/".
      if (is_double_dot(segment)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_single_dot(segment)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(std::move(segment));
      }
      if (last) break;
      remaining = remaining.substr(slash + 1);
    }
    for (const auto& segment : segments) url.path_ += "/" + segment;
  }

  // Must come after the other fields are set, since text_ is built from them and is the one field
  // equality looks at.
  url.text_ = serialize(url.scheme_, url.username_, url.password_, url.host_, url.port_, url.path_,
                        url.query_, url.fragment_);
  return url;
}

std::string NatsUrl::redacted_text() const {
  if (!password_) return text_;
  return serialize(scheme_, username_, std::string("<redacted>"), host_, port_, path_, query_,
                   fragment_);
}

std::string NatsUrl::debug() const {
  auto quoted = [](const std::string& s) { return debug_quoted(s); };
  return fmt::format(
      "Url {{ scheme: {}, username: {}, password: {}, host: Some({}), port: {}, path: {}, query: "
      "{}, fragment: {} }}",
      debug_quoted(scheme_), debug_quoted(username_),
      password_ ? std::string("Some(\"<redacted>\")") : std::string("None"), debug_quoted(host_),
      debug_optional(port_, [](std::uint16_t p) { return std::to_string(p); }), debug_quoted(path_),
      debug_optional(query_, quoted), debug_optional(fragment_, quoted));
}

const NatsUrl& default_nats_url() {
  // The result is dereferenced unchecked, so a change to kDefaultNatsUrl that no longer parses
  // would make this undefined behaviour. Later calls return the same object.
  static const NatsUrl url = *parse_nats_url(kDefaultNatsUrl);
  return url;
}

std::string hide_url_password(std::string_view text) {
  const auto range = qmk_logger::url_password_range(text);
  if (!range) return std::string(text);
  return std::string(text.substr(0, range->first)) + "<redacted>" +
         std::string(text.substr(range->second));
}

}  // namespace tarnwick::config
