#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qmk_logger/channel.h"
#include "qmk_logger/event.h"
#include "qmk_logger/level.h"

namespace tarnwick::qmk_logger {

// What every journal entry of this process carries besides the event itself.
struct JournalFormat {
  // Put with "_" in front of the names of event and span fields; empty or absent means none.
  std::optional<std::string> field_prefix;
  // SYSLOG_IDENTIFIER: the file name of the running executable.
  std::string identifier;
};

// The syslog priority of a level: error 3, warn 4, info 5, debug 6, trace 7.
int journal_priority(Level level);

// A field name the journal accepts: upper case letters, digits and "_", at most 64 characters,
// beginning with a letter. Lower case letters are raised, any other character becomes "_", and a
// name that would begin with a digit or "_" (or be empty) gets an "X" in front, so that no name
// is lost and none poses as one of the journal's own trusted "_" fields.
std::string journal_field_name(std::string_view name);

// The journal name of an event or span field: journal_field_name, and "X_" in front of a name
// the channel writes itself (MESSAGE, PRIORITY, TARGET, CODE_FILE, CODE_LINE, SYSLOG_IDENTIFIER,
// SPAN_NAME, SPAN_TARGET, SPAN_CODE_FILE, SPAN_CODE_LINE), so a field "message" arrives as
// X_MESSAGE beside the one MESSAGE. The journal's trusted "_" fields are already out of reach:
// no name from journal_field_name begins with "_".
std::string journal_event_field_name(std::string_view name);

// Appends one field in the native protocol: "NAME=value\n", or, when the value holds a line
// break, "NAME\n", the value's length as 64-bit little endian, the value and "\n".
void append_journal_field(std::string& entry, std::string_view name, std::string_view value);

// The whole entry of one event: MESSAGE, PRIORITY, TARGET, CODE_FILE, CODE_LINE,
// SYSLOG_IDENTIFIER, then for each enclosing span (outermost first) SPAN_NAME, SPAN_TARGET,
// SPAN_CODE_FILE, SPAN_CODE_LINE and its fields, then the event's fields.
std::string encode_journal_entry(const JournalFormat& format, const Event& event,
                                 SpanContext spans);

}  // namespace tarnwick::qmk_logger
