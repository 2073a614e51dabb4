#include "protobuf_messages/time_text.h"

#include <cstring>

#include "qmk_logger/civil_time.h"

namespace tarnwick::protobuf_messages {

namespace {

// 0000-01-01T00:00:00 and 10000-01-01T00:00:00 in milliseconds since 1970.
constexpr std::int64_t kFirstValidMillis = -62167219200000;
constexpr std::int64_t kEndValidMillis = 253402300800000;

// Appends the decimal digits of value, zero-padded to at least `width`.
// Writes `value` with at least `width` digits at `out`; returns the end.
char* put_digits(char* out, std::uint64_t value, std::size_t width) {
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = count; i < width; ++i) *out++ = '0';
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Writes the date and time of day of `unix_seconds` at `out`; returns the end.
char* put_date_and_time(char* out, std::int64_t unix_seconds) {
  const qmk_logger::CivilTime date = qmk_logger::civil_from_unix_seconds(unix_seconds);
  char* at = out;
  if (date.year >= 0 && date.year <= 9999) {
    at = put_digits(at, static_cast<std::uint64_t>(date.year), 4);
  } else {
    *at++ = date.year < 0 ? '-' : '+';
    const std::uint64_t magnitude = date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year)
                                                  : static_cast<std::uint64_t>(date.year);
    at = put_digits(at, magnitude, 5);
  }
  *at++ = '-';
  at = put_digits(at, date.month, 2);
  *at++ = '-';
  at = put_digits(at, date.day, 2);
  *at++ = 'T';
  at = put_digits(at, date.hour, 2);
  *at++ = ':';
  at = put_digits(at, date.minute, 2);
  *at++ = ':';
  return put_digits(at, date.second, 2);
}

// The date and time of day of the second last written on this thread: results come many to
// the second, and only their fractions differ. At most a signed 19-digit year and 15 more.
struct LastSecond {
  bool valid = false;
  std::int64_t unix_seconds = 0;
  std::size_t length = 0;
  char text[40];
};

}  // namespace

std::string rfc3339_text(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  thread_local LastSecond last;
  if (!last.valid || last.unix_seconds != unix_seconds) {
    last.length = static_cast<std::size_t>(put_date_and_time(last.text, unix_seconds) - last.text);
    last.unix_seconds = unix_seconds;
    last.valid = true;
  }
  // Formatted by hand into one buffer: this runs for every sensor result. The longest text, a
  // signed 19-digit year with nine fraction digits, takes 51 characters.
  char text[64];
  std::memcpy(text, last.text, last.length);
  char* at = text + last.length;
  if (nanoseconds != 0) {
    *at++ = '.';
    if (nanoseconds % 1000000 == 0) {
      at = put_digits(at, nanoseconds / 1000000, 3);
    } else if (nanoseconds % 1000 == 0) {
      at = put_digits(at, nanoseconds / 1000, 6);
    } else {
      at = put_digits(at, nanoseconds, 9);
    }
  }
  for (const char c : {'+', '0', '0', ':', '0', '0'}) *at++ = c;
  return std::string(text, at);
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

}  // namespace tarnwick::protobuf_messages
