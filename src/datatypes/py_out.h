// Values leaving the engine: the Python object of a Value and its two text
// forms.
//
// format_value is the display form for people (quoted texts and dates,
// "NULL" for missing values, floats with two decimals); value_to_plain_string
// is the bare form for export files that carry their own typing. Both are
// pure and need no interpreter, so the Cypher projection may call them with
// the interpreter lock released.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "datatypes/values.h"
#include "graph/schema.h"

namespace ombrix::py {

// A new reference to the Python form of `v` (True/False/None for Boolean and
// Null), or nullptr with the Python error set; whatever was built before the
// failure is released. The caller holds the interpreter lock.
PyObject* value_to_py(const Value& v);

// A new dict, one entry per property converted by value_to_py, in the map's
// iteration order (none defined); nullptr with the error set on failure.
PyObject* property_map_to_pydict(const absl::flat_hash_map<std::string, Value>& props);

// A new dict of one node for the fluent node results: "type", "title", "id",
// then every property under its own name, in the map's iteration order.
// nullptr with the error set on failure.
PyObject* node_to_pydict(const NodeSnapshot& node);

}  // namespace ombrix::py

namespace ombrix {

std::string format_value(const Value& v);
std::string value_to_plain_string(const Value& v);

}  // namespace ombrix
