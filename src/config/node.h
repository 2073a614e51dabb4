#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The layered configuration tree: typed nodes, each tagged with the layer it came from.
namespace tarnwick::config {

__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

enum class SourceKind { None, CommandLine, File, Environment, Defaults };

struct Source {
  SourceKind kind = SourceKind::None;
  std::string detail;  // the file's path for File; otherwise empty

  // How error texts cite the layer: "`tarnwick::cli::Cli`", "YAML source text",
  // "`TARNWICK__` environment variable(s)", "`tarnwick::config::Config`".
  std::string describe() const;
  friend bool operator==(const Source&, const Source&) = default;
};

enum class NumberKind { U8, U16, U32, U64, U128, USize, I8, I16, I32, I64, I128, ISize, F32, F64 };

struct Number {
  NumberKind kind = NumberKind::U64;
  UInt128 unsigned_value = 0;  // for U*
  Int128 signed_value = 0;     // for I*
  double float_value = 0;      // for F*

  bool is_float() const { return kind == NumberKind::F32 || kind == NumberKind::F64; }
  bool is_signed() const;
  bool is_128() const { return kind == NumberKind::U128 || kind == NumberKind::I128; }
  bool negative() const { return is_signed() ? signed_value < 0 : is_float() && float_value < 0; }
  // The whole value as a 128-bit unsigned number, for a non-negative integer.
  std::optional<UInt128> as_unsigned() const;
  // Decimal text ("-1", "4096", "1.5").
  std::string text() const;

  static Number u64(std::uint64_t v) { return Number{NumberKind::U64, v, 0, 0}; }
  static Number i64(std::int64_t v) { return Number{NumberKind::I64, 0, v, 0}; }
  static Number u128(UInt128 v) { return Number{NumberKind::U128, v, 0, 0}; }
  static Number i128(Int128 v) { return Number{NumberKind::I128, 0, v, 0}; }
  static Number f64(double v) { return Number{NumberKind::F64, 0, 0, v}; }

  friend bool operator==(const Number&, const Number&) = default;
};

// An integer as the smallest of i64, u64, i128 and u128 that holds it; nullopt beyond them.
std::optional<Number> typed_integer(bool negative, UInt128 magnitude);

enum class EmptyKind { None, Unit };

class Node;
using Dict = std::map<std::string, Node>;  // keys visited in ascending byte order
using Array = std::vector<Node>;

class Node {
 public:
  enum class Kind { String, Char, Bool, Number, Empty, Dict, Array };

  Node() : value_(EmptyKind::None) {}

  static Node string(std::string text, Source source = {});
  // A single character (held as its UTF-8 text); readers treat it as a one-character string.
  static Node character(std::string utf8, Source source = {});
  static Node boolean(bool value, Source source = {});
  static Node number(Number value, Source source = {});
  static Node empty(EmptyKind kind = EmptyKind::None, Source source = {});
  static Node dict(Dict entries = {}, Source source = {});
  static Node array(Array elements = {}, Source source = {});

  // A scalar taken from a text that the loader parsed into another kind (an environment value
  // such as "123" or "true"). A reader that wants a text gets this original text back, so a
  // text-typed key keeps what was written.
  static Node parsed_text(Node parsed, std::string original);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_dict() const { return kind() == Kind::Dict; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_empty() const { return kind() == Kind::Empty; }

  const std::string& text() const;  // String and Char
  bool boolean_value() const;
  const Number& number_value() const;
  EmptyKind empty_kind() const;
  const Dict& entries() const;
  Dict& entries();
  const Array& elements() const;
  Array& elements();

  // The text as the loader read it before typing it, if it was a text.
  const std::optional<std::string>& original_text() const { return original_text_; }

  const Source& source() const { return source_; }
  void set_source(Source source) { source_ = std::move(source); }
  // Tags this node and everything below it.
  void set_source_deep(const Source& source);

  // The node at a key path below this one, or nullptr.
  const Node* find(const std::vector<std::string>& path) const;

  // "string \"abc\"", "integer 5", "floating point 1.5", "boolean `true`", "a map", ...
  std::string found_kind() const;
  // The scalar's value as shown in "found" parts (empty for maps and sequences).
  std::string found_value() const;

  friend bool operator==(const Node& a, const Node& b);

 private:
  std::variant<std::string, std::string, bool, Number, EmptyKind, Dict, Array> value_;
  Source source_;
  std::optional<std::string> original_text_;

  template <std::size_t I, typename T>
  static Node make(T value, Source source);
};

// Sets the value at a key path, creating maps on the way and replacing non-map nodes that stand
// in the way.
void set_path(Node& root, const std::vector<std::string>& path, Node value);

}  // namespace tarnwick::config
