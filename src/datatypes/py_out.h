// Values leaving the engine: the Python object of a Value and its two text
// forms.
//
// The two text forms (format_value, value_to_plain_string) are engine code
// in datatypes/value_format.h.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value_format.h"
#include "datatypes/values.h"
#include "graph/core/result_rows.h"

namespace ombrix {
struct NodeSnapshot;  // graph/schema.h
}  // namespace ombrix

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

// Stores `value` (a new reference, may be null) under `key`, or, when the
// dict already holds that key (two nodes or groups with one title), under
// "{key}_2", "{key}_3", ... so that no entry is lost. False with the error
// set on failure; the reference is consumed in every case.
bool set_unique_key(PyObject* d, const std::string& key, PyObject* value);

// The result of the fluent `connections`: with exactly one group and
// `flatten_single_parent` not false, node titles are the top-level keys;
// otherwise each group title maps to its parent keys and "connections".
// Each node maps to "node_id", "type", "incoming", "outgoing"; a direction
// maps connection type -> peer title ("Unknown" for a non-text title) ->
// "node_id", "connection_properties"[, "node_properties"]. A title met again
// at the same place is keyed "{title}_2", "{title}_3", ... so no entry is
// lost. nullptr with the error set on failure.
PyObject* connections_to_py(const std::vector<ConnectionGroup>& groups, bool parent_info,
                            std::optional<bool> flatten_single_parent);

// The dict of a grouped count or calculation: the group's name, else
// "node_{parent index}", else "result_{position}", mapped to an int (UniqueId,
// Int64), a float (Float64) or None (an error or any other value). Takes the
// interpreter lock itself, so it may be called without it; the list is
// released in every case.
PyObject* grouped_values_to_pydict(std::vector<GroupedValue> values);

}  // namespace ombrix::py

