// Test exports of the report dictionaries and of the fluent result rows,
// built from plain Python descriptions so the tests need no loader.
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "graph/pyapi/reports_py.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace {

using namespace ombrix;
using ombrix::py::Ref;

// Borrowed item of a dict, or nullptr (None counts as absent).
PyObject* field(PyObject* d, const char* key) {
  // The reference is borrowed and stays valid only while the dict holds the item. Folding None
  // into nullptr lets a test write None for a field it wants left at its default.
  PyObject* v = PyDict_GetItemString(d, key);
  return v == Py_None ? nullptr : v;
}

// An absent field reads as 0. A negative number or a non-integer leaves an exception pending
// instead of stopping here; report_dicts and connections_rows look for it once their records are
// built.
uint64_t u64_field(PyObject* d, const char* key) {
  PyObject* v = field(d, key);
  return v ? PyLong_AsUnsignedLongLong(v) : 0;
}

// An absent field gives an empty string. The result of arg_str is not looked at here, so a caller
// learns of a wrong type from the pending exception.
std::string str_field(PyObject* d, const char* key) {
  std::string out;
  if (PyObject* v = field(d, key)) py::arg_str(v, key, out);
  return out;
}

// A null list gives an empty vector, so leaving out "errors" is the same as passing an empty list.
std::vector<std::string> str_list(PyObject* list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    std::string s;
    py::arg_str(PyList_GetItem(list, i), "item", s);
    out.push_back(s);
  }
  return out;
}

// Fills the fields that the three report types have in common. It is a template because it relies
// only on the members having the same names, not on a shared base class.
template <class R>
void stamp(R& r, PyObject* spec) {
  r.operation = str_field(spec, "operation");
  // Seconds are read as an unsigned number, so a negative value leaves an OverflowError pending.
  // Nanoseconds are narrowed to 32 bits.
  r.timestamp = UtcTimestamp{static_cast<int64_t>(u64_field(spec, "seconds")),
                             static_cast<uint32_t>(u64_field(spec, "nanos"))};
  // PyFloat_AsDouble also takes an int, so 5 is stored as 5.0. Without the field the report keeps
  // its own initial value.
  if (PyObject* t = field(spec, "processing_time_ms")) r.processing_time_ms = PyFloat_AsDouble(t);
  r.errors = str_list(field(spec, "errors"));
}

// report_dicts(spec) -> (stored dict, add-method dict). spec["kind"] is
// "node", "connection" or "calculation"; the add-method dict (None for
// calculations) issues the add method's warnings.
PyObject* report_dicts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"spec", py::ParamKind::Positional, true}};
  PyObject* spec = nullptr;
  if (!py::parse_args("report_dicts", params, args, nargs, kwnames, &spec)) return nullptr;
  if (!PyDict_Check(spec)) {
    py::raise_arg_type_error("spec", py::not_instance_reason(spec, "dict"));
    return nullptr;
  }
  // Only "node" and "connection" are compared; every other text, and a missing kind, takes the
  // calculation branch.
  const std::string kind = str_field(spec, "kind");
  // Both start empty, so the check after the branches also notices a conversion that returned
  // nullptr.
  Ref stored, added;
  if (kind == "node") {
    NodeOperationReport r;
    stamp(r, spec);
    r.nodes_created = u64_field(spec, "nodes_created");
    r.nodes_updated = u64_field(spec, "nodes_updated");
    r.nodes_skipped = u64_field(spec, "nodes_skipped");
    stored = Ref::steal(py::stored_report_to_pydict(r));
    // Returning here keeps the add-method conversion, which issues warnings, from running after a
    // failed one.
    if (!stored) return nullptr;
    added = Ref::steal(py::add_nodes_result(r));
  } else if (kind == "connection") {
    ConnectionOperationReport r;
    stamp(r, spec);
    r.connections_created = u64_field(spec, "connections_created");
    r.connections_skipped = u64_field(spec, "connections_skipped");
    r.stubs_vivified = u64_field(spec, "stubs_vivified");
    r.property_fields_tracked = u64_field(spec, "property_fields_tracked");
    stored = Ref::steal(py::stored_report_to_pydict(r));
    if (!stored) return nullptr;
    // The connection type is not a field of the report, so it is read from the spec and passed
    // beside it.
    added = Ref::steal(py::add_connections_result(r, str_field(spec, "connection_type")));
  } else {
    CalculationOperationReport r;
    stamp(r, spec);
    r.expression = str_field(spec, "expression");
    r.nodes_processed = u64_field(spec, "nodes_processed");
    r.nodes_updated = u64_field(spec, "nodes_updated");
    r.nodes_with_errors = u64_field(spec, "nodes_with_errors");
    // This compares identity, so only True itself counts; 1 or a non-empty string reads as false.
    r.is_aggregation = field(spec, "is_aggregation") == Py_True;
    stored = Ref::steal(py::stored_report_to_pydict(r));
    // None fills the second place, so the result is a pair for every kind.
    added = Ref::borrow(Py_None);
  }
  // This is where errors left pending by the field helpers surface. Returning a tuple with an
  // exception still set would make CPython raise SystemError instead.
  if (PyErr_Occurred() || !stored || !added) return nullptr;
  return PyTuple_Pack(2, stored.get(), added.get());
}

// A null dict gives an empty map. PyDict_Next hands out borrowed references and needs the dict to
// keep its size during the loop, so the body only reads from it.
absl::flat_hash_map<std::string, Value> value_map(PyObject* d) {
  absl::flat_hash_map<std::string, Value> out;
  if (!d) return out;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d, &pos, &k, &v)) {
    std::string key;
    py::arg_str(k, "key", key);
    out.emplace(key, py::py_id_to_value(v));
  }
  return out;
}

// Builds the records for one direction of a node; connections_rows calls it once for "incoming"
// and once for "outgoing". A null list means no connections.
std::vector<ConnectionInfo> infos(PyObject* list) {
  std::vector<ConnectionInfo> out;
  if (!list) return out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* c = PyList_GetItem(list, i);
    ConnectionInfo info;
    info.connection_type = str_field(c, "type");
    // The peer fields bypass field(), so None reaches the converter as a value instead of counting
    // as absent. Each description is expected to have both keys.
    info.peer_id = py::py_id_to_value(PyDict_GetItemString(c, "peer_id"));
    info.peer_title = py::py_id_to_value(PyDict_GetItemString(c, "peer_title"));
    info.connection_properties = value_map(field(c, "props"));
    // node_properties is assigned only when the description has the key with a dict; an empty dict
    // still assigns an empty map.
    if (PyObject* np = field(c, "node_props")) info.node_properties = value_map(np);
    out.push_back(std::move(info));
  }
  return out;
}

// connections_to_py(groups, parent_info, flatten_single_parent) over plain
// dict descriptions of the records.
PyObject* connections_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"groups", py::ParamKind::Positional, true},
                                     {"parent_info"},
                                     {"flatten_single_parent"}};
  // The slots follow the order of params: 0 is groups, 1 is parent_info and 2 is
  // flatten_single_parent.
  PyObject* slot[3];
  if (!py::parse_args("connections_rows", params, args, nargs, kwnames, slot)) return nullptr;
  // The optionals keep "not given" apart from False. For parent_info the two end up the same,
  // while flatten is passed on as an optional so that connections_to_py can treat them
  // differently.
  std::optional<bool> parent_info, flatten;
  if (!py::arg_opt_bool(slot[1], "parent_info", parent_info) ||
      !py::arg_opt_bool(slot[2], "flatten_single_parent", flatten))
    return nullptr;
  std::vector<ConnectionGroup> groups;
  for (Py_ssize_t i = 0; i < PyList_Size(slot[0]); ++i) {
    PyObject* g = PyList_GetItem(slot[0], i);
    ConnectionGroup group;
    group.title = str_field(g, "title");
    // The parent fields are set only when present, so a group described without them keeps the
    // initial values of the record.
    if (field(g, "parent_type")) group.parent_type = str_field(g, "parent_type");
    if (field(g, "parent_idx")) group.parent_idx = static_cast<uint32_t>(u64_field(g, "parent_idx"));
    if (PyObject* pid = field(g, "parent_id")) group.parent_id = py::py_id_to_value(pid);
    PyObject* nodes = field(g, "nodes");
    // Testing nodes in the loop condition makes a group without that key an empty group and keeps
    // PyList_Size away from a null pointer.
    for (Py_ssize_t j = 0; nodes && j < PyList_Size(nodes); ++j) {
      PyObject* n = PyList_GetItem(nodes, j);
      NodeConnections nc;
      nc.title = str_field(n, "title");
      nc.node_type = str_field(n, "node_type");
      nc.id = py::py_id_to_value(PyDict_GetItemString(n, "id"));
      nc.incoming = infos(field(n, "incoming"));
      nc.outgoing = infos(field(n, "outgoing"));
      group.nodes.push_back(std::move(nc));
    }
    groups.push_back(std::move(group));
  }
  // Conversion errors from anywhere in the nested loops are noticed here, before the records are
  // turned into Python objects.
  if (PyErr_Occurred()) return nullptr;
  return py::connections_to_py(groups, parent_info.value_or(false), flatten);
}

// grouped_values_to_pydict over (name, error, parent_idx, value) tuples.
PyObject* grouped_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"rows", py::ParamKind::Positional, true}};
  PyObject* rows = nullptr;
  if (!py::parse_args("grouped_values", params, args, nargs, kwnames, &rows)) return nullptr;
  std::vector<GroupedValue> values;
  for (Py_ssize_t i = 0; i < PyList_Size(rows); ++i) {
    PyObject* t = PyList_GetItem(rows, i);
    GroupedValue g;
    // The items are borrowed from the tuple, which the list keeps alive; the order is name, error,
    // parent index, value.
    PyObject* name = PyTuple_GetItem(t, 0);
    PyObject* err = PyTuple_GetItem(t, 1);
    PyObject* idx = PyTuple_GetItem(t, 2);
    // The assignment before the comma gives the optional an empty string, so that *g.name exists
    // when arg_str writes into it. None skips both and leaves the optional unset; the error text
    // below works the same way.
    if (name != Py_None) g.name = std::string(), py::arg_str(name, "name", *g.name);
    if (err != Py_None) g.error = std::string(), py::arg_str(err, "error", *g.error);
    if (idx != Py_None) g.parent_idx = static_cast<uint32_t>(PyLong_AsUnsignedLong(idx));
    // None is not filtered out here, so unlike the three items before it, it goes through the
    // converter.
    g.value = py::py_id_to_value(PyTuple_GetItem(t, 3));
    values.push_back(std::move(g));
  }
  if (PyErr_Occurred()) return nullptr;
  // The rows are moved into the call, so values must not be used after it.
  return py::grouped_values_to_pydict(std::move(values));
}

PyMethodDef g_methods[] = {
    py::fast_method("report_dicts", report_dicts,
                    OB_DOC("report_dicts(spec)", "(stored dict, add-method dict) of one report.")),
    py::fast_method("connections_rows", connections_rows,
                    OB_DOC("connections_rows(groups, parent_info=None, flatten_single_parent=None)",
                           "connections_to_py over plain descriptions of the records.")),
    py::fast_method("grouped_values", grouped_values,
                    OB_DOC("grouped_values(rows)", "grouped_values_to_pydict over tuples.")),
};

}  // namespace

extern "C" int ombrix_testing_add_reports(PyObject* m) {
  return ombrix::testing::add_functions(m, g_methods);
}
