#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "protobuf_messages/utf8.h"
#include "protobuf_messages/wire_read.h"

// The small messages inside a job request (a map entry, the interval, the times of day), read in
// one place for every decode that fills them, whether into the generated messages or into the
// compact form. The plain_ readers return false as soon as the bytes leave the plain form (see
// PlainCursor); the checked_ readers take bytes that check_wire passed and skip unknown fields.
// A map entry is its key under 1 and its value under 2, either missing (the empty default) or
// repeated (the last occurrence wins).
namespace protobuf_messages::detail {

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

// on_entry(key, value) once the whole entry is read.
template <class OnEntry>
bool plain_text_entry(std::string_view bytes, OnEntry&& on_entry) {
  // An entry of short ASCII texts has no byte with the high bit, lengths and keys included: one
  // check then covers both texts.
  const bool ascii = all_ascii(bytes);
  PlainCursor in(bytes);
  std::string_view key;
  std::string_view value;
  while (!in.at_end()) {
    std::uint32_t field;
    if (!in.key(field)) return false;
    if (field == wire_key(1, 2)) {
      if (!in.delimited(key) || (!ascii && !is_valid_utf8(key))) return false;
    } else if (field == wire_key(2, 2)) {
      if (!in.delimited(value) || (!ascii && !is_valid_utf8(value))) return false;
    } else {
      return false;
    }
  }
  on_entry(key, value);
  return true;
}

template <class OnEntry>
bool plain_channel_entry(std::string_view bytes, OnEntry&& on_entry) {
  PlainCursor in(bytes);
  std::int32_t number = 0;
  std::string_view text;
  while (!in.at_end()) {
    std::uint32_t field;
    if (!in.key(field)) return false;
    if (field == wire_key(1, 0)) {
      std::uint64_t value;
      if (!in.varint(value)) return false;
      number = static_cast<std::int32_t>(value);
    } else if (field == wire_key(2, 2)) {
      if (!in.text(text)) return false;
    } else {
      return false;
    }
  }
  on_entry(number, text);
  return true;
}

// TriggerIntervalSec: set(seconds) for every occurrence of its field.
template <class Set>
bool plain_interval(std::string_view bytes, Set&& set) {
  PlainCursor in(bytes);
  while (!in.at_end()) {
    std::uint32_t field;
    std::uint64_t seconds;
    if (!in.key(field) || field != wire_key(1, 0) || !in.varint(seconds)) return false;
    set(seconds);
  }
  return true;
}

// TriggerAt: add(offset) for every offset, whether written one by one or packed.
template <class Add>
bool plain_at(std::string_view bytes, Add&& add) {
  PlainCursor in(bytes);
  while (!in.at_end()) {
    std::uint32_t field;
    if (!in.key(field)) return false;
    std::uint64_t offset;
    if (field == wire_key(1, 0)) {
      if (!in.varint(offset)) return false;
      add(static_cast<std::uint32_t>(offset));
    } else if (field == wire_key(1, 2)) {
      std::string_view packed;
      if (!in.delimited(packed)) return false;
      PlainCursor values(packed);
      while (!values.at_end()) {
        if (!values.varint(offset)) return false;
        add(static_cast<std::uint32_t>(offset));
      }
    } else {
      return false;
    }
  }
  return true;
}

template <class OnEntry>
void checked_text_entry(std::string_view bytes, OnEntry&& on_entry) {
  CheckedReader in(bytes);
  std::string_view key;
  std::string_view value;
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (field == wire_key(1, 2)) {
      key = in.delimited();
    } else if (field == wire_key(2, 2)) {
      value = in.delimited();
    } else {
      in.skip(field);
    }
  }
  on_entry(key, value);
}

template <class OnEntry>
void checked_channel_entry(std::string_view bytes, OnEntry&& on_entry) {
  CheckedReader in(bytes);
  std::int32_t number = 0;
  std::string_view text;
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (field == wire_key(1, 0)) {
      number = static_cast<std::int32_t>(in.varint());
    } else if (field == wire_key(2, 2)) {
      text = in.delimited();
    } else {
      in.skip(field);
    }
  }
  on_entry(number, text);
}

template <class Set>
void checked_interval(std::string_view bytes, Set&& set) {
  CheckedReader in(bytes);
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (field == wire_key(1, 0)) {
      set(in.varint());
    } else {
      in.skip(field);
    }
  }
}

template <class Add>
void checked_at(std::string_view bytes, Add&& add) {
  CheckedReader in(bytes);
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    if (field == wire_key(1, 0)) {
      add(static_cast<std::uint32_t>(in.varint()));
    } else if (field == wire_key(1, 2)) {
      CheckedReader packed(in.delimited());
      while (!packed.at_end()) add(static_cast<std::uint32_t>(packed.varint()));
    } else {
      in.skip(field);
    }
  }
}

// The three text maps of a SensorDataMessage, under fields 1, 2 and 4.
enum class TextMap : std::uint8_t { Settings, Persistent, Passwords };

// One occurrence of a SensorDataMessage in the plain form, into a sink with
// text(TextMap, key, value), channel(number, text) and name(text); false as soon as the bytes
// leave that form (the sink then holds a part).
template <class Sink>
bool plain_sensor_data_fields(std::string_view bytes, Sink& sink) {
  PlainCursor in(bytes);
  while (!in.at_end()) {
    std::uint32_t field;
    std::string_view body;
    if (!in.key(field) || !in.delimited(body)) return false;
    bool ok;
    switch (field) {
      case wire_key(1, 2):
        ok = plain_text_entry(body, [&sink](std::string_view key, std::string_view value) {
          sink.text(TextMap::Settings, key, value);
        });
        break;
      case wire_key(2, 2):
        ok = plain_text_entry(body, [&sink](std::string_view key, std::string_view value) {
          sink.text(TextMap::Persistent, key, value);
        });
        break;
      case wire_key(3, 2):
        ok = plain_channel_entry(body, [&sink](std::int32_t number, std::string_view text) {
          sink.channel(number, text);
        });
        break;
      case wire_key(4, 2):
        ok = plain_text_entry(body, [&sink](std::string_view key, std::string_view value) {
          sink.text(TextMap::Passwords, key, value);
        });
        break;
      case wire_key(5, 2):
        ok = is_valid_utf8(body);
        if (ok) sink.name(body);
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// The same for bytes that check_wire passed; unknown fields are skipped.
template <class Sink>
void checked_sensor_data_fields(CheckedReader in, Sink& sink) {
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    switch (field) {
      case wire_key(1, 2):
        checked_text_entry(in.delimited(), [&sink](std::string_view key, std::string_view value) {
          sink.text(TextMap::Settings, key, value);
        });
        break;
      case wire_key(2, 2):
        checked_text_entry(in.delimited(), [&sink](std::string_view key, std::string_view value) {
          sink.text(TextMap::Persistent, key, value);
        });
        break;
      case wire_key(3, 2):
        checked_channel_entry(in.delimited(), [&sink](std::int32_t number, std::string_view text) {
          sink.channel(number, text);
        });
        break;
      case wire_key(4, 2):
        checked_text_entry(in.delimited(), [&sink](std::string_view key, std::string_view value) {
          sink.text(TextMap::Passwords, key, value);
        });
        break;
      case wire_key(5, 2):
        sink.name(in.delimited());
        break;
      default:
        in.skip(field);
        break;
    }
  }
}

// One CreateJobRequestV5 in the plain form, into a sink with data() (a sensor-data sink, see
// above), interval() and at() (where the values of that trigger go: set(seconds), add(offset);
// choosing the trigger follows the oneof's rule, the member already set merges and another one is
// replaced by a fresh member) and singleshot(); false as soon as the bytes leave that form.
template <class Sink>
bool plain_request_fields(PlainCursor in, Sink& sink) {
  while (!in.at_end()) {
    std::uint32_t field;
    std::string_view body;
    if (!in.key(field) || !in.delimited(body)) return false;
    bool ok;
    switch (field) {
      case wire_key(1, 2): {
        auto data = sink.data();
        ok = plain_sensor_data_fields(body, data);
        break;
      }
      case wire_key(10, 2):
        ok = plain_interval(body, sink.interval());
        break;
      case wire_key(11, 2):
        // The member has no fields, so any content would be unknown ones.
        sink.singleshot();
        ok = body.empty();
        break;
      case wire_key(12, 2):
        ok = plain_at(body, sink.at());
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// The same for bytes that check_wire passed; unknown fields are skipped.
template <class Sink>
void checked_request_fields(CheckedReader in, Sink& sink) {
  while (!in.at_end()) {
    const auto field = static_cast<std::uint32_t>(in.varint());
    switch (field) {
      case wire_key(1, 2): {
        auto data = sink.data();
        checked_sensor_data_fields(CheckedReader(in.delimited()), data);
        break;
      }
      case wire_key(10, 2):
        checked_interval(in.delimited(), sink.interval());
        break;
      case wire_key(11, 2):
        // Whatever the member holds is unknown and dropped.
        sink.singleshot();
        in.delimited();
        break;
      case wire_key(12, 2):
        checked_at(in.delimited(), sink.at());
        break;
      default:
        in.skip(field);
        break;
    }
  }
}

}  // namespace protobuf_messages::detail
