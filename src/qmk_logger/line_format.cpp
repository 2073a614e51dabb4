/*
 * Renders an event as one text line, with optional terminal colours. format_line adds the pieces
 * in order through a Writer, which appends straight to the string and holds nothing back, so text
 * appended to that string directly still lands in the right place. Spans and events share
 * write_field, and format_message_and_fields reuses the last part of the line without colours.
 */
#include "qmk_logger/line_format.h"

#include <fmt/format.h>

#include "qmk_logger/timestamp.h"

namespace tarnwick::qmk_logger {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
    case Level::Off:
      break;
  }
  return "";
}

// Holds a reference, so the string must outlive the writer. Each coloured piece ends with its own
// reset, so its style does not run on into the next piece.
class Writer {
 public:
  Writer(std::string& out, bool colours) : out_(out), colours_(colours) {}

  void styled(std::string_view style, std::string_view text) {
    if (colours_) {
      out_ += style;
      out_ += text;
      out_ += kReset;
    } else {
      out_ += text;
    }
  }

  void plain(std::string_view text) { out_ += text; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool colours_;
};

void write_field(Writer& w, const Field& field) {
  w.styled(kItalic, field.name);
  w.styled(kDim, "=");
  append_value(w.out(), field.value);
  if (const auto* error = std::get_if<ErrorValue>(&field.value); error && !error->causes.empty()) {
    // An error with causes yields a second pair after its value, such as err.sources=[timeout,
    // closed].
    w.plain(" ");
    w.styled(kItalic, field.name + ".sources");
    w.styled(kDim, "=");
    w.plain("[");
    for (std::size_t i = 0; i < error->causes.size(); ++i) {
      if (i > 0) w.plain(", ");
      w.plain(error->causes[i]);
    }
    w.plain("]");
  }
}

void write_message_and_fields(Writer& w, std::string_view message, std::span<const Field> fields) {
  w.plain(message);
  // An empty message needs no space before the first field: with a=1 it gives "a=1", while the
  // message "done" gives "done a=1".
  bool first = message.empty();
  for (const Field& field : fields) {
    if (!first) w.plain(" ");
    first = false;
    write_field(w, field);
  }
}

// A span on_tick with tick=3 around a span inner without fields comes out as
// "on_tick{tick=3}:inner: ". Without spans even the closing space is left out.
void write_spans(Writer& w, SpanContext spans) {
  if (spans.empty()) return;
  for (const SpanRecord* span : spans) {
    if (span->fields.empty()) {
      w.styled(kBold, span->name);
    } else {
      w.styled(kBold, span->name + "{");
      for (std::size_t i = 0; i < span->fields.size(); ++i) {
        if (i > 0) w.plain(" ");
        write_field(w, span->fields[i]);
      }
      w.styled(kBold, "}");
    }
    w.styled(kDim, ":");
  }
  w.plain(" ");
}

}  // namespace

std::string format_line(const LineStyle& style, const Event& event, SpanContext spans) {
  std::string out;
  out.reserve(128);
  Writer w(out, style.colours);
  if (style.with_time) {
    w.styled(kDim, format_timestamp(event.time));
    w.plain(" ");
  }
  w.styled(level_colour(event.level), level_column(event.level));
  w.plain(" ");
  if (style.with_thread_id) {
    // The number is padded to at least two digits: thread 7 shows as ThreadId(07), thread 123 in
    // full.
    fmt::format_to(std::back_inserter(out), "ThreadId({:02}) ", event.thread_number);
  }
  write_spans(w, spans);
  w.styled(kDim, std::string(event.target) + ":");
  w.plain(" ");
  write_message_and_fields(w, event.message, event.fields);
  out += '\n';
  return out;
}

std::string format_message_and_fields(std::string_view message, std::span<const Field> fields) {
  std::string out;
  Writer w(out, false);
  write_message_and_fields(w, message, fields);
  return out;
}

}  // namespace tarnwick::qmk_logger
