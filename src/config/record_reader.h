#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/node.h"
#include "config/read_error.h"
#include "config/value_readers.h"

// The common way every record is read: a map by key (unknown keys ignored, the first failing
// entry in key order reported), an array by position, anything else refused.
namespace tarnwick::config {

template <typename R>
struct FieldSpec {
  std::string_view key;
  bool required = false;
  std::function<std::optional<ReadError>(const Node&, R&)> read;
};

// A field whose value reader yields the member's type.
template <typename R, typename M, typename Reader>
FieldSpec<R> field(std::string_view key, M R::*member, Reader reader, bool required = false) {
  return FieldSpec<R>{key, required,
                      [member, reader](const Node& node, R& record) -> std::optional<ReadError> {
                        auto value = reader(node);
                        if (!value) return std::move(value).error();
                        record.*member = std::move(*value);
                        return std::nullopt;
                      }};
}

// An optional field holding a record or value: an empty node makes it absent.
template <typename R, typename T, typename Reader>
FieldSpec<R> optional_field(std::string_view key, std::optional<T> R::*member, Reader reader) {
  return FieldSpec<R>{key, false,
                      [member, reader](const Node& node, R& record) -> std::optional<ReadError> {
                        if (node.is_empty()) {
                          record.*member = std::nullopt;
                          return std::nullopt;
                        }
                        auto value = reader(node);
                        if (!value) return std::move(value).error();
                        record.*member = std::move(*value);
                        return std::nullopt;
                      }};
}

inline std::string elements_text(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

// Reads a record starting from `initial`, which holds the reader's defaults and absent
// optionals; the fields list the declaration order.
template <typename R>
ReadResult<R> read_record(const Node& node, std::string_view name, R initial,
                          const std::vector<FieldSpec<R>>& fields) {
  R record = std::move(initial);
  auto finish = [&](ReadError error) {
    error.set_source_if_none(node.source());
    return std::unexpected(std::move(error));
  };
  if (node.is_dict()) {
    std::vector<bool> set(fields.size(), false);
    for (const auto& [key, value] : node.entries()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (set[i]) return finish(ReadError::duplicate_field(key));
        if (auto error = fields[i].read(value, record)) {
          error->prefix(key);
          return finish(std::move(*error));
        }
        set[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!set[i] && fields[i].required) {
        return finish(ReadError::missing_field(std::string(fields[i].key)));
      }
    }
    return record;
  }
  if (node.is_array()) {
    const auto& elements = node.elements();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < elements.size()) {
        if (auto error = fields[i].read(elements[i], record)) {
          error->prefix(std::to_string(i));
          return finish(std::move(*error));
        }
      } else if (fields[i].required) {
        return finish(ReadError::wrong_length(i, elements_text(name, fields.size())));
      }
    }
    return record;
  }
  return finish(ReadError::wrong_kind(node, "struct " + std::string(name)));
}

}  // namespace tarnwick::config
