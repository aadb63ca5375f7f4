// Test exports for connection loading: a KnowledgeGraph of this module's own
// class (the same methods as the public one) and read-back of its nodes and
// connections, which no public method offers yet.
#include <Python.h>

#include <chrono>
#include <string>

#include "datatypes/dataframe.h"
#include "datatypes/py_out.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace {

using namespace ombrix;
using ombrix::py::Ref;

using ombrix::testing::graph_of;

// An absent id is sent through Value::null(), so it takes the same conversion as a stored null and
// the two look alike in the result.
PyObject* value_or_none(const std::optional<Value>& v) {
  return py::value_to_py(v ? *v : Value::null());
}

// connections_new_graph(storage=None): an empty graph of this module's class.
PyObject* connections_new_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The parameter table is static because it never changes between calls. "storage" names no kind
  // and no required flag, so it may be left out.
  static const py::Param params[] = {{"storage"}};
  PyObject* slot[1];
  // The slots start uninitialised and are read only once parse_args has succeeded. After that, an
  // optional argument that was not given is recognised by a null slot.
  if (!py::parse_args("connections_new_graph", params, args, nargs, kwnames, slot)) return nullptr;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return nullptr;
  // None counts as "not given": the key is then left out of kwargs altogether, so the constructor
  // applies its own default instead of receiving None.
  if (slot[0] && slot[0] != Py_None && PyDict_SetItemString(kwargs.get(), "storage", slot[0]) != 0)
    return nullptr;
  // PyObject_Call requires a real tuple for the positional arguments, even when there are none.
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  return PyObject_Call(py::knowledge_graph_type(), empty.get(), kwargs.get());
}

// The kind of a stored value: the frame type name ("Int64", "DateTime", ...).
PyObject* kind_of(const Value& v) {
  // The cast to FrameColumnType is made only for tags 0 to 5, so this relies on those Value tags
  // being numbered in the same order as the frame types. Tag 5 is looked up as FrameColumnType(5),
  // while tag 6 gives "other". Reordering either enum changes the names returned here.
  auto tag = static_cast<uint8_t>(v.tag());
  return PyUnicode_FromString(tag <= 5 ? frame_column_type_name(FrameColumnType(tag)) : "other");
}

// connections_edges(graph, kinds=False) -> [(source id, target id, type,
// {property: value})] in edge-index order; with kinds, each value is
// replaced by the name of its kind.
PyObject* connections_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"graph", py::ParamKind::Positional, true}, {"kinds"}};
  PyObject* slot[2];
  if (!py::parse_args("connections_edges", params, args, nargs, kwnames, slot)) return nullptr;
  const DirGraph* g = graph_of(slot[0]);
  bool kinds = false;
  // The graph is tested first, so "kinds" is not converted once the graph argument has been
  // refused. An omitted "kinds" leaves the flag false.
  if (!g || (slot[1] && !py::arg_bool(slot[1], "kinds", kinds))) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // The order of the result is simply the order of edge_references(); nothing is sorted here.
  for (const EdgeRef& e : g->graph.edge_references()) {
    Ref props = Ref::steal(PyDict_New());
    if (!props) return nullptr;
    for (const auto& [k, v] : g->graph.edge_properties(e.index)) {
      // Both branches yield a new reference, which the Ref owns. PyDict_SetItemString takes a
      // reference of its own, so dropping the Ref at the end of each turn is correct.
      Ref pv = Ref::steal(kinds ? kind_of(v) : py::value_to_py(v));
      if (!pv || PyDict_SetItemString(props.get(), g->interner.resolve(k).c_str(), pv.get()) != 0)
        return nullptr;
    }
    // Connection types are stored as interned keys, so the readable name has to be resolved
    // through this graph's interner.
    const std::string& type = g->interner.resolve(e.weight->connection_type);
    Ref src = Ref::steal(value_or_none(g->graph.get_node_id(e.source)));
    Ref dst = Ref::steal(value_or_none(g->graph.get_node_id(e.target)));
    Ref name = Ref::steal(PyUnicode_FromStringAndSize(type.data(), Py_ssize_t(type.size())));
    // The three conversions are checked together before PyTuple_Pack, which must not be given a
    // null item.
    if (!src || !dst || !name) return nullptr;
    Ref item = Ref::steal(PyTuple_Pack(4, src.get(), dst.get(), name.get(), props.get()));
    // PyList_Append adds its own reference, unlike PyList_SetItem, so the item stays owned by its
    // Ref and is released on either outcome.
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  // release() hands the reference to the caller. On the earlier error returns the Ref still owns
  // the list and frees it with whatever was collected so far.
  return list.release();
}

// connections_nodes(graph, node_type) -> {id: (title, {property: value})}.
PyObject* connections_nodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"graph", py::ParamKind::Positional, true},
                                     {"node_type", py::ParamKind::Positional, true}};
  PyObject* slot[2];
  if (!py::parse_args("connections_nodes", params, args, nargs, kwnames, slot)) return nullptr;
  const DirGraph* g = graph_of(slot[0]);
  std::string type;
  if (!g || !py::arg_str(slot[1], "node_type", type)) return nullptr;
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  // This walks every node of the graph and filters by type, so the cost follows the size of the
  // whole graph. A type that matches no node gives an empty dict, not an error.
  for (NodeIndex n : g->graph.node_indices()) {
    const NodeData* node = g->graph.node_weight(n);
    // Node types are compared as interned keys, so the requested name is turned into a key rather
    // than the node's key into text.
    if (node->node_type != intern_key(type)) continue;
    Ref id = Ref::steal(py::value_to_py(node->id_view().to_owned()));
    Ref title = Ref::steal(py::value_to_py(node->title_view().to_owned()));
    Ref props = Ref::steal(py::property_map_to_pydict(node->properties_map(g->interner)));
    if (!id || !title || !props) return nullptr;
    Ref item = Ref::steal(PyTuple_Pack(2, title.get(), props.get()));
    // The id becomes a dict key, so it has to be hashable in Python. If two nodes of the type have
    // ids that compare equal, the later one replaces the earlier, and the dict holds fewer entries
    // than there are nodes.
    if (!item || PyDict_SetItem(out.get(), id.get(), item.get()) != 0) return nullptr;
  }
  return out.release();
}

// connections_temporal(graph) -> {connection type: [(valid_from, valid_to)]}.
PyObject* connections_temporal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"graph", py::ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!py::parse_args("connections_temporal", params, args, nargs, kwnames, slot)) return nullptr;
  const DirGraph* g = graph_of(slot[0]);
  if (!g) return nullptr;
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  // One type may carry several configurations, so each maps to a list in stored order. A type
  // whose configuration list is empty still appears, with an empty list.
  for (const auto& [type, configs] : g->temporal_edge_configs) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const TemporalConfig& c : configs) {
      Ref item = Ref::steal(Py_BuildValue("(ss)", c.valid_from.c_str(), c.valid_to.c_str()));
      if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    if (PyDict_SetItemString(out.get(), type.c_str(), list.get()) != 0) return nullptr;
  }
  return out.release();
}

// connections_typed_peers(graph, connection_type, expired=False) -> the
// number of peers in the outgoing per-type lists of that connection type,
// or None when building them stopped at the deadline (already past with
// `expired`).
PyObject* connections_typed_peers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"graph", py::ParamKind::Positional, true},
                                     {"connection_type", py::ParamKind::Positional, true},
                                     {"expired"}};
  PyObject* slot[3];
  if (!py::parse_args("connections_typed_peers", params, args, nargs, kwnames, slot)) return nullptr;
  const DirGraph* g = graph_of(slot[0]);
  std::string type;
  bool expired = false;
  if (!g || !py::arg_str(slot[1], "connection_type", type) ||
      (slot[2] && !py::arg_bool(slot[2], "expired", expired)))
    return nullptr;
  Deadline deadline;
  // A deadline one second in the past has already expired when the build starts, so the timeout
  // path can be tested without depending on how fast the machine is.
  if (expired) deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto lists = g->graph.typed_adjacency(intern_key(type), Direction::Outgoing, deadline);
  // The result has two levels. An empty outer value means the build stopped at the deadline and
  // becomes None; a null inner pointer means there are no such lists and raises RuntimeError. The
  // outer test must come first, since the inner one dereferences it.
  if (!lists) Py_RETURN_NONE;
  if (!*lists) return PyErr_Format(PyExc_RuntimeError, "no per-type lists for this storage");
  return PyLong_FromSize_t((*lists)->peers.size());
}

// There is no closing null entry, as a plain CPython method table would have, so the table must be
// passed on as an array whose length is known. It has static storage because CPython function
// objects keep a pointer to their PyMethodDef.
PyMethodDef g_methods[] = {
    py::fast_method("connections_typed_peers", connections_typed_peers,
                    OB_DOC("connections_typed_peers(graph, connection_type, expired=False)",
                           "Peers in the outgoing per-type lists, or None when the build timed out.")),
    py::fast_method("connections_temporal", connections_temporal,
                    OB_DOC("connections_temporal(graph)",
                           "The validity configurations of every connection type.")),
    py::fast_method("connections_new_graph", connections_new_graph,
                    OB_DOC("connections_new_graph(storage=None)",
                           "An empty KnowledgeGraph of this module's class.")),
    py::fast_method("connections_edges", connections_edges,
                    OB_DOC("connections_edges(graph, kinds=False)",
                           "Every connection as (source id, target id, type, properties).")),
    py::fast_method("connections_nodes", connections_nodes,
                    OB_DOC("connections_nodes(graph, node_type)",
                           "The nodes of a type as {id: (title, properties)}.")),
};

}  // namespace

// This sits outside the unnamed namespace and has C linkage so that another source file can call
// it by its plain name.
extern "C" int ombrix_testing_add_connections(PyObject* m) {
  return ombrix::testing::add_functions(m, g_methods);
}
