#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarnwick::qmk_logger {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

struct Attribute {
  std::string key;
  // A default-made attribute holds an empty string, because the first alternative is the default.
  std::variant<std::string, bool, std::int64_t, double> value;
};

struct SpanEventData {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  std::vector<Attribute> attributes;
};

// One finished span, ready for export.
struct SpanData {
  TraceId trace_id{};
  SpanId span_id{};
  std::optional<SpanId> parent_span_id;
  // The W3C list form the span inherited from its parent, local or remote; possibly empty.
  std::string trace_state;
  std::string name;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::vector<SpanEventData> events;
};

}  // namespace tarnwick::qmk_logger
