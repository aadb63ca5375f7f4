// Helpers shared by the readers of blueprint records.
#pragma once

#include <optional>
#include <utility>

#include "graph/blueprint/ordered_map.h"
#include "graph/io/json_reader.h"

namespace ombrix::blueprint {

// Moves a read value into its field, or passes the error on.
template <class T>
json::ReadResult<void> assign(T& field, json::ReadResult<T> r) {
  if (!r) return unexpected(std::move(r).error());
  field = std::move(r).value();
  return {};
}

// An object whose values are read by `read_one`, in document order; a key
// given again replaces the value in its first place. A type error is
// reported at the value unless `at` says where (for buffered values).
template <class T, class F>
json::ReadResult<OrderedMap<T>> read_ordered_map(const json::Value& v, F&& read_one,
                                                 std::optional<json::Position> at = std::nullopt) {
  if (!v.is_object())
    return unexpected(at ? json::invalid_type_at(v, "a map", *at) : json::invalid_type(v, "a map"));
  OrderedMap<T> out;
  for (const json::Member& m : v.members) {
    json::ReadResult<T> one = read_one(m.value);
    if (!one) return unexpected(std::move(one).error());
    out.insert_or_assign(m.key, std::move(one).value());
  }
  return out;
}

}  // namespace ombrix::blueprint
