#include "nats_client/trace_context_headers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

namespace tarnwick::nats_client {
namespace {

using qmk_logger::TraceContext;

constexpr std::string_view kHexDigits = "0123456789abcdef";
// The W3C limit on list members.
constexpr std::size_t kMaxTracestateMembers = 32;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed
}

// Reads exactly out.size() bytes from 2 * out.size() lower-case hex digits.
template <std::size_t N>
bool read_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

template <std::size_t N>
void append_hex(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  for (const std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
}

bool is_lcalpha(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_char(char c) {
  return is_lcalpha(c) || is_digit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// simple-key = lcalpha 0*255(key char); multi-tenant-key = (lcalpha / DIGIT) 0*240(key char)
// "@" lcalpha 0*13(key char).
bool valid_key(std::string_view key) {
  const std::size_t at = key.find('@');
  const auto rest_ok = [](std::string_view text) {
    return std::all_of(text.begin() + 1, text.end(), is_key_char);
  };
  if (at == std::string_view::npos) {
    return !key.empty() && key.size() <= 256 && is_lcalpha(key.front()) && rest_ok(key);
  }
  const std::string_view tenant = key.substr(0, at);
  const std::string_view system = key.substr(at + 1);
  return !tenant.empty() && tenant.size() <= 241 &&
         (is_lcalpha(tenant.front()) || is_digit(tenant.front())) && rest_ok(tenant) &&
         !system.empty() && system.size() <= 14 && is_lcalpha(system.front()) && rest_ok(system);
}

// value = 0*255(chr) nblk-chr, where chr is a space or nblk-chr: printable ASCII except "," and
// "=".
bool valid_value(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

std::string_view trim_ows(std::string_view text) {
  const auto ows = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && ows(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<TraceContext> parse_traceparent(std::string_view value) {
  // version "-" trace-id "-" parent-id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2 characters.
  constexpr std::size_t kLength = 55;
  if (value.size() < kLength) return std::nullopt;
  std::array<std::uint8_t, 1> version{};
  if (!read_hex(value.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Version 00 is exactly this long; a later version may only add fields behind a hyphen.
  if (version[0] == 0 ? value.size() != kLength : value.size() > kLength && value[kLength] != '-') {
    return std::nullopt;
  }
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  TraceContext context;
  std::array<std::uint8_t, 1> flags{};
  if (!read_hex(value.substr(3, 32), context.trace_id) ||
      !read_hex(value.substr(36, 16), context.span_id) || !read_hex(value.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (all_zero(context.trace_id) || all_zero(context.span_id)) return std::nullopt;
  context.trace_flags = flags[0] & 0x01;
  return context;
}

std::optional<std::string> parse_tracestate(std::string_view value) {
  std::string out;
  std::unordered_set<std::string_view> keys;
  std::size_t members = 0;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view member = trim_ows(value.substr(0, comma));
    if (!member.empty()) {
      const std::size_t equals = member.find('=');
      if (equals == std::string_view::npos) return std::nullopt;
      const std::string_view key = member.substr(0, equals);
      if (!valid_key(key) || !valid_value(member.substr(equals + 1))) return std::nullopt;
      if (!keys.insert(key).second || ++members > kMaxTracestateMembers) return std::nullopt;
      if (!out.empty()) out.push_back(',');
      out.append(member);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::string format_traceparent(const TraceContext& context) {
  std::string out = "00-";
  out.reserve(55);
  append_hex(out, context.trace_id);
  out.push_back('-');
  append_hex(out, context.span_id);
  out.push_back('-');
  append_hex(out, std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(context.trace_flags & 1)});
  return out;
}

bool has_traceparent(const Headers& headers) {
  return std::any_of(headers.begin(), headers.end(),
                     [](const auto& header) { return header.first == kTraceparentHeader; });
}

std::optional<TraceContext> read_trace_context(const Headers& headers) {
  const auto traceparent = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
    return header.first == kTraceparentHeader;
  });
  if (traceparent == headers.end()) return std::nullopt;
  auto context = parse_traceparent(traceparent->second);
  if (!context) return std::nullopt;
  std::string combined;
  bool any = false;
  for (const auto& [name, value] : headers) {
    if (name != kTracestateHeader) continue;
    if (any) combined.push_back(',');
    combined.append(value);
    any = true;
  }
  if (any) context->trace_state = parse_tracestate(combined).value_or(std::string());
  return context;
}

Headers trace_context_headers(const TraceContext& context) {
  Headers headers;
  if (all_zero(context.trace_id) || all_zero(context.span_id)) return headers;
  headers.emplace_back(std::string(kTraceparentHeader), format_traceparent(context));
  // An empty state is left out rather than sent as an empty header: the client library reads an
  // empty header value as the start of the next line, which swallows the traceparent. A receiver
  // takes a missing "tracestate" as the empty list.
  if (!context.trace_state.empty()) {
    headers.emplace_back(std::string(kTracestateHeader), context.trace_state);
  }
  return headers;
}

}  // namespace tarnwick::nats_client
