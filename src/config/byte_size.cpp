/*
 * Converts between byte counts and text with units. Parsing runs once from left to right: digits,
 * optional fraction, spaces, unit, and the first character that does not fit is named in the
 * error. The number is held as an integer mantissa with a decimal scale and multiplied digit by
 * digit, so no floating point is involved and a partial byte rounds up. Formatting works on
 * integers too and picks a unit that needs at most three decimals.
 */
#include "config/byte_size.h"

#include <array>
#include <vector>

#include "config/env_layer.h"
#include "config/node.h"

namespace tarnwick::config {

namespace {

// The UTF-8 character at i (its lead byte decides the length), for naming it in messages.
std::string char_at(std::string_view s, std::size_t i) {
  // Unsigned, because a plain char may be negative for bytes from 0x80 up, which would break the
  // comparison and the shifts.
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 1;
  // A sequence cut off by the end of the text falls back to its lead byte alone.
  if (i + len > s.size()) len = 1;
  return std::string(s.substr(i, len));
}

std::string not_a_number(std::string_view s, std::size_t i) {
  return "the character '" + char_at(s, i) + "' is not a number";
}

std::string incorrect(std::string_view s, std::size_t i, std::string_view expected) {
  return "the character '" + char_at(s, i) + "' is incorrect (" + std::string(expected) +
         " is expected)";
}

constexpr std::string_view kFirstUnitExpected = "'B', 'K', 'M', 'G', 'T', 'P', 'E' or no character";

// Staying below 2^96 leaves room in 128 bits for the next step of times ten plus a digit, so
// checking after each digit is early enough.
const UInt128 kMantissaLimit = static_cast<UInt128>(1) << 96;

// digits (most significant first) times m.
std::vector<int> multiply(const std::vector<int>& digits, std::uint64_t m) {
  // A 64-bit factor has at most 20 decimal digits, so the product always fits. It is written from
  // the right, and the unused front stays zero.
  std::vector<int> out(digits.size() + 20, 0);
  UInt128 carry = 0;
  std::size_t pos = out.size();
  for (std::size_t k = digits.size(); k-- > 0;) {
    UInt128 v = static_cast<UInt128>(digits[k]) * m + carry;
    out[--pos] = static_cast<int>(v % 10);
    carry = v / 10;
  }
  while (carry > 0) {
    out[--pos] = static_cast<int>(carry % 10);
    carry /= 10;
  }
  // Drop the leading zeros but keep one digit, so zero stays "0". The caller relies on this when
  // it judges the size by the digit count.
  std::size_t first = 0;
  while (first + 1 < out.size() && out[first] == 0) ++first;
  return std::vector<int>(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_byte_size(std::string_view given,
                                                          bool case_sensitive) {
  std::string_view s = trim_unicode_space(given);
  if (s.empty()) return std::unexpected(std::string("no value can be found"));

  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  if (!is_digit(s[0])) return std::unexpected(not_a_number(s, 0));
  std::size_t whole_begin = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  std::string_view whole = s.substr(whole_begin, i);
  std::string_view fraction;
  if (i < s.size() && s[i] == '.') {
    // A dot needs a digit after it: "5." is refused, naming the dot itself.
    if (i + 1 >= s.size()) return std::unexpected(not_a_number(s, i));
    if (!is_digit(s[i + 1])) return std::unexpected(not_a_number(s, i + 1));
    std::size_t frac_begin = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    fraction = s.substr(frac_begin, i - frac_begin);
  }
  const std::string too_long = "value number is too long";
  if (fraction.size() > 28) return std::unexpected(too_long);

  // The number as a 96-bit mantissa and a scale.
  UInt128 mantissa = 0;
  for (char c : whole) {
    mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
    if (mantissa >= kMantissaLimit) return std::unexpected(too_long);
  }
  unsigned scale = 0;
  std::size_t used = 0;
  // Fraction digits are taken while the mantissa has room. The first one that does not fit only
  // decides the rounding: 9.999... with 28 nines keeps 27 of them, then rounds up to 10.
  while (used < fraction.size()) {
    UInt128 next = mantissa * 10 + static_cast<unsigned>(fraction[used] - '0');
    if (next >= kMantissaLimit) break;
    mantissa = next;
    ++scale;
    ++used;
  }
  if (used < fraction.size() && fraction[used] >= '5') {
    mantissa += 1;
    if (mantissa >= kMantissaLimit) return std::unexpected(too_long);
  }

  // The number as written, for the range message.
  std::size_t nonzero = 0;
  while (nonzero + 1 < whole.size() && whole[nonzero] == '0') ++nonzero;
  std::string written(whole.substr(nonzero));
  if (!fraction.empty()) written += "." + std::string(fraction);

  while (i < s.size() && s[i] == ' ') ++i;

  // The unit.
  int power = 0;
  bool binary = false;
  bool bits = false;
  if (i < s.size()) {
    char c = s[i];
    auto upper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    static constexpr std::string_view kPrefixes = "KMGTPE";
    auto prefix = kPrefixes.find(upper);
    bool after_prefix_done = false;
    // The prefix letter matches in either case, whatever case_sensitive says; that flag only
    // affects a lone "b".
    if (prefix != std::string_view::npos) {
      power = static_cast<int>(prefix) + 1;
      ++i;
      if (i < s.size() && (s[i] == 'i' || s[i] == 'I')) {
        binary = true;
        ++i;
      }
      // The text may end after the prefix, so "1 K" is 1000 bytes and "1 Ki" is 1024. s[i] must
      // not be read then.
      if (i >= s.size()) after_prefix_done = true;
      if (!after_prefix_done && s[i] != 'B' && s[i] != 'b') {
        return std::unexpected(
            incorrect(s, i, case_sensitive ? "'B' or no character" : "'B', 'b' or no character"));
      }
    } else if (c != 'B' && c != 'b') {
      return std::unexpected(incorrect(s, i, kFirstUnitExpected));
    }
    if (!after_prefix_done) {
      // A byte or bit mark at s[i].
      bits = s[i] == 'b' && !case_sensitive;
      ++i;
      if (i < s.size()) {
        if (s[i] != 'i' && s[i] != 'I')
          return std::unexpected(incorrect(s, i, "'i' or no character"));
        ++i;
        if (i >= s.size()) {
          return std::unexpected(
              std::string("the character 'i' is incorrect (no character is expected)"));
        }
        if (s[i] != 't' && s[i] != 'T') return std::unexpected(incorrect(s, i, "'t'"));
        ++i;
        // Spelled out as "bit" or "bits", the unit means bits even with a capital "B" or with
        // case_sensitive on.
        bits = true;
        if (i < s.size()) {
          if (s[i] != 's' && s[i] != 'S')
            return std::unexpected(incorrect(s, i, "'s' or no character"));
          ++i;
          if (i < s.size()) return std::unexpected(incorrect(s, i, "no character"));
        }
      }
    }
  }

  // bytes = ceil(mantissa * unit / (10^scale * (bits ? 8 : 1)))
  std::uint64_t multiplier = 1;
  // The largest factor is 1024^6 = 2^60, which fits in 64 bits.
  for (int k = 0; k < power; ++k) multiplier *= binary ? 1024 : 1000;
  std::vector<int> digits;
  {
    UInt128 m = mantissa;
    if (m == 0) digits.push_back(0);
    while (m > 0) {
      digits.insert(digits.begin(), static_cast<int>(m % 10));
      m /= 10;
    }
  }
  std::vector<int> product = multiply(digits, multiplier);
  bool remainder = false;
  // The last scale digits of the product are the fraction. "1.5 Kb" read as bits gives mantissa
  // 15, scale 1 and product 15000, so the integer part is 1500; divided by 8 that is 187.5,
  // returned as 188.
  std::size_t int_len = product.size() > scale ? product.size() - scale : 0;
  for (std::size_t k = int_len; k < product.size(); ++k) remainder = remainder || product[k] != 0;
  const std::string out_of_range = "the value " + written + " exceeds the valid range";
  // The product has no leading zeros, so more than 30 integer digits is far beyond 64 bits even
  // after dividing by 8. Stopping here also keeps the sum below from overflowing.
  if (int_len > 30) return std::unexpected(out_of_range);
  UInt128 integer = 0;
  for (std::size_t k = 0; k < int_len; ++k)
    integer = integer * 10 + static_cast<unsigned>(product[k]);
  unsigned divisor = bits ? 8 : 1;
  UInt128 result = integer / divisor;
  if (integer % divisor != 0 || remainder) result += 1;
  if (result > static_cast<UInt128>(UINT64_MAX)) return std::unexpected(out_of_range);
  return static_cast<std::uint64_t>(result);
}

std::string format_byte_size(std::uint64_t bytes) {
  struct Unit {
    const char* name;
    std::uint64_t size;
  };
  // Must stay sorted from largest to smallest, since the first unit that fits wins: 1024000
  // becomes "1.024 MB", not "1000 KiB".
  static constexpr std::array<Unit, 12> kUnits = {{
      {"EiB", 1ULL << 60},
      {"EB", 1000000000000000000ULL},
      {"PiB", 1ULL << 50},
      {"PB", 1000000000000000ULL},
      {"TiB", 1ULL << 40},
      {"TB", 1000000000000ULL},
      {"GiB", 1ULL << 30},
      {"GB", 1000000000ULL},
      {"MiB", 1ULL << 20},
      {"MB", 1000000ULL},
      {"KiB", 1ULL << 10},
      {"KB", 1000ULL},
  }};
  for (const auto& unit : kUnits) {
    if (unit.size > bytes) continue;
    // Widened first, as the size times 1000 can exceed 64 bits.
    UInt128 scaled = static_cast<UInt128>(bytes) * 1000;
    if (scaled % unit.size != 0) continue;
    auto thousandths = static_cast<std::uint64_t>(scaled / unit.size);
    std::string text = std::to_string(thousandths / 1000);
    std::uint64_t frac = thousandths % 1000;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Restore the leading zeros lost as a number: 1050 bytes leave 50 thousandths, padded to
      // "050" and trimmed to give "1.05 KB".
      f.insert(0, 3 - f.size(), '0');
      while (f.back() == '0') f.pop_back();
      text += "." + f;
    }
    return text + " " + unit.name;
  }
  // Reached by sizes under 1000, zero included, and by those no unit divides into whole
  // thousandths.
  return std::to_string(bytes) + " B";
}

}  // namespace tarnwick::config
