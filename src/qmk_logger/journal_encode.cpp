/*
 * Turns an event and its enclosing spans into the bytes of one journal entry by appending to a
 * single string. The channel's own fields go straight to append_journal_field under fixed names,
 * while span and event fields pass through append_field, which settles their names first. A name
 * is cleaned by journal_field_name before journal_event_field_name checks it for a clash, so the
 * check sees the final spelling. No state is kept between calls.
 */
#include "qmk_logger/journal_encode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "qmk_logger/field.h"
#include "qmk_logger/span.h"

namespace tarnwick::qmk_logger {
namespace {

// The journal ignores fields with longer names.
constexpr std::size_t kMaxNameLength = 64;

// What the channel writes into every entry itself. An event field under one of these names
// would add a second value that tools read in place of (or beside) the channel's own.
constexpr std::array<std::string_view, 10> kChannelFieldNames = {
    "MESSAGE",           "PRIORITY",  "TARGET",      "CODE_FILE",      "CODE_LINE",
    "SYSLOG_IDENTIFIER", "SPAN_NAME", "SPAN_TARGET", "SPAN_CODE_FILE", "SPAN_CODE_LINE"};

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The prefix is joined before the name is cleaned, so it follows the same rules: prefix "app" and
// field "tick" give APP_TICK. An absent or empty prefix adds no underscore.
void append_field(std::string& entry, const JournalFormat& format, const Field& field) {
  const bool prefixed = format.field_prefix && !format.field_prefix->empty();
  const std::string name =
      prefixed ? *format.field_prefix + "_" + field.name : std::string(field.name);
  append_journal_field(entry, journal_event_field_name(name), literal_text(field.value));
  // An error's causes travel beside it, as the log line shows them.
  if (const auto* error = std::get_if<ErrorValue>(&field.value); error && !error->causes.empty()) {
    std::string causes = "[";
    for (std::size_t i = 0; i < error->causes.size(); ++i) {
      if (i > 0) causes += ", ";
      causes += error->causes[i];
    }
    causes += "]";
    // The suffix joins the raw name and is cleaned with it, so "err" gives ERR_SOURCES.
    append_journal_field(entry, journal_event_field_name(name + "_SOURCES"), causes);
  }
}

}  // namespace

int journal_priority(Level level) {
  switch (level) {
    case Level::Error:
      return 3;
    case Level::Warn:
      return 4;
    case Level::Info:
      return 5;
    case Level::Debug:
      return 6;
    // Off shares Trace's result to keep the switch complete; admits() lets no event pass at Off.
    case Level::Trace:
    case Level::Off:
      break;
  }
  return 7;
}

std::string journal_field_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (const char c : name) {
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (is_upper(c) || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      out += '_';
    }
  }
  // The cut comes after the insertion, so a 64-character name starting with a digit loses its last
  // character instead of growing to 65.
  if (out.empty() || !is_upper(out.front())) out.insert(out.begin(), 'X');
  if (out.size() > kMaxNameLength) out.resize(kMaxNameLength);
  return out;
}

std::string journal_event_field_name(std::string_view name) {
  std::string out = journal_field_name(name);
  if (std::find(kChannelFieldNames.begin(), kChannelFieldNames.end(), out) !=
      kChannelFieldNames.end()) {
    // The longest reserved name has 17 characters, so two more stay well under the limit and no
    // second cut is needed.
    out.insert(0, "X_");
  }
  return out;
}

void append_journal_field(std::string& entry, std::string_view name, std::string_view value) {
  entry += name;
  if (value.find('\n') == std::string_view::npos) {
    entry += '=';
    entry += value;
  } else {
    entry += '\n';
    std::uint64_t size = value.size();
    // Shifting gives the same byte order on every host: a length of 300 is written as 2c 01 and
    // six zero bytes.
    for (int i = 0; i < 8; ++i) {
      entry += static_cast<char>(size & 0xff);
      size >>= 8;
    }
    entry += value;
  }
  entry += '\n';
}

std::string encode_journal_entry(const JournalFormat& format, const Event& event,
                                 SpanContext spans) {
  std::string entry;
  append_journal_field(entry, "MESSAGE", event.message);
  append_journal_field(entry, "PRIORITY", std::to_string(journal_priority(event.level)));
  append_journal_field(entry, "TARGET", event.target);
  append_journal_field(entry, "CODE_FILE", event.location.file_name());
  append_journal_field(entry, "CODE_LINE", std::to_string(event.location.line()));
  append_journal_field(entry, "SYSLOG_IDENTIFIER", format.identifier);
  // Nested spans repeat the same names, which the journal keeps as several values of one field.
  for (const SpanRecord* span : spans) {
    append_journal_field(entry, "SPAN_NAME", span->name);
    append_journal_field(entry, "SPAN_TARGET", span->target);
    append_journal_field(entry, "SPAN_CODE_FILE", span->location.file_name());
    append_journal_field(entry, "SPAN_CODE_LINE", std::to_string(span->location.line()));
    for (const Field& field : span->fields) append_field(entry, format, field);
  }
  for (const Field& field : event.fields) append_field(entry, format, field);
  return entry;
}

}  // namespace tarnwick::qmk_logger
