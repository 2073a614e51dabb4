#include "config/yaml_layer.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <set>

#include "config/env_layer.h"
#include "config/read_error.h"
#include "qmk_logger/utf8.h"

namespace tarnwick::config {

namespace {

// The YAML reader turns the escapes \N (U+0085) and \_ (U+00A0) into the single bytes 0x85 and
// 0xA0 instead of their UTF-8 forms. The document itself is valid UTF-8, so such a byte standing
// outside a valid sequence can only come from one of these escapes; it is encoded properly here.
std::string repair_escapes(const std::string& text) {
  if (qmk_logger::is_utf8(text)) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    while (len <= 4 && i + len <= text.size() &&
           !qmk_logger::is_utf8(std::string_view(text).substr(i, len))) {
      ++len;
    }
    if (len <= 4 && i + len <= text.size()) {
      out.append(text, i, len);
      i += len;
      continue;
    }
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0x85 || byte == 0xa0) {
      out += '\xC2';
      out += static_cast<char>(byte);
    } else {
      out += "\xEF\xBF\xBD";
    }
    ++i;
  }
  return out;
}

// Aliases let a short document expand into a huge tree; this bounds the work.
constexpr std::size_t kMaxNodes = 1'000'000;

// Holds a reference to the source, which must outlive the converter.
struct Converter {
  const Source& source;
  std::size_t count = 0;

  std::expected<Node, std::string> convert(const YAML::Node& node) {
    // Counted on each visit, not per distinct node, so a subtree reached through ten aliases
    // counts ten times.
    if (++count > kMaxNodes) return std::unexpected(std::string("YAML document too large"));
    std::expected<Node, std::string> value = plain(node);
    if (!value) return value;
    const std::string& tag = node.Tag();
    if (tag.size() > 1 && tag[0] == '!' && tag[1] != '!') {
      Dict wrapper;
      wrapper.emplace(tag.substr(1), std::move(*value));
      return Node::dict(std::move(wrapper), source);
    }
    return value;
  }

  // Builds a node's value without regard to a local tag. Children go back through convert, so they
  // are counted and their tags are honoured; the first failing child ends the conversion.
  std::expected<Node, std::string> plain(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Node::empty(EmptyKind::None, source);
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence: {
        Array elements;
        for (const auto& element : node) {
          auto value = convert(element);
          if (!value) return value;
          elements.push_back(std::move(*value));
        }
        return Node::array(std::move(elements), source);
      }
      case YAML::NodeType::Map: {
        Dict entries;
        for (const auto& pair : node) {
          if (!pair.first.IsScalar()) {
            return std::unexpected(at(pair.first, "mapping keys must be scalars"));
          }
          // Keys are not typed: an unquoted 1 or true stays the text "1" or "true". The repair
          // comes before the insertion, so duplicates are compared in their final form.
          const std::string key = repair_escapes(pair.first.Scalar());
          auto value = convert(pair.second);
          if (!value) return value;
          // emplace leaves an existing entry alone and reports false, which is how a repeated key
          // is noticed.
          if (!entries.emplace(key, std::move(*value)).second) {
            return std::unexpected(at(pair.first, "duplicate key `" + key + "`"));
          }
        }
        return Node::dict(std::move(entries), source);
      }
    }
    return Node::empty(EmptyKind::None, source);
  }

  // yaml-cpp counts lines and columns from 0, so 1 is added to both. A node without a position
  // yields the bare message.
  static std::string at(const YAML::Node& node, const std::string& message) {
    auto mark = node.Mark();
    if (mark.is_null()) return message;
    return message + " at line " + std::to_string(mark.line + 1) + " column " +
           std::to_string(mark.column + 1);
  }

  // Integers must be tried before floats, because the float grammar also accepts "12". So 12
  // becomes an integer, 1.5 a float, and 1.2.3 stays a text.
  Node scalar(const YAML::Node& node) {
    const std::string text = repair_escapes(node.Scalar());
    // Quoted and explicitly tagged scalars stay texts.
    if (node.Tag() != "?") return Node::string(text, source);
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
      return Node::empty(EmptyKind::None, source);
    }
    if (text == "true" || text == "True" || text == "TRUE") return Node::boolean(true, source);
    if (text == "false" || text == "False" || text == "FALSE") return Node::boolean(false, source);
    if (auto number = integer(text)) return Node::number(*number, source);
    if (auto number = floating(text)) return Node::number(*number, source);
    return Node::string(text, source);
  }

  // Accepts decimal with an optional sign, and 0x and 0o without one. Leading zeros do not mean
  // octal: "010" is ten.
  static std::optional<Number> integer(const std::string& text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    unsigned base = 10;
    // The prefix is looked for after the sign is gone, so "-0x10" gets this far and is turned down
    // by the check at the end. It then fails as a float too and stays a text.
    if (s.starts_with("0x")) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.starts_with("0o")) {
      base = 8;
      s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    UInt128 value = 0;
    bool fits = true;
    for (char c : s) {
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : 99;
      if (digit >= static_cast<int>(base)) return std::nullopt;
      const auto d = static_cast<unsigned>(digit);
      // Tests whether value * base + d fits without computing it, since unsigned arithmetic would
      // wrap silently. The largest value ends in 5 in decimal: with all its other digits read, a
      // final 5 still fits and a 6 does not.
      if (value > (std::numeric_limits<UInt128>::max() - d) / base) fits = false;
      if (fits) value = value * base + d;
    }
    // Beyond 128 bits it is no integer node; the float rule may still take a decimal one.
    if (!fits) return std::nullopt;
    if ((base == 16 || base == 8) && text[0] != '0') return std::nullopt;  // signed non-decimal
    return typed_integer(negative, value);
  }

  static std::optional<Number> floating(const std::string& text) {
    if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" ||
        text == "+.INF") {
      return Number::f64(std::numeric_limits<double>::infinity());
    }
    if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
      return Number::f64(-std::numeric_limits<double>::infinity());
    }
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
      return Number::f64(std::numeric_limits<double>::quiet_NaN());
    }
    // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // Counts digits on both sides of the point together, so ".5" and "5." pass while "." and a
    // lone sign do not.
    std::size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
      std::size_t exponent = 0;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponent;
      if (exponent == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    // The grammar check above is what keeps out other spellings strtod knows, such as "infinity"
    // or hexadecimal floats. A number too large for a double, such as 1e999, becomes infinity.
    return Number::f64(std::strtod(text.c_str(), nullptr));
  }
};

}  // namespace

// Integers take the smallest of i64, u64, i128 and u128 that holds them, as the environment
// layer does.
std::optional<Number> typed_integer(bool negative, UInt128 magnitude) {
  const auto i64_max = static_cast<UInt128>(std::numeric_limits<std::int64_t>::max());
  const auto u64_max = static_cast<UInt128>(std::numeric_limits<std::uint64_t>::max());
  const UInt128 i128_max = std::numeric_limits<UInt128>::max() >> 1;
  if (negative) {
    if (magnitude == 0) return Number::i64(0);
    // The negative range reaches one further than the positive one, so a magnitude of
    // 9223372036854775808 still fits. It is negated in 128 bits because its positive form has no
    // 64-bit signed value.
    if (magnitude <= i64_max + 1) {
      return Number::i64(static_cast<std::int64_t>(-static_cast<Int128>(magnitude)));
    }
    if (magnitude <= i128_max + 1) {
      // A magnitude of 2^127 cannot be held as a positive Int128, so the lowest value is reached
      // as -(2^127 - 1) - 1.
      return Number::i128(magnitude == i128_max + 1 ? -static_cast<Int128>(i128_max) - 1
                                                    : -static_cast<Int128>(magnitude));
    }
    // No type reaches below -2^127. The scalar reader then goes on to the float rule.
    return std::nullopt;
  }
  // 9223372036854775807 is an i64, one more is a u64, and 18446744073709551616 is an i128.
  if (magnitude <= i64_max) return Number::i64(static_cast<std::int64_t>(magnitude));
  if (magnitude <= u64_max) return Number::u64(static_cast<std::uint64_t>(magnitude));
  if (magnitude <= i128_max) return Number::i128(static_cast<Int128>(magnitude));
  return Number::u128(magnitude);
}

// Loading and converting are guarded separately, since yaml-cpp can throw while parsing and again
// while its nodes are being read. Either way the caller receives a string and no exception of
// these kinds.
std::expected<Node, std::string> yaml_layer(std::string_view text, const Source& source) {
  YAML::Node document;
  try {
    document = YAML::Load(std::string(text));
  } catch (const YAML::Exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // Must come before the conversion, which would turn a null root into an empty node and so fail
  // the map check below.
  if (!document.IsDefined() || document.IsNull()) return Node::dict({}, source);
  try {
    Converter converter{source};
    auto root = converter.convert(document);
    if (root && !root->is_dict()) {
      // The same refusal as the root reader's, but without the value: a file that is no
      // configuration may hold anything, a secret included.
      ReadError error = ReadError::wrong_kind(*root, "struct Config");
      error.found_value.clear();
      return std::unexpected(error.display());
    }
    return root;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace tarnwick::config
