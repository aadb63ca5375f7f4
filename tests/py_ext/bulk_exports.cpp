// Test exports for the bulk loaders: a way to look inside a KnowledgeGraph
// of this module (its nodes, connections, metadata and version), which has
// no public read methods yet.
//
// The graphs are made by this module's own KnowledgeGraph class
// (`bulk_graph()`): the testing module carries its own copy of the class,
// so graphs of the installed module are not accepted here.
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "error_py.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace {

using namespace ombrix;
using ombrix::py::Ref;

// Python-callable functions that make a graph object and copy its contents out as plain Python
// lists, tuples, dicts and ints. Each one parses its arguments into a slot array and returns
// nullptr as soon as a step fails. Those that read a graph do so in a lambda run by
// with_claim<false>, so the DirGraph reference stays inside the lambda and just new Python objects
// leave it. Objects under construction sit in Ref, which drops them on an early return, and
// release() hands the finished one to the caller.
PyObject* str_of(const std::string& s) {
  // The length is passed, so a NUL inside the text is kept. The bytes must be valid UTF-8,
  // otherwise this returns nullptr with a Python error set.
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// bulk_graph(storage=None): a new graph of this module's class.
PyObject* bulk_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"storage"}};
  PyObject* slot[1];
  if (!py::parse_args("bulk_graph", params, args, nargs, kwnames, slot)) return nullptr;
  PyObject* type = py::knowledge_graph_type();
  if (!type) return nullptr;
  // An omitted argument and an explicit None both end in a call without arguments, so the class
  // applies its own default and is not handed a None.
  if (!slot[0] || slot[0] == Py_None) return PyObject_CallNoArgs(type);
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref kw = Ref::steal(PyDict_New());
  // The storage goes in as a keyword, and PyObject_Call needs a real tuple even when there are no
  // positional arguments. The dict takes its own reference, so the slot stays borrowed.
  if (!empty || !kw || PyDict_SetItemString(kw.get(), "storage", slot[0]) < 0) return nullptr;
  return PyObject_Call(type, empty.get(), kw.get());
}

// bulk_nodes(kg, node_type): node dicts ("type", "title", "id", properties)
// of the live nodes of the type, in node-index order.
PyObject* bulk_nodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"kg", py::ParamKind::Positional, true},
                                     {"node_type", py::ParamKind::Positional, true}};
  PyObject* slot[2];
  if (!py::parse_args("bulk_nodes", params, args, nargs, kwnames, slot)) return nullptr;
  std::string type;
  if (!py::arg_str(slot[1], "node_type", type)) return nullptr;
  // The return type is spelled out because the lambda returns both nullptr and a PyObject*, from
  // which no single type can be deduced.
  return py::with_claim<false>(slot[0], [&](const py::KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (NodeIndex n : g.graph.node_indices()) {
      const NodeData* node = g.node_weight(n);
      // Types are compared by resolved text over all node indices, so a type name the graph lacks
      // gives an empty list, not an error.
      if (!node || g.interner.resolve(node->node_type) != type) continue;
      Ref d = Ref::steal(py::node_to_pydict(node->to_node_info(g.interner)));
      // PyList_Append takes its own reference, so d can drop its one at the end of each turn.
      if (!d || PyList_Append(list.get(), d.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// bulk_edges(kg): (source id, connection type, target id, properties) per
// live connection, in edge-index order.
PyObject* bulk_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"kg", py::ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!py::parse_args("bulk_edges", params, args, nargs, kwnames, slot)) return nullptr;
  return py::with_claim<false>(slot[0], [&](const py::KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const EdgeRef& e : g.graph.edge_references()) {
      const NodeData* a = g.node_weight(e.source);
      const NodeData* b = g.node_weight(e.target);
      // A connection is left out when either of its end nodes has no data, since both ids are
      // needed for the tuple.
      if (!a || !b) continue;
      absl::flat_hash_map<std::string, Value> props;
      // Interned keys are turned into names here, because the dict is built from a map keyed by
      // text.
      g.graph.for_each_edge_property(e.index,
                                     [&](InternedKey k, const Value& v) { props.emplace(g.interner.resolve(k), v); });
      Ref src = Ref::steal(py::value_to_py(a->id_view().get()));
      Ref conn = Ref::steal(str_of(g.interner.resolve(e.weight->connection_type)));
      Ref dst = Ref::steal(py::value_to_py(b->id_view().get()));
      Ref pd = Ref::steal(py::property_map_to_pydict(props));
      // This check must come before PyTuple_Pack, which takes a reference to each item and cannot
      // be given a null one.
      if (!src || !conn || !dst || !pd) return nullptr;
      Ref t = Ref::steal(PyTuple_Pack(4, src.get(), conn.get(), dst.get(), pd.get()));
      if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// bulk_version(kg): the graph's version counter.
PyObject* bulk_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"kg", py::ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!py::parse_args("bulk_version", params, args, nargs, kwnames, slot)) return nullptr;
  return py::with_claim<false>(slot[0], [](const py::KgState& s) {
    return PyLong_FromUnsignedLongLong(s.inner->version);
  });
}

// bulk_node_type_metadata(kg, node_type): {property: type name} or None.
PyObject* bulk_node_type_metadata(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const py::Param params[] = {{"kg", py::ParamKind::Positional, true},
                                     {"node_type", py::ParamKind::Positional, true}};
  PyObject* slot[2];
  if (!py::parse_args("bulk_node_type_metadata", params, args, nargs, kwnames, slot)) return nullptr;
  std::string type;
  if (!py::arg_str(slot[1], "node_type", type)) return nullptr;
  return py::with_claim<false>(slot[0], [&](const py::KgState& s) -> PyObject* {
    const TypeNameMap* m = s.inner->get_node_type_metadata(type);
    // None means that nothing is recorded for the type; a recorded but empty map gives an empty
    // dict.
    if (!m) Py_RETURN_NONE;
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    for (const auto& [k, v] : *m) {
      Ref vs = Ref::steal(str_of(v));
      if (!vs || PyDict_SetItemString(d.get(), k.c_str(), vs.get()) < 0) return nullptr;
    }
    return d.release();
  });
}

// The functions take an argument array, a count and keyword names instead of a tuple and a dict,
// so a new entry must have that same signature.
PyMethodDef g_methods[] = {
    py::fast_method("bulk_graph", bulk_graph,
                    OB_DOC("bulk_graph(storage=None)", "A new graph of this module's class.")),
    py::fast_method("bulk_nodes", bulk_nodes,
                    OB_DOC("bulk_nodes(kg, node_type)", "The node dicts of a node type.")),
    py::fast_method("bulk_edges", bulk_edges,
                    OB_DOC("bulk_edges(kg)", "(source id, type, target id, properties) per connection.")),
    py::fast_method("bulk_version", bulk_version,
                    OB_DOC("bulk_version(kg)", "The graph's version counter.")),
    py::fast_method("bulk_node_type_metadata", bulk_node_type_metadata,
                    OB_DOC("bulk_node_type_metadata(kg, node_type)",
                           "The recorded property types of a node type, or None.")),
};

}  // namespace

extern "C" int ombrix_testing_add_bulk(PyObject* module) {
  return ombrix::testing::add_functions(module, g_methods);
}
