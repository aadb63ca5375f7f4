// Test exports that build ResultView objects directly: from Python rows,
// from lazy binding rows over a graph, and from a graph's nodes, so that the
// view can be checked before the query methods hand views back.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datatypes/py_in.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/pyapi/result_view.h"
#include "py/args.h"
#include "py/ref.h"
#include "testing_util.h"

namespace {

using ombrix::Value;
using ombrix::py::Param;
using ombrix::py::ParamKind;
namespace cypher = ombrix::cypher;

// The error indicator decides, not the returned number: a failed conversion yields the all-ones
// value, which is also what 18446744073709551615 gives. No exception may be pending on entry, or a
// good number would be reported as a failure.
bool read_u64(PyObject* o, uint64_t& out) {
  out = PyLong_AsUnsignedLongLong(o);
  return !PyErr_Occurred();
}

// A tuple of exactly `n` items, or nullptr with TypeError.
bool is_tuple_of(PyObject* o, Py_ssize_t n, const char* what) {
  // The exact length is what lets callers use PyTuple_GetItem with fixed indices without checking
  // each result.
  if (PyTuple_Check(o) && PyTuple_Size(o) == n) return true;
  PyErr_Format(PyExc_TypeError, "%s must be a tuple of %zd items", what, n);
  return false;
}

// Rows are appended as they are read, so after a failure out may hold the earlier ones;
// rv_result_view then drops the whole result.
bool read_rows(PyObject* rows, std::vector<std::vector<Value>>& out) {
  if (!PyList_Check(rows)) {
    PyErr_SetString(PyExc_TypeError, "rows must be a list of lists");
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_Size(rows); ++i) {
    PyObject* row = PyList_GetItem(rows, i);
    // Checked before the inner loop, because PyList_Size on another type returns -1, which would
    // end the loop at once with an exception pending.
    if (!PyList_Check(row)) {
      PyErr_SetString(PyExc_TypeError, "rows must be a list of lists");
      return false;
    }
    std::vector<Value> values;
    for (Py_ssize_t k = 0; k < PyList_Size(row); ++k)
      values.push_back(ombrix::py::py_id_to_value(PyList_GetItem(row, k)));
    out.push_back(std::move(values));
  }
  return true;
}

// stats: 6 ints; profile: list of (clause, rows_in, rows_out, elapsed_us);
// diagnostics: (elapsed_ms, timed_out, timeout_ms or None).
bool read_extras(PyObject* stats, PyObject* profile, PyObject* diagnostics, cypher::CypherResult& r) {
  // A null pointer (keyword left out) and None mean the same: the part stays unset. The profile
  // and the diagnostics follow this rule too.
  if (stats && stats != Py_None) {
    if (!is_tuple_of(stats, 6, "stats")) return false;
    ombrix::MutationStats s;
    // The order of these pointers fixes the meaning of the tuple: (1, 0, 3, 0, 0, 0) is one node
    // created and three properties set. It must stay in step with the order that the tests write.
    uint64_t* fields[] = {&s.nodes_created, &s.relationships_created, &s.properties_set,
                          &s.nodes_deleted, &s.relationships_deleted, &s.properties_removed};
    for (Py_ssize_t i = 0; i < 6; ++i)
      if (!read_u64(PyTuple_GetItem(stats, i), *fields[i])) return false;
    // Stored only after all six numbers were read, so a bad tuple leaves r.stats as it was.
    r.stats = s;
  }
  if (profile && profile != Py_None) {
    // Creating the vector before the loop makes an empty list a present but empty profile, which
    // differs from no profile at all.
    r.profile.emplace();
    for (Py_ssize_t i = 0; i < PyList_Size(profile); ++i) {
      PyObject* item = PyList_GetItem(profile, i);
      if (!is_tuple_of(item, 4, "profile item")) return false;
      cypher::ClauseProfile p;
      if (!ombrix::py::arg_str(PyTuple_GetItem(item, 0), "clause", p.clause) ||
          !read_u64(PyTuple_GetItem(item, 1), p.rows_in) || !read_u64(PyTuple_GetItem(item, 2), p.rows_out) ||
          !read_u64(PyTuple_GetItem(item, 3), p.elapsed_us))
        return false;
      r.profile->push_back(std::move(p));
    }
  }
  if (diagnostics && diagnostics != Py_None) {
    if (!is_tuple_of(diagnostics, 3, "diagnostics")) return false;
    cypher::Diagnostics d;
    if (!read_u64(PyTuple_GetItem(diagnostics, 0), d.elapsed_ms)) return false;
    // Any object with a truth value will do; it need not be a bool.
    d.timed_out = PyObject_IsTrue(PyTuple_GetItem(diagnostics, 1)) == 1;
    PyObject* timeout = PyTuple_GetItem(diagnostics, 2);
    // None leaves timeout_ms unset, while 0 is stored as a limit of 0, so the two remain distinct.
    if (timeout != Py_None) {
      uint64_t t = 0;
      if (!read_u64(timeout, t)) return false;
      d.timeout_ms = t;
    }
    r.diagnostics = d;
  }
  return true;
}

// result_view(columns, rows, *, stats=None, profile=None, diagnostics=None):
// a materialised view; cells are converted like ids (None, bool, int, float,
// str).
PyObject* rv_result_view(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"columns", ParamKind::Positional, true},
                                 {"rows", ParamKind::Positional, true},
                                 {"stats", ParamKind::KeywordOnly},
                                 {"profile", ParamKind::KeywordOnly},
                                 {"diagnostics", ParamKind::KeywordOnly}};
  // Filled in the order of params, so a[0] and a[1] are the required arguments and a[2] to a[4]
  // the keyword-only ones.
  PyObject* a[5];
  if (!ombrix::py::parse_args("result_view", params, args, nargs, kwnames, a)) return nullptr;
  cypher::CypherResult r;
  // The readers run left to right and stop at the first failure, so the exception raised belongs
  // to the first bad argument and no later reader starts with it pending.
  if (!ombrix::testing::str_list(a[0], "columns", r.columns) || !read_rows(a[1], r.rows) ||
      !read_extras(a[2], a[3], a[4], r))
    return nullptr;
  return ombrix::py::result_view_from_materialised(std::move(r));
}

// One binding: ("node", index), ("edge", index) or ("value", object).
bool read_binding(PyObject* name, PyObject* spec, cypher::BindingRow& row) {
  // The kind picks which of the row's three maps receives the name; rv_lazy_view calls this once
  // for each entry of a binding dict.
  std::string var, kind;
  if (!ombrix::py::arg_str(name, "binding", var) || !is_tuple_of(spec, 2, "binding") ||
      !ombrix::py::arg_str(PyTuple_GetItem(spec, 0), "kind", kind))
    return false;
  PyObject* what = PyTuple_GetItem(spec, 1);
  // Values are handled before the index is parsed, because their second item can be an object of
  // another type and would fail as an index.
  if (kind == "value") {
    row.values.insert(var, ombrix::py::py_id_to_value(what));
    return true;
  }
  uint32_t index = 0;
  // The index is parsed before the kind is known to be valid, so ("path", 3) gets as far as the
  // "unknown binding kind" ValueError below.
  if (!ombrix::py::arg_u32(what, "index", index)) return false;
  if (kind == "node") {
    row.nodes.insert(var, index);
  } else if (kind == "edge") {
    // Only the last member comes from the test; the other two are fixed at 0.
    row.edges.insert(var, cypher::EdgeBinding{0, 0, index});
  } else {
    PyErr_Format(PyExc_ValueError, "unknown binding kind '%s'", kind.c_str());
    return false;
  }
  return true;
}

// lazy_view(graph, columns, bindings, items): a lazy view over the graph of a
// KnowledgeGraph (the same graph object, not a copy). `bindings` is a list of
// dicts name -> binding; `items` a list of (variable, property) pairs, where
// property None means the variable itself and variable None an expression of
// another kind (a literal).
PyObject* rv_lazy_view(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"graph", ParamKind::Positional, true},
                                 {"columns", ParamKind::Positional, true},
                                 {"bindings", ParamKind::Positional, true},
                                 {"items", ParamKind::Positional, true}};
  PyObject* a[4];
  if (!ombrix::py::parse_args("lazy_view", params, args, nargs, kwnames, a)) return nullptr;
  // The state is needed, not just the graph, because the view is given state->inner at the end.
  ombrix::py::KgState* state = ombrix::testing::state_of(a[0]);
  if (!state) return nullptr;
  cypher::CypherResult r;
  if (!ombrix::testing::str_list(a[1], "columns", r.columns)) return nullptr;
  // Both lists are checked before either loop: PyList_Size on another type returns -1, so the loop
  // would be skipped and a view built with an exception pending.
  if (!PyList_Check(a[2]) || !PyList_Check(a[3])) {
    PyErr_SetString(PyExc_TypeError, "bindings and items must be lists");
    return nullptr;
  }
  cypher::LazyBacking lazy;
  for (Py_ssize_t i = 0; i < PyList_Size(a[2]); ++i) {
    PyObject* dict = PyList_GetItem(a[2], i);
    if (!PyDict_Check(dict)) {
      PyErr_SetString(PyExc_TypeError, "each binding row must be a dict");
      return nullptr;
    }
    cypher::BindingRow row;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // The key and the value are borrowed, and read_binding only reads them, so the dict keeps its
    // size as PyDict_Next requires.
    while (PyDict_Next(dict, &pos, &key, &value))
      if (!read_binding(key, value, row)) return nullptr;
    lazy.rows.push_back(std::move(row));
  }
  for (Py_ssize_t i = 0; i < PyList_Size(a[3]); ++i) {
    PyObject* item = PyList_GetItem(a[3], i);
    if (!is_tuple_of(item, 2, "item")) return nullptr;
    PyObject* var_obj = PyTuple_GetItem(item, 0);
    PyObject* prop_obj = PyTuple_GetItem(item, 1);
    cypher::ReturnItem ri;
    // Three shapes are possible: ("n", None) becomes the variable n, ("n", "age") the property age
    // of n, and (None, x) the literal 1, where x is ignored.
    if (var_obj == Py_None) {
      ri.expression = cypher::Expression::literal(Value::int64(1));
    } else {
      std::string var, prop;
      if (!ombrix::py::arg_str(var_obj, "variable", var)) return nullptr;
      if (prop_obj == Py_None) {
        ri.expression = cypher::Expression::variable(var);
      } else {
        if (!ombrix::py::arg_str(prop_obj, "property", prop)) return nullptr;
        ri.expression = cypher::Expression::property(var, prop);
      }
    }
    lazy.items.push_back(std::move(ri));
  }
  r.lazy = std::move(lazy);
  r.rows = {{Value::string("dropped")}};  // a lazy view must not show these
  // The graph is handed over as state->inner, not cloned, so set_property_in_place on the same
  // KnowledgeGraph can change what the view reads as long as state->inner still refers to that
  // graph.
  return ombrix::py::result_view_from_cypher(std::move(r), state->inner);
}

// node_view(graph, indices): the view of `collect` over those node indices.
PyObject* rv_node_view(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"graph", ParamKind::Positional, true},
                                 {"indices", ParamKind::Positional, true}};
  PyObject* a[2];
  if (!ombrix::py::parse_args("node_view", params, args, nargs, kwnames, a)) return nullptr;
  // Read access is enough here, since result_view_from_nodes gets the graph itself and not the
  // state's handle to it.
  const ombrix::DirGraph* graph = ombrix::testing::graph_of(a[0]);
  if (!graph) return nullptr;
  if (!PyList_Check(a[1])) {
    PyErr_SetString(PyExc_TypeError, "indices must be a list");
    return nullptr;
  }
  // The indices keep the order and the duplicates of the list, so [2, 0, 2] is passed on as three
  // entries.
  std::vector<uint32_t> nodes;
  for (Py_ssize_t i = 0; i < PyList_Size(a[1]); ++i) {
    uint32_t n = 0;
    if (!ombrix::py::arg_u32(PyList_GetItem(a[1], i), "indices", n)) return nullptr;
    nodes.push_back(n);
  }
  return ombrix::py::result_view_from_nodes(*graph, nodes);
}

// set_property_in_place(graph, node, name, value): writes a node property
// into the graph object itself, bypassing copy-on-write, so that a test can
// tell a cached lazy row from a recomputed one.
PyObject* rv_set_property_in_place(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"graph", ParamKind::Positional, true},
                                 {"node", ParamKind::Positional, true},
                                 {"name", ParamKind::Positional, true},
                                 {"value", ParamKind::Positional, true}};
  PyObject* a[4];
  if (!ombrix::py::parse_args("set_property_in_place", params, args, nargs, kwnames, a)) return nullptr;
  ombrix::py::KgState* state = ombrix::testing::state_of(a[0]);
  if (!state) return nullptr;
  uint32_t node = 0;
  std::string name;
  if (!ombrix::py::arg_u32(a[1], "node", node) || !ombrix::py::arg_str(a[2], "name", name)) return nullptr;
  // This refers to the very graph that state->inner points to. Nothing is copied before the write,
  // so another holder of that graph sees the new value.
  ombrix::DirGraph& g = *state->inner;
  ombrix::NodeData* data = g.graph.node_weight_mut(node);
  // An index without a node gives a null pointer, reported as IndexError before anything is
  // interned or written.
  if (!data) {
    PyErr_SetString(PyExc_IndexError, "no such node");
    return nullptr;
  }
  // Properties are keyed by interned names, so the name is interned first, which adds it to the
  // graph's interner if it is new. A false result means the value was not stored and becomes a
  // RuntimeError.
  if (!data->properties.insert(g.interner.get_or_intern(name), ombrix::py::py_id_to_value(a[3]))) {
    PyErr_SetString(PyExc_RuntimeError, "property write refused");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    ombrix::py::fast_method("result_view", rv_result_view,
                            OB_DOC("result_view(columns, rows, *, stats=None, profile=None, diagnostics=None)",
                                   "A materialised ResultView.")),
    ombrix::py::fast_method("lazy_view", rv_lazy_view,
                            OB_DOC("lazy_view(graph, columns, bindings, items)", "A lazy ResultView.")),
    ombrix::py::fast_method("node_view", rv_node_view,
                            OB_DOC("node_view(graph, indices)", "The ResultView of those nodes.")),
    ombrix::py::fast_method("set_property_in_place", rv_set_property_in_place,
                            OB_DOC("set_property_in_place(graph, node, name, value)",
                                   "Writes a node property without copy-on-write.")),
};

}  // namespace

extern "C" int ombrix_testing_add_result_view(PyObject* m) {
  // The classes are added before the functions, so they are in place before a test can ask for a
  // view. A failure skips the functions and makes the module's import fail.
  if (ombrix::py::add_result_view_classes(m) < 0) return -1;
  return ombrix::testing::add_functions(m, g_methods);
}
