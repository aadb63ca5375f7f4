/*
 * Turns engine values and result rows into Python objects through the C API. value_to_py is the
 * centre: it switches on the tag, and lists, maps, nodes, relationships and paths come back to it
 * for their members. The result builders above it add node, connection and group layouts. A dict
 * under construction sits in a Ref and leaves by release() at the end, so an early return drops
 * what was built; a null or false result means the Python error is already set. The caller holds
 * the interpreter lock, except for grouped_values_to_pydict, which takes it itself.
 */
#include "datatypes/py_out.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "common/text.h"
#include "datatypes/date.h"
#include "graph/schema.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {
namespace {

// Passes the length explicitly, so text with an embedded zero byte is kept whole. Python decodes
// the bytes as strict UTF-8: malformed text gives nullptr with a UnicodeDecodeError set, which is
// why callers check even this result.
PyObject* str_of(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Sets d[key] = value, consuming `value`; false with the error set.
bool set_item(PyObject* d, const char* key, PyObject* value) {
  // Owning the value before the test lets callers nest a conversion call as the argument: a failed
  // conversion arrives as null and returns false with its error still set. The dict takes a
  // reference of its own, so dropping `owned` balances the count on success and failure alike.
  Ref owned = Ref::steal(value);
  if (!owned) return false;
  return PyDict_SetItemString(d, key, owned.get()) == 0;
}

// A dict of (name, value) entries, in the entries' order.
template <class Entries>
PyObject* entries_to_dict(const Entries& entries) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // PyDict_SetItem adds its own references to key and item, so both Refs drop theirs at the end of
  // each turn. The error of a member that fails to convert is passed on, and the half-filled dict
  // goes with `d`.
  for (const auto& [key, value] : entries) {
    Ref k = Ref::steal(str_of(key));
    if (!k) return nullptr;
    Ref item = Ref::steal(value_to_py(value));
    if (!item) return nullptr;
    if (PyDict_SetItem(d.get(), k.get(), item.get()) < 0) return nullptr;
  }
  return d.release();
}

// A Python dict keeps insertion order, so the keys appear in the order ValueMap iterates.
PyObject* map_to_dict(const ValueMap& m) { return entries_to_dict(m); }

PyObject* labels_to_list(const std::vector<std::string>& labels) {
  return py::list_of(labels, [](const std::string& label) { return str_of(label); });
}

// Properties stay in a dict of their own, so a property named "id" or "labels" cannot collide with
// the node's fields. node_to_pydict lays them out flat instead and has to skip such names.
PyObject* node_to_dict(const NodeValue& n) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (!set_item(d.get(), "id", PyLong_FromUnsignedLong(n.id))) return nullptr;
  if (!set_item(d.get(), "labels", labels_to_list(n.labels))) return nullptr;
  if (!set_item(d.get(), "properties", map_to_dict(n.properties))) return nullptr;
  return d.release();
}

// The two ends are given as node ids, not as nested node dicts, so building a relationship does
// not pull in its nodes.
PyObject* rel_to_dict(const RelValue& r) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (!set_item(d.get(), "id", PyLong_FromUnsignedLong(r.id))) return nullptr;
  if (!set_item(d.get(), "start", PyLong_FromUnsignedLong(r.start_id))) return nullptr;
  if (!set_item(d.get(), "end", PyLong_FromUnsignedLong(r.end_id))) return nullptr;
  if (!set_item(d.get(), "type", str_of(r.rel_type))) return nullptr;
  if (!set_item(d.get(), "properties", map_to_dict(r.properties))) return nullptr;
  return d.release();
}

}  // namespace

// Gives a reference the caller owns. The kind is not always recoverable from the result: UniqueId,
// NodeRef and Int64 all become a plain int, and DateTime becomes its text rather than a Python
// date object.
PyObject* value_to_py(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return PyLong_FromUnsignedLong(v.as_unique_id());
    case ValueTag::Int64: return PyLong_FromLongLong(v.as_int64());
    case ValueTag::Float64: return PyFloat_FromDouble(v.as_float64());
    case ValueTag::String: return str_of(v.as_string());
    case ValueTag::Boolean: return PyBool_FromLong(v.as_boolean() ? 1 : 0);
    case ValueTag::DateTime: return str_of(format_date(v.as_date()));
    case ValueTag::Point: {
      Ref d = Ref::steal(PyDict_New());
      if (!d) return nullptr;
      if (!set_item(d.get(), "latitude", PyFloat_FromDouble(v.as_point().lat))) return nullptr;
      if (!set_item(d.get(), "longitude", PyFloat_FromDouble(v.as_point().lon))) return nullptr;
      return d.release();
    }
    // None is a shared object, but the caller will drop one reference as for any other result, so
    // one is added here.
    case ValueTag::Null: Py_INCREF(Py_None); return Py_None;
    case ValueTag::NodeRef: return PyLong_FromUnsignedLong(v.as_node_ref());
    case ValueTag::Duration: {
      const Duration& du = v.as_duration();
      Ref d = Ref::steal(PyDict_New());
      if (!d) return nullptr;
      if (!set_item(d.get(), "months", PyLong_FromLong(du.months))) return nullptr;
      if (!set_item(d.get(), "days", PyLong_FromLong(du.days))) return nullptr;
      // Seconds are 64 bits wide, and C `long` has only 32 bits on some platforms, so this field
      // goes through the long long call, unlike months and days.
      if (!set_item(d.get(), "seconds", PyLong_FromLongLong(du.seconds))) return nullptr;
      return d.release();
    }
    case ValueTag::Node: return node_to_dict(v.as_node());
    case ValueTag::Relationship: return rel_to_dict(v.as_relationship());
    case ValueTag::Path: {
      // Path members take exactly the shape of stand-alone nodes and
      // relationships.
      const PathValue& p = v.as_path();
      Ref d = Ref::steal(PyDict_New());
      if (!d) return nullptr;
      if (!set_item(d.get(), "nodes", py::list_of(p.nodes, node_to_dict))) return nullptr;
      if (!set_item(d.get(), "relationships", py::list_of(p.rels, rel_to_dict))) return nullptr;
      return d.release();
    }
    // Members go through value_to_py again, so a list inside a list becomes a nested Python list.
    case ValueTag::List: return py::list_of(v.as_list(), value_to_py);
    case ValueTag::Map: return map_to_dict(v.as_map());
  }
  // Reached only for a tag that matches no case above. A null result without an exception set
  // would itself be an error to the interpreter, so one is raised here.
  PyErr_SetString(PyExc_SystemError, "value_to_py: unknown value variant");
  return nullptr;
}

PyObject* property_map_to_pydict(const absl::flat_hash_map<std::string, Value>& props) {
  return entries_to_dict(props);
}

// The node's own three fields and its properties share one level of the dict, with the own fields
// stored first.
PyObject* node_to_pydict(const NodeSnapshot& node) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (!set_item(d.get(), "type", str_of(node.node_type))) return nullptr;
  if (!set_item(d.get(), "title", value_to_py(node.title))) return nullptr;
  if (!set_item(d.get(), "id", value_to_py(node.id))) return nullptr;
  for (const auto& [key, value] : node.properties) {
    // A stored property of a key's name (CREATE keeps "id" and "title" among
    // the properties too) never hides the node's own type, title or id: a
    // load that changed the title shows here as in Cypher and to_df.
    if (key == "type" || key == "title" || key == "id") continue;
    Ref k = Ref::steal(str_of(key));
    if (!k) return nullptr;
    Ref item = Ref::steal(value_to_py(value));
    if (!item) return nullptr;
    // PyDict_SetItem replaces an existing entry, so without the skip above a stored "title" would
    // overwrite the node's current one.
    if (PyDict_SetItem(d.get(), k.get(), item.get()) < 0) return nullptr;
  }
  return d.release();
}

namespace {

// Stores `value` (a new reference, may be null) under a str key.
bool set_str_key(PyObject* d, const std::string& key, PyObject* value) {
  // The value is owned before the key is built, so it is released even if the key text fails to
  // decode. An entry already stored under the key is replaced.
  Ref v = Ref::steal(value);
  if (!v) return false;
  Ref k = Ref::steal(str_of(key));
  return k && PyDict_SetItem(d, k.get(), v.get()) == 0;
}

// The present parent keys of a group, in their fixed order.
bool put_parent_keys(PyObject* d, const ConnectionGroup& g) {
  // An absent field is skipped and counts as success; false means that a conversion or an
  // insertion failed.
  if (g.parent_id && !set_item(d, "parent_id", value_to_py(*g.parent_id))) return false;
  if (g.parent_type && !set_item(d, "parent_type", str_of(*g.parent_type))) return false;
  if (g.parent_idx && !set_item(d, "parent_idx", PyLong_FromUnsignedLong(*g.parent_idx))) return false;
  return true;
}

// Regroups a flat list by connection type, then by peer title. Two "KNOWS" connections to peers
// titled "Ann" give {"KNOWS": {"Ann": ..., "Ann_2": ...}}: the first creates the inner dict, the
// second finds it and gets the suffix.
PyObject* direction_dict(const std::vector<ConnectionInfo>& conns) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const ConnectionInfo& c : conns) {
    Ref type_key = Ref::steal(str_of(c.connection_type));
    if (!type_key) return nullptr;
    PyObject* inner = PyDict_GetItemWithError(d.get(), type_key.get());  // borrowed
    if (!inner) {
      // The lookup returns null both for a missing key and for a failure, such as an error while
      // comparing keys; only the error indicator tells them apart.
      if (PyErr_Occurred()) return nullptr;
      Ref fresh = Ref::steal(PyDict_New());
      if (!fresh || PyDict_SetItem(d.get(), type_key.get(), fresh.get()) < 0) return nullptr;
      inner = fresh.get();  // the outer dict keeps it alive
    }
    Ref entry = Ref::steal(PyDict_New());
    if (!entry) return nullptr;
    if (!set_item(entry.get(), "node_id", value_to_py(c.peer_id))) return nullptr;
    if (!set_item(entry.get(), "connection_properties", property_map_to_pydict(c.connection_properties)))
      return nullptr;
    // Without node properties the key is left out of the entry rather than set to None.
    if (c.node_properties &&
        !set_item(entry.get(), "node_properties", property_map_to_pydict(*c.node_properties)))
      return nullptr;
    // Titles that are not text share the one name, so a second such peer of the same type is
    // stored as "Unknown_2".
    const std::string peer = c.peer_title.is(ValueTag::String) ? c.peer_title.as_string() : "Unknown";
    // release() hands the entry over, and set_unique_key consumes it even when it fails, so
    // nothing is left to free here.
    if (!set_unique_key(inner, peer, entry.release())) return nullptr;
  }
  return d.release();
}

PyObject* node_connections_dict(const NodeConnections& n) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // The chain stops at the first failure, so no later conversion runs while a Python error is
  // pending. Both directions are present even when empty, as {}.
  if (!set_item(d.get(), "node_id", value_to_py(n.id)) || !set_item(d.get(), "type", str_of(n.node_type)) ||
      !set_item(d.get(), "incoming", direction_dict(n.incoming)) ||
      !set_item(d.get(), "outgoing", direction_dict(n.outgoing)))
    return nullptr;
  return d.release();
}

// The dict may already hold other keys; a node title equal to one of them gets a suffix like a
// repeated title.
bool put_nodes(PyObject* d, const ConnectionGroup& g) {
  for (const NodeConnections& n : g.nodes)
    if (!set_unique_key(d, n.title, node_connections_dict(n))) return false;
  return true;
}

}  // namespace

// Stores `value` under `key`, or, when the dict already holds that key (two
// nodes or groups with one title), under "{key}_2", "{key}_3", ... so that no
// entry is lost.
bool set_unique_key(PyObject* d, const std::string& key, PyObject* value) {
  // The suffix is put on the original key, not on the last attempt, so names run "Ann", "Ann_2",
  // "Ann_3". A node really titled "Ann_2" that is already stored is stepped over in the same way.
  Ref v = Ref::steal(value);
  if (!v) return false;
  std::string k = key;
  for (int n = 2;; ++n) {
    Ref ks = Ref::steal(str_of(k));
    if (!ks) return false;
    int has = PyDict_Contains(d, ks.get());
    if (has < 0) return false;
    if (!has) return PyDict_SetItem(d, ks.get(), v.get()) == 0;
    k = key + "_" + std::to_string(n);
  }
}


PyObject* connections_to_py(const std::vector<ConnectionGroup>& groups, bool parent_info,
                            std::optional<bool> flatten_single_parent) {
  Ref result = Ref::steal(PyDict_New());
  if (!result) return nullptr;
  // An unset flag counts as true. With no groups at all the loop below does nothing and the result
  // is an empty dict; with two or more the flag has no effect.
  if (groups.size() == 1 && flatten_single_parent.value_or(true)) {
    const ConnectionGroup& g = groups.front();
    // Parent keys go in before the nodes, so they keep their plain names: a node titled
    // "parent_title" is then stored as "parent_title_2". The parent title is a field only in this
    // flat form, since the nested form uses it as the outer key.
    if (parent_info && (!put_parent_keys(result.get(), g) ||
                        !set_item(result.get(), "parent_title", str_of(g.title))))
      return nullptr;
    if (!put_nodes(result.get(), g)) return nullptr;
    return result.release();
  }
  for (const ConnectionGroup& g : groups) {
    Ref gd = Ref::steal(PyDict_New());
    if (!gd) return nullptr;
    if (parent_info && !put_parent_keys(gd.get(), g)) return nullptr;
    // Node titles get a dict of their own here, so they cannot meet the parent keys beside it.
    Ref conns = Ref::steal(PyDict_New());
    if (!conns || !put_nodes(conns.get(), g)) return nullptr;
    if (PyDict_SetItemString(gd.get(), "connections", conns.get()) < 0) return nullptr;
    if (!set_unique_key(result.get(), g.title, gd.release())) return nullptr;
  }
  return result.release();
}

PyObject* grouped_values_to_pydict(std::vector<GroupedValue> values) {
  // Works whether or not this thread already holds the lock; the matching release restores the
  // earlier state.
  PyGILState_STATE gil = PyGILState_Ensure();
  // Building inside a lambda makes each failure return land after it, so the list is cleared and
  // the lock released on all paths. The Refs are also destroyed while the lock is still held.
  PyObject* out = [&]() -> PyObject* {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
      const GroupedValue& g = values[i];
      // An unnamed value with parent index 7 becomes "node_7"; with neither name nor index, the
      // third value becomes "result_2", as positions count from 0. A key met again keeps the later
      // value.
      std::string key = g.name ? *g.name
                        : g.parent_idx ? "node_" + std::to_string(*g.parent_idx)
                                       : "result_" + std::to_string(i);
      PyObject* v = nullptr;
      // An error or a value that is not a number becomes None, so one failed group does not fail
      // the whole dict.
      if (!g.error && (g.value.is(ValueTag::UniqueId) || g.value.is(ValueTag::Int64) ||
                       g.value.is(ValueTag::Float64)))
        v = value_to_py(g.value);
      else
        v = py_new_ref(Py_None);
      if (!set_str_key(d.get(), key, v)) return nullptr;
    }
    return d.release();
  }();
  // Released under the lock: the values own no Python objects, but the
  // caller may hold none.
  values.clear();
  PyGILState_Release(gil);
  return out;
}

}  // namespace ombrix::py
