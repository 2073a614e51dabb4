/*
 * Writes UTC instants as RFC 3339 text, with one overload doing the formatting from whole seconds
 * and nanoseconds. The other two entry points split their input into seconds rounded down and a
 * remainder of zero or more, because the fraction is written after the second and cannot be
 * negative.
 */
#include "protobuf_messages/time_text.h"

#include "qmk_logger/civil_time.h"

namespace protobuf_messages {

namespace {

// 0000-01-01T00:00:00 and 10000-01-01T00:00:00 in milliseconds since 1970.
constexpr std::int64_t kFirstValidMillis = -62167219200000;
constexpr std::int64_t kEndValidMillis = 253402300800000;

// Appends the decimal digits of value, zero-padded to at least `width`.
void append_digits(std::string& out, std::uint64_t value, std::size_t width) {
  // Twenty digits hold the largest 64-bit value. They are produced last digit first and then
  // copied out backwards.
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = count; i < width; ++i) out += '0';
  while (count > 0) out += digits[--count];
}

}  // namespace

std::string rfc3339_text(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  const qmk_logger::CivilTime date = qmk_logger::civil_from_unix_seconds(unix_seconds);
  // Formatted by hand: this runs for every sensor result.
  std::string text;
  text.reserve(36);
  if (date.year >= 0 && date.year <= 9999) {
    append_digits(text, static_cast<std::uint64_t>(date.year), 4);
  } else {
    text += date.year < 0 ? '-' : '+';
    // Negating in unsigned arithmetic cannot overflow. Year -5 gives 5 and the text -00005.
    const std::uint64_t magnitude = date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year)
                                                  : static_cast<std::uint64_t>(date.year);
    append_digits(text, magnitude, 5);
  }
  text += '-';
  append_digits(text, date.month, 2);
  text += '-';
  append_digits(text, date.day, 2);
  text += 'T';
  append_digits(text, date.hour, 2);
  text += ':';
  append_digits(text, date.minute, 2);
  text += ':';
  append_digits(text, date.second, 2);
  if (nanoseconds != 0) {
    text += '.';
    // The coarsest unit is tried first, and padding keeps the leading zeros: 500000000 gives .500,
    // 250000 gives .000250 and 1500 gives .000001500.
    if (nanoseconds % 1000000 == 0) {
      append_digits(text, nanoseconds / 1000000, 3);
    } else if (nanoseconds % 1000 == 0) {
      append_digits(text, nanoseconds / 1000, 6);
    } else {
      append_digits(text, nanoseconds, 9);
    }
  }
  text += "+00:00";
  return text;
}

std::string rfc3339_text(std::chrono::system_clock::time_point time) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Rounds down, not toward zero: a quarter second before 1970 becomes second -1 and 750000000
  // nanoseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return rfc3339_text(seconds.count(), static_cast<std::uint32_t>((since_epoch - seconds).count()));
}

std::optional<std::string> rfc3339_text_from_unix_millis(std::int64_t millis) {
  if (millis < kFirstValidMillis || millis >= kEndValidMillis) return std::nullopt;
  // The quotient has to be rounded down: -1 ms is second -1 plus 999 ms. A negative remainder
  // would turn into a huge number in the cast.
  const std::int64_t seconds = qmk_logger::floor_div(millis, 1000);
  const auto nanos = static_cast<std::uint32_t>((millis - seconds * 1000) * 1000000);
  return rfc3339_text(seconds, nanos);
}

}  // namespace protobuf_messages
