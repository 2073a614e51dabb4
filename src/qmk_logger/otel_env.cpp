/*
 * Turns OpenTelemetry environment variables into settings for the exporter, the batch processor
 * and the resource. Variables are read through the OtelEnvLookup passed in, and each function
 * starts from the defaults and overrides what is set. Unusable numbers and list entries are passed
 * over quietly, while a bad endpoint or compression makes exporter_settings return an error.
 */
#include "qmk_logger/otel_env.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "qmk_logger/utf8.h"

namespace tarnwick::qmk_logger {
namespace {

// Strips spaces and tabs only, so a line break stays in the value. The result is a view into the
// caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Returns 0 to 15, or -1 for any other character, which percent_decode takes as "not an escape".
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow the "%": in "a%4" the "%" is copied as it is, while "%2C"
    // becomes a comma.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step passes the "%". Decoded text is not scanned
        // again, so "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The signal-specific variable wins over the general one.
std::optional<std::string> either(const OtelEnvLookup& env, const std::string& specific,
                                  const std::string& general) {
  // A specific variable that is set but unusable still hides the general one, since only being
  // unset leads to the fallback.
  if (auto value = env(specific)) return value;
  return env(general);
}

std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view digits = trim(*text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole trimmed text must be one unsigned decimal number: " 250 " gives 250, while "250ms",
  // "-1", "+5", an empty text and values beyond 64 bits give nullopt, which leaves the caller's
  // default in place.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string executable_name() {
  // The error_code form reports a failed read, for example without /proc, through error instead of
  // throwing.
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && !path.filename().empty()) return path.filename().string();
  return "";
}

}  // namespace

OtelEnvLookup otel_process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The value is copied into a string at once, because getenv's pointer may become invalid when
    // the environment changes.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

bool protocol_supported(const OtelEnvLookup& env) {
  const auto protocol = env("OTEL_EXPORTER_OTLP_PROTOCOL");
  if (!protocol || !is_utf8(*protocol)) return true;
  return *protocol == "http";
}

KeyValues parse_key_values(std::string_view text) {
  KeyValues out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // Without a comma the count is npos, so substr takes the whole rest and the next line empties
    // text to end the loop.
    const std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Splits at the first "=", so "a=b=c" gives key "a" and value "b=c". Splitting comes before
    // decoding, which lets a value carry a comma as "%2C".
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = percent_decode(trim(entry.substr(0, equals)));
    if (key.empty()) continue;
    // Duplicate keys are all kept in order; callers that need unique keys must remove them.
    out.emplace_back(key, percent_decode(trim(entry.substr(equals + 1))));
  }
  return out;
}

std::expected<ExporterSettings, std::string> exporter_settings(const OtelEnvLookup& env) {
  ExporterSettings settings;
  if (auto endpoint = env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) {
    // Taken exactly as given, with no path added.
    settings.endpoint = *endpoint;
  } else if (auto base = env("OTEL_EXPORTER_OTLP_ENDPOINT")) {
    std::string url = *base;
    // Adds a slash only when needed, so bases ending in "/otlp" and "/otlp/" both lead to
    // "/otlp/v1/traces".
    if (url.empty() || url.back() != '/') url.push_back('/');
    settings.endpoint = url + "v1/traces";
  }
  if (!settings.endpoint.starts_with("http://") && !settings.endpoint.starts_with("https://")) {
    // The URL itself stays out of the text: it may carry credentials.
    return std::unexpected("invalid endpoint: expected an http:// or https:// URL");
  }

  // The general headers first; a signal-specific header of the same name replaces one.
  if (auto general = env("OTEL_EXPORTER_OTLP_HEADERS")) {
    settings.headers = parse_key_values(*general);
  }
  if (auto specific = env("OTEL_EXPORTER_OTLP_TRACES_HEADERS")) {
    for (auto& [key, value] : parse_key_values(*specific)) {
      // Removes earlier headers of this name, also from this same list, so the last one wins.
      // Names are compared with case, so "Key" does not replace "key". It must run before key is
      // moved from.
      std::erase_if(settings.headers, [&](const auto& header) { return header.first == key; });
      settings.headers.emplace_back(std::move(key), std::move(value));
    }
  }
  // A header that would break the request line structure is dropped.
  std::erase_if(settings.headers, [](const auto& header) {
    // Percent-decoding can produce these characters, for example "%0D%0A", so the check has to
    // come after parsing.
    const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return std::ranges::any_of(header.first, bad) || std::ranges::any_of(header.second, bad) ||
           header.first.find(':') != std::string::npos;
  });

  if (auto timeout =
          number(either(env, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"))) {
    // The cap of 24 hours is applied while the value is still unsigned, before it becomes a signed
    // millisecond count.
    settings.timeout = std::chrono::milliseconds(std::min<std::uint64_t>(*timeout, 86'400'000));
  }

  if (auto compression =
          either(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    const std::string_view value = trim(*compression);
    if (value == "gzip") {
      // Only the wish is recorded here; whether the build has gzip is decided in
      // HttpExporter::create.
      settings.gzip = true;
    } else if (value != "none" && !value.empty()) {
      return std::unexpected("unsupported compression \"" + std::string(value) +
                             "\": expected gzip or none");
    }
  }
  return settings;
}

BatchSettings batch_settings(const OtelEnvLookup& env) {
  BatchSettings settings;
  if (auto delay = number(env("OTEL_BSP_SCHEDULE_DELAY"))) {
    settings.schedule_delay =
        std::chrono::milliseconds(std::min<std::uint64_t>(*delay, 86'400'000));
  }
  if (auto timeout = number(env("OTEL_BSP_EXPORT_TIMEOUT"))) {
    settings.export_timeout =
        std::chrono::milliseconds(std::min<std::uint64_t>(*timeout, 86'400'000));
  }
  // Zero counts as a bad value and keeps the default; larger values are capped at 16777216.
  if (auto size = number(env("OTEL_BSP_MAX_QUEUE_SIZE")); size && *size > 0) {
    settings.max_queue_size = static_cast<std::size_t>(std::min<std::uint64_t>(*size, 1u << 24));
  }
  if (auto size = number(env("OTEL_BSP_MAX_EXPORT_BATCH_SIZE")); size && *size > 0) {
    settings.max_export_batch_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(*size, 1u << 24));
  }
  // A batch can't be larger than the queue. This must follow both reads, as either may have
  // changed: a queue size of 100 alone lowers the default batch of 512 to 100.
  settings.max_export_batch_size =
      std::min(settings.max_export_batch_size, settings.max_queue_size);
  return settings;
}

KeyValues resource_attributes(const OtelEnvLookup& env) {
  KeyValues attributes;
  if (auto listed = env("OTEL_RESOURCE_ATTRIBUTES")) attributes = parse_key_values(*listed);
  std::string service;
  if (auto name = env("OTEL_SERVICE_NAME"); name && !name->empty()) {
    service = *name;
  } else {
    auto listed = std::ranges::find_if(
        attributes, [](const auto& attribute) { return attribute.first == "service.name"; });
    // The name is copied into service before the erase below, which would invalidate the iterator.
    // Of several listed names the first is used.
    service = listed != attributes.end() ? listed->second : "unknown_service:" + executable_name();
  }
  // Clearing all listed names before the insert leaves exactly one service.name, at the front.
  std::erase_if(attributes,
                [](const auto& attribute) { return attribute.first == "service.name"; });
  attributes.insert(attributes.begin(), {"service.name", service});
  return attributes;
}

}  // namespace tarnwick::qmk_logger
