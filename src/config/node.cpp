/*
 * Implements the tree that configuration layers are held in: building typed nodes, reading them
 * back, walking and changing them by key path, and wording them for error texts. The factories go
 * through make, which stores the value under a fixed variant index, and kind() and the accessors
 * rely on that same index. Callers check the kind before using an accessor, because std::get
 * throws std::bad_variant_access on a mismatch.
 */
#include "config/node.h"

#include <fmt/format.h>

#include <cmath>

#include "config/debug_text.h"

namespace tarnwick::config {

std::string Source::describe() const {
  switch (kind) {
    case SourceKind::None:
      return "unknown source";
    case SourceKind::CommandLine:
      return "`tarnwick::cli::Cli`";
    case SourceKind::File:
      return "YAML source text";
    case SourceKind::Environment:
      return "`TARNWICK__` environment variable(s)";
    case SourceKind::Defaults:
      return "`tarnwick::config::Config`";
  }
  return "unknown source";
}

bool Number::is_signed() const {
  switch (kind) {
    case NumberKind::I8:
    case NumberKind::I16:
    case NumberKind::I32:
    case NumberKind::I64:
    case NumberKind::I128:
    case NumberKind::ISize:
      return true;
    default:
      return false;
  }
}

std::optional<UInt128> Number::as_unsigned() const {
  if (is_float()) return std::nullopt;
  if (is_signed()) {
    if (signed_value < 0) return std::nullopt;
    return static_cast<UInt128>(signed_value);
  }
  return unsigned_value;
}

namespace {
std::string u128_text(UInt128 v) {
  // The loop below yields no digits for zero, so zero needs its own answer.
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}
}  // namespace

std::string Number::text() const {
  if (is_float()) {
    // A whole float keeps its point ("2.0"), so that it never reads as an integer in "found"
    // parts.
    std::string out = fmt::format("{}", float_value);
    // "1e+30" already reads as a float, and "inf" and "nan" must not gain a ".0".
    if (std::isfinite(float_value) && out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
  }
  if (is_signed()) {
    // Negating the smallest Int128 directly would overflow, so one is added before negating and
    // again afterwards: -5 becomes -4, then 4, then 5.
    if (signed_value < 0) return "-" + u128_text(static_cast<UInt128>(-(signed_value + 1)) + 1);
    return u128_text(static_cast<UInt128>(signed_value));
  }
  return u128_text(unsigned_value);
}

template <std::size_t I, typename T>
Node Node::make(T value, Source source) {
  Node node;
  node.value_.template emplace<I>(std::move(value));
  node.source_ = std::move(source);
  return node;
}

Node Node::string(std::string text, Source source) { return make<0>(std::move(text), source); }
Node Node::character(std::string utf8, Source source) { return make<1>(std::move(utf8), source); }
Node Node::boolean(bool value, Source source) { return make<2>(value, source); }
Node Node::number(Number value, Source source) { return make<3>(value, source); }
Node Node::empty(EmptyKind kind, Source source) { return make<4>(kind, source); }
Node Node::dict(Dict entries, Source source) { return make<5>(std::move(entries), source); }
Node Node::array(Array elements, Source source) { return make<6>(std::move(elements), source); }

Node Node::parsed_text(Node parsed, std::string original) {
  parsed.original_text_ = std::move(original);
  return parsed;
}

const std::string& Node::text() const {
  return kind() == Kind::Char ? std::get<1>(value_) : std::get<0>(value_);
}
bool Node::boolean_value() const { return std::get<2>(value_); }
const Number& Node::number_value() const { return std::get<3>(value_); }
EmptyKind Node::empty_kind() const { return std::get<4>(value_); }
const Dict& Node::entries() const { return std::get<5>(value_); }
Dict& Node::entries() { return std::get<5>(value_); }
const Array& Node::elements() const { return std::get<6>(value_); }
Array& Node::elements() { return std::get<6>(value_); }

void Node::set_source_deep(const Source& source) {
  source_ = source;
  if (is_dict()) {
    for (auto& [key, child] : entries()) child.set_source_deep(source);
  } else if (is_array()) {
    for (auto& child : elements()) child.set_source_deep(source);
  }
}

// An empty path returns this node itself. Only maps are entered, so a key that would lead into an
// array or a scalar gives nullptr.
const Node* Node::find(const std::vector<std::string>& path) const {
  const Node* node = this;
  for (const auto& key : path) {
    if (!node->is_dict()) return nullptr;
    auto it = node->entries().find(key);
    if (it == node->entries().end()) return nullptr;
    node = &it->second;
  }
  return node;
}

std::string Node::found_kind() const {
  switch (kind()) {
    case Kind::String:
    case Kind::Char:
      return "string";
    case Kind::Bool:
      return "boolean";
    case Kind::Number: {
      const auto& n = number_value();
      if (n.is_float()) return "floating point";
      // The sign of the value decides, not its stored type: an I64 of 5 is reported as unsigned,
      // -1 as signed.
      return n.is_signed() && n.signed_value < 0 ? "signed integer" : "unsigned integer";
    }
    case Kind::Empty:
      return empty_kind() == EmptyKind::None ? "none" : "unit value";
    case Kind::Dict:
      return "a map";
    case Kind::Array:
      return "a sequence";
  }
  return "unknown";
}

std::string Node::found_value() const {
  switch (kind()) {
    case Kind::String:
    case Kind::Char:
      // Escaped, so that a line break in a value cannot split the one-line error.
      return debug_quoted(text());
    case Kind::Bool:
      return boolean_value() ? "`true`" : "`false`";
    case Kind::Number:
      return "`" + number_value().text() + "`";
    default:
      return {};
  }
}

// Sources and original texts are left out at each depth, so equal values from different layers
// compare equal. Number kinds do count: a U64 5 differs from an I64 5.
bool operator==(const Node& a, const Node& b) { return a.value_ == b.value_; }

// With {a: 1} and the path a, b, the 1 is replaced by a map holding b. Maps made on the way take
// the value's source, existing ones keep theirs, and an empty path replaces the root.
void set_path(Node& root, const std::vector<std::string>& path, Node value) {
  Node* node = &root;
  for (const auto& key : path) {
    if (!node->is_dict()) *node = Node::dict({}, value.source());
    node = &node->entries()[key];
  }
  *node = std::move(value);
}

}  // namespace tarnwick::config
