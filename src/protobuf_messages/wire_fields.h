#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "protobuf_messages/wire_read.h"
#include "qmk_logger/utf8.h"

// The fields of a job request and of the messages inside it, read in one place for every decode
// that fills them, whether into the generated messages or into the compact form (through a sink).
// The plain_ readers return false as soon as the bytes leave the plain form (see PlainCursor); the
// checked_ readers take bytes that check_wire passed and skip unknown fields.
// Every walker and every callback is forced inline: the readers then stay in registers for a
// whole message, where out-of-line copies would pass them through memory on every field.
namespace tarnwick::protobuf_messages::detail {

// Walks a message in the plain form: read(field, cursor) takes the field's value from the
// cursor; false where a key leaves the form or read returns false (a field not declared, or a
// value that leaves the form).
template <class Read>
[[gnu::always_inline]] inline bool plain_fields(PlainCursor in, Read&& read) {
  while (!in.at_end()) {
    std::uint32_t field;
    if (!in.key(field) || !read(field, in)) return false;
  }
  return true;
}

// The same for a message whose declared fields are all length-delimited: read(field, body).
template <class Read>
[[gnu::always_inline]] inline bool plain_delimited_fields(PlainCursor in, Read&& read) {
  return plain_fields(in, [&read] [[gnu::always_inline]] (std::uint32_t field, auto& fields) {
    std::string_view body;
    return fields.delimited(body) && read(field, body);
  });
}

// Walks a message that check_wire passed: read(field, reader) takes the field's value and returns
// true, or returns false and the field is skipped.
template <class Read>
[[gnu::always_inline]] inline void checked_fields(CheckedReader in, Read&& read) {
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (!read(field, in)) in.skip(field);
  }
}

// True when no byte has its high bit set.
inline bool all_ascii(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t size = bytes.size();
  std::uint64_t seen = 0;
  for (; size >= 8; p += 8, size -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    seen |= word;
  }
  for (; size > 0; ++p, --size) seen |= static_cast<unsigned char>(*p);
  return (seen & 0x8080808080808080ULL) == 0;
}

// A map entry is its key under 1 and its value under 2, either missing (the empty default) or
// repeated (the last occurrence wins); on_entry(key, value) once the whole entry is read.
template <class OnEntry>
[[gnu::always_inline]] inline bool plain_text_entry(std::string_view bytes, OnEntry&& on_entry) {
  // An entry of short ASCII texts has no byte with the high bit, lengths and keys included: one
  // check then covers both texts.
  const bool ascii = all_ascii(bytes);
  std::string_view key;
  std::string_view value;
  const bool ok =
      plain_fields(PlainCursor(bytes), [&] [[gnu::always_inline]] (std::uint32_t field, auto& in) {
        if (field == wire_key(1, 2))
          return in.delimited(key) && (ascii || qmk_logger::is_utf8(key));
        if (field == wire_key(2, 2))
          return in.delimited(value) && (ascii || qmk_logger::is_utf8(value));
        return false;
      });
  if (ok) on_entry(key, value);
  return ok;
}

template <class OnEntry>
[[gnu::always_inline]] inline bool plain_channel_entry(std::string_view bytes, OnEntry&& on_entry) {
  std::int32_t number = 0;
  std::string_view text;
  const bool ok =
      plain_fields(PlainCursor(bytes), [&] [[gnu::always_inline]] (std::uint32_t field, auto& in) {
        if (field == wire_key(1, 0)) {
          std::uint64_t value;
          if (!in.varint(value)) return false;
          number = static_cast<std::int32_t>(value);
          return true;
        }
        if (field == wire_key(2, 2)) return in.text(text);
        return false;
      });
  if (ok) on_entry(number, text);
  return ok;
}

// TriggerIntervalSec: set(seconds) for every occurrence of its field.
template <class Set>
[[gnu::always_inline]] inline bool plain_interval(std::string_view bytes, Set&& set) {
  return plain_fields(PlainCursor(bytes),
                      [&set] [[gnu::always_inline]] (std::uint32_t field, auto& in) {
                        std::uint64_t seconds;
                        if (field != wire_key(1, 0) || !in.varint(seconds)) return false;
                        set(seconds);
                        return true;
                      });
}

// TriggerAt: add(offset) for every offset, whether written one by one or packed.
template <class Add>
[[gnu::always_inline]] inline bool plain_at(std::string_view bytes, Add&& add) {
  return plain_fields(PlainCursor(bytes),
                      [&add] [[gnu::always_inline]] (std::uint32_t field, auto& in) {
                        std::uint64_t offset;
                        if (field == wire_key(1, 0)) {
                          if (!in.varint(offset)) return false;
                          add(static_cast<std::uint32_t>(offset));
                          return true;
                        }
                        if (field != wire_key(1, 2)) return false;
                        std::string_view packed;
                        if (!in.delimited(packed)) return false;
                        PlainCursor values(packed);
                        while (!values.at_end()) {
                          if (!values.varint(offset)) return false;
                          add(static_cast<std::uint32_t>(offset));
                        }
                        return true;
                      });
}

template <class OnEntry>
[[gnu::always_inline]] inline void checked_text_entry(std::string_view bytes, OnEntry&& on_entry) {
  std::string_view key;
  std::string_view value;
  checked_fields(CheckedReader(bytes), [&] [[gnu::always_inline]] (std::uint32_t field, auto& in) {
    if (field == wire_key(1, 2)) {
      key = in.delimited();
    } else if (field == wire_key(2, 2)) {
      value = in.delimited();
    } else {
      return false;
    }
    return true;
  });
  on_entry(key, value);
}

template <class OnEntry>
[[gnu::always_inline]] inline void checked_channel_entry(std::string_view bytes,
                                                         OnEntry&& on_entry) {
  std::int32_t number = 0;
  std::string_view text;
  checked_fields(CheckedReader(bytes), [&] [[gnu::always_inline]] (std::uint32_t field, auto& in) {
    if (field == wire_key(1, 0)) {
      number = static_cast<std::int32_t>(in.varint());
    } else if (field == wire_key(2, 2)) {
      text = in.delimited();
    } else {
      return false;
    }
    return true;
  });
  on_entry(number, text);
}

template <class Set>
[[gnu::always_inline]] inline void checked_interval(std::string_view bytes, Set&& set) {
  checked_fields(CheckedReader(bytes),
                 [&set] [[gnu::always_inline]] (std::uint32_t field, auto& in) {
                   if (field != wire_key(1, 0)) return false;
                   set(in.varint());
                   return true;
                 });
}

template <class Add>
[[gnu::always_inline]] inline void checked_at(std::string_view bytes, Add&& add) {
  checked_fields(CheckedReader(bytes),
                 [&add] [[gnu::always_inline]] (std::uint32_t field, auto& in) {
                   if (field == wire_key(1, 0)) {
                     add(static_cast<std::uint32_t>(in.varint()));
                   } else if (field == wire_key(1, 2)) {
                     CheckedReader packed(in.delimited());
                     while (!packed.at_end()) add(static_cast<std::uint32_t>(packed.varint()));
                   } else {
                     return false;
                   }
                   return true;
                 });
}

// The three text maps of a SensorDataMessage, under fields 1, 2 and 4.
enum class TextMap : std::uint8_t { Settings, Persistent, Passwords };

// The text map under a field number, if that field is one.
constexpr bool text_map_of(std::uint32_t field, TextMap& which) {
  switch (field) {
    case wire_key(1, 2):
      which = TextMap::Settings;
      return true;
    case wire_key(2, 2):
      which = TextMap::Persistent;
      return true;
    case wire_key(4, 2):
      which = TextMap::Passwords;
      return true;
    default:
      return false;
  }
}

// One occurrence of a SensorDataMessage in the plain form, into a sink with
// text(TextMap, key, value), channel(number, text) and name(text); false as soon as the bytes
// leave that form (the sink then holds a part).
template <class Sink>
[[gnu::always_inline]] inline bool plain_sensor_data_fields(std::string_view bytes, Sink& sink) {
  return plain_delimited_fields(
      PlainCursor(bytes),
      [&sink] [[gnu::always_inline]] (std::uint32_t field, std::string_view body) {
        if (TextMap which; text_map_of(field, which)) {
          return plain_text_entry(body, [&sink, which] [[gnu::always_inline]] (
                                            std::string_view key, std::string_view value) {
            sink.text(which, key, value);
          });
        }
        if (field == wire_key(3, 2)) {
          return plain_channel_entry(
              body, [&sink] [[gnu::always_inline]] (std::int32_t number, std::string_view text) {
                sink.channel(number, text);
              });
        }
        if (field != wire_key(5, 2) || !qmk_logger::is_utf8(body)) return false;
        sink.name(body);
        return true;
      });
}

// The same for bytes that check_wire passed; unknown fields are skipped.
template <class Sink>
[[gnu::always_inline]] inline void checked_sensor_data_fields(CheckedReader in, Sink& sink) {
  checked_fields(in, [&sink] [[gnu::always_inline]] (std::uint32_t field, auto& fields) {
    if (TextMap which; text_map_of(field, which)) {
      checked_text_entry(fields.delimited(), [&sink, which] [[gnu::always_inline]] (
                                                 std::string_view key, std::string_view value) {
        sink.text(which, key, value);
      });
    } else if (field == wire_key(3, 2)) {
      checked_channel_entry(fields.delimited(), [&sink] [[gnu::always_inline]] (
                                                    std::int32_t number, std::string_view text) {
        sink.channel(number, text);
      });
    } else if (field == wire_key(5, 2)) {
      sink.name(fields.delimited());
    } else {
      return false;
    }
    return true;
  });
}

// One CreateJobRequestV5 in the plain form, into a sink with data() (a sensor-data sink, see
// above), interval() and at() (where the values of that trigger go: set(seconds), add(offset);
// choosing the trigger follows the oneof's rule, the member already set merges and another one is
// replaced by a fresh member) and singleshot(); false as soon as the bytes leave that form.
template <class Sink>
[[gnu::always_inline]] inline bool plain_request_fields(PlainCursor in, Sink& sink) {
  return plain_delimited_fields(
      in, [&sink] [[gnu::always_inline]] (std::uint32_t field, std::string_view body) {
        switch (field) {
          case wire_key(1, 2): {
            auto data = sink.data();
            return plain_sensor_data_fields(body, data);
          }
          case wire_key(10, 2):
            return plain_interval(body, sink.interval());
          case wire_key(11, 2):
            // The member has no fields, so any content would be unknown ones.
            sink.singleshot();
            return body.empty();
          case wire_key(12, 2):
            return plain_at(body, sink.at());
          default:
            return false;
        }
      });
}

// The same for bytes that check_wire passed; unknown fields are skipped.
template <class Sink>
[[gnu::always_inline]] inline void checked_request_fields(CheckedReader in, Sink& sink) {
  checked_fields(in, [&sink] [[gnu::always_inline]] (std::uint32_t field, auto& fields) {
    switch (field) {
      case wire_key(1, 2): {
        auto data = sink.data();
        checked_sensor_data_fields(CheckedReader(fields.delimited()), data);
        return true;
      }
      case wire_key(10, 2):
        checked_interval(fields.delimited(), sink.interval());
        return true;
      case wire_key(11, 2):
        // Whatever the member holds is unknown and dropped.
        sink.singleshot();
        fields.delimited();
        return true;
      case wire_key(12, 2):
        checked_at(fields.delimited(), sink.at());
        return true;
      default:
        return false;
    }
  });
}

}  // namespace tarnwick::protobuf_messages::detail
