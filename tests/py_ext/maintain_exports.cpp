// Test exports for the maintenance and index methods: direct engine access to
// a KnowledgeGraph of this module's own class (the same methods as the
// public one) for what no public method does yet: adding nodes and
// connections without a DataFrame, deleting nodes, reading nodes back,
// placing a selection, and asking the indexes directly.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "graph/io/graph_file.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace {

using namespace ombrix;
using ombrix::py::Ref;

using ombrix::testing::state_of;

// Builds a parameter list in which each name is positional and required, then leaves the matching
// to py::parse_args. The out array needs one slot per name: three names go with a[3]. On false the
// caller returns null at once, so the slots are read only after a successful parse.
bool parse(const char* fname, std::initializer_list<const char*> names, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  std::vector<py::Param> params;
  for (const char* n : names) params.push_back({n, py::ParamKind::Positional, true});
  return py::parse_args(fname, params, args, nargs, kwnames, out);
}

// Appends to out without clearing it, so callers pass an empty vector. On false a Python exception
// is set and out may already hold the items before the bad one. Both callers return before using
// it.
bool u32_list(PyObject* o, const char* arg, std::vector<uint32_t>& out) {
  if (!PyList_Check(o)) {
    py::raise_arg_type_error(arg, py::not_instance_reason(o, "list"));
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
    uint32_t v = 0;
    // PyList_GetItem gives a borrowed reference, so nothing has to be released here.
    if (!py::arg_u32(PyList_GetItem(o, i), arg, v)) return false;
    out.push_back(v);
  }
  return true;
}

// Returns a new reference, or null with the exception set. Keeps the order and the duplicates of
// the input: {4, 2, 4} becomes [4, 2, 4].
PyObject* u32_list_obj(const std::vector<uint32_t>& v) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (uint32_t n : v) {
    Ref item = Ref::steal(PyLong_FromUnsignedLong(n));
    // PyList_Append takes its own reference to the item, so the Ref still has to drop the one it
    // holds. On failure the list Ref frees the partly filled list as well.
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// The ids of the nodes (sorted by their Python form), or None for none.
PyObject* ids_of(const DirGraph& g, const std::optional<std::vector<uint32_t>>& nodes) {
  // A missing vector and an empty one are different answers: the first becomes None, the second
  // goes on and becomes [].
  if (!nodes) Py_RETURN_NONE;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (uint32_t n : *nodes) {
    auto id = g.graph.get_node_id(n);
    // A node index for which the graph has no id is listed as a default Value instead of being
    // dropped, so the list has one entry for each index.
    Ref item = Ref::steal(py::value_to_py(id ? *id : Value()));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  // Sorting makes the answer independent of the order in which an index stores its nodes. It uses
  // Python's own comparison, so ids that Python cannot order, such as 1 and "a" together, raise
  // TypeError and the call returns null.
  if (PyList_Sort(list.get()) != 0) return nullptr;
  return list.release();
}

PyObject* maintain_new_graph(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  // With no parameters and no slots to fill, this call only serves to reject arguments that were
  // passed by mistake.
  if (!py::parse_args("maintain_new_graph", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return PyObject_CallNoArgs(py::knowledge_graph_type());
}

// rows: a list of (id, title, {property: value}); values convert as query
// parameters do (None, bool, int, float, str). Files the nodes the way a
// loader does: type list, one index-upkeep call for the batch.
PyObject* maintain_add_nodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse("maintain_add_nodes", {"graph", "node_type", "rows"}, args, nargs, kwnames, a)) return nullptr;
  // The result is tested together with the type name below. When either step fails, null goes back
  // to Python with no graph access made.
  py::KgState* s = state_of(a[0]);
  std::string type;
  if (!s || !py::arg_str(a[1], "node_type", type)) return nullptr;
  if (!PyList_Check(a[2])) {
    py::raise_arg_type_error("rows", py::not_instance_reason(a[2], "list"));
    return nullptr;
  }
  // Holds one row as engine values. The rows are all converted before the graph is touched, so a
  // malformed row late in the list leaves the graph as it was.
  struct Row {
    Value id, title;
    std::vector<std::pair<std::string, Value>> props;
  };
  std::vector<Row> rows;
  for (Py_ssize_t i = 0; i < PyList_Size(a[2]); ++i) {
    PyObject* t = PyList_GetItem(a[2], i);
    // Folds the shape checks into one pointer: d is set only when t is a tuple of exactly three,
    // which also makes the item reads at positions 0 and 1 below valid.
    PyObject* d = PyTuple_Check(t) && PyTuple_Size(t) == 3 ? PyTuple_GetItem(t, 2) : nullptr;
    if (!d || !PyDict_Check(d)) {
      PyErr_SetString(PyExc_TypeError, "rows: (id, title, dict) tuples expected");
      return nullptr;
    }
    // Id, title and property values share one conversion, and the lookup functions below use it
    // for their search values too, so both sides are built alike.
    Row r{py::py_id_to_value(PyTuple_GetItem(t, 0)), py::py_id_to_value(PyTuple_GetItem(t, 1)), {}};
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    // PyDict_Next hands out borrowed references and keeps its place in pos, which must start at 0.
    // The dict must not gain or lose keys during the walk.
    while (PyDict_Next(d, &pos, &k, &v)) {
      std::string name;
      if (!py::arg_str(k, "rows", name)) return nullptr;
      r.props.emplace_back(std::move(name), py::py_id_to_value(v));
    }
    rows.push_back(std::move(r));
  }
  // Write access is requested only now, after the last input check, so a rejected call never gets
  // this far.
  DirGraph& g = s->graph_for_write();
  // The type name is interned once and the key reused for the whole batch. The type list further
  // down is still addressed by the plain string.
  const InternedKey tk = g.interner.get_or_intern(type);
  std::vector<uint32_t> added;
  for (Row& r : rows) {
    PropertyMap m;
    // Property names become interned keys of this graph's own interner. The same interner has to
    // be used to turn them back into names when the node is read.
    for (auto& [name, v] : r.props) m.insert_or_assign(g.interner.get_or_intern(name), std::move(v));
    // Id and title are moved out of the row, so r must not be read after this statement.
    auto n = g.graph.add_node(
        NodeData(tk, std::move(r.id), std::move(r.title), PropertyStorage::from_map(std::move(m))));
    if (!n) {
      PyErr_SetString(PyExc_RuntimeError, n.error().message().c_str());
      return nullptr;
    }
    // Appending keeps the type list in insertion order, which is the order maintain_nodes reports.
    // A type seen for the first time gets its list here.
    g.type_indices.get_mut_or_insert(type).push_back(*n);
    added.push_back(*n);
  }
  // Runs after the loop, when the new nodes are both stored and present in the type list, so index
  // upkeep sees the finished state of the batch.
  g.index_nodes_changed(added);
  return u32_list_obj(added);
}

// pairs: a list of (source index, target index).
PyObject* maintain_add_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse("maintain_add_edges", {"graph", "connection_type", "pairs"}, args, nargs, kwnames, a))
    return nullptr;
  py::KgState* s = state_of(a[0]);
  std::string type;
  if (!s || !py::arg_str(a[1], "connection_type", type)) return nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (Py_ssize_t i = 0; PyList_Check(a[2]) && i < PyList_Size(a[2]); ++i) {
    PyObject* t = PyList_GetItem(a[2], i);
    uint32_t src = 0, dst = 0;
    // The order of the tests matters: the tuple shape is confirmed before its items are read. A
    // tuple such as (1, 2, 3) fails on its size, without any conversion being tried.
    if (!PyTuple_Check(t) || PyTuple_Size(t) != 2 || !py::arg_u32(PyTuple_GetItem(t, 0), "pairs", src) ||
        !py::arg_u32(PyTuple_GetItem(t, 1), "pairs", dst)) {
      // arg_u32 may already have set a more exact error. The general message is used only when the
      // shape test failed and no exception is pending.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "pairs: (source, target) tuples expected");
      return nullptr;
    }
    pairs.emplace_back(src, dst);
  }
  DirGraph& g = s->graph_for_write();
  const InternedKey ck = g.interner.get_or_intern(type);
  for (auto [src, dst] : pairs) {
    // The connection is created without properties. A false result means that the source or the
    // target is not a live node, and is reported as ValueError.
    if (!g.graph.add_edge(src, dst, EdgeData(ck, {}))) {
      PyErr_SetString(PyExc_ValueError, "edge endpoint is not a live node");
      return nullptr;
    }
  }
  // Counts per connection type kept from before this call no longer match once connections were
  // added, so they are dropped.
  g.invalidate_edge_type_counts();
  Py_RETURN_NONE;
}

// Removes nodes with their connections, as node deletion does; returns how
// many were live.
PyObject* maintain_delete_nodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse("maintain_delete_nodes", {"graph", "nodes"}, args, nargs, kwnames, a)) return nullptr;
  py::KgState* s = state_of(a[0]);
  std::vector<uint32_t> nodes;
  if (!s || !u32_list(a[1], "nodes", nodes)) return nullptr;
  DirGraph& g = s->graph_for_write();
  size_t removed = 0;
  for (uint32_t n : nodes) {
    // The type has to be read before the removal, because afterwards the node is no longer there
    // to ask.
    auto type = g.graph.node_type_of(n);
    // An index that is not live is passed over and not counted. With nodes [5, 5] and node 5 live,
    // the first pass removes it, the second finds nothing, and the result is 1.
    if (!g.graph.remove_node(n)) continue;
    ++removed;
    // The type list is separate from the node storage and has to be updated by hand. std::erase
    // keeps the order of the remaining entries, but scans the whole list for each deleted node.
    if (type) std::erase(g.type_indices.get_mut_or_insert(g.interner.resolve(*type)), n);
  }
  // Receives the full request, including indices that were not live, and runs once after the last
  // removal.
  g.index_nodes_changed(nodes);
  // Removing a node takes its connections along, so the counts per connection type change even
  // though no connection was named.
  g.invalidate_edge_type_counts();
  return PyLong_FromSize_t(removed);
}

// The node dicts of a type, in type-list order.
PyObject* maintain_nodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse("maintain_nodes", {"graph", "node_type"}, args, nargs, kwnames, a)) return nullptr;
  py::KgState* s = state_of(a[0]);
  std::string type;
  if (!s || !py::arg_str(a[1], "node_type", type)) return nullptr;
  // Reading goes through a const reference to the inner graph, so this function asks for no write
  // access.
  const DirGraph& g = *s->inner;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // A type without a list gives an empty Python list, not None and not an error.
  if (auto ids = g.type_indices.get(type)) {
    for (uint32_t n : *ids) {
      const NodeData* node = g.graph.node_weight(n);
      // An entry in the type list whose node is gone is skipped, so the result can be shorter than
      // the list.
      if (!node) continue;
      Ref d = Ref::steal(py::node_to_pydict(node->to_node_info(g.interner)));
      if (!d || PyList_Append(list.get(), d.get()) != 0) return nullptr;
    }
  }
  return list.release();
}

// Ids found by the equality index, or None when the index gives no answer.
PyObject* maintain_lookup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!parse("maintain_lookup", {"graph", "node_type", "property", "value"}, args, nargs, kwnames, a))
    return nullptr;
  py::KgState* s = state_of(a[0]);
  std::string type, prop;
  if (!s || !py::arg_str(a[1], "node_type", type) || !py::arg_str(a[2], "property", prop)) return nullptr;
  // The answer of the index is passed on unchanged: no answer becomes None, an answer without
  // matches becomes []. There is no fallback to scanning the nodes.
  return ids_of(*s->inner, s->inner->lookup_property_index(type, prop, py::py_id_to_value(a[3])));
}

// Ids found by the range index between two inclusive bounds (None: open).
PyObject* maintain_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!parse("maintain_range", {"graph", "node_type", "property", "low", "high"}, args, nargs, kwnames, a))
    return nullptr;
  py::KgState* s = state_of(a[0]);
  std::string type, prop;
  if (!s || !py::arg_str(a[1], "node_type", type) || !py::arg_str(a[2], "property", prop)) return nullptr;
  // Each bound is converted on its own. With low None and high 5 the query runs from the open end
  // up to and including 5; with None for both, neither side is limited.
  auto bound = [](PyObject* o) {
    return o == Py_None ? RangeBound::open() : RangeBound::inclusive(py::py_id_to_value(o));
  };
  return ids_of(*s->inner, s->inner->range_index_query(type, prop, bound(a[3]), bound(a[4])));
}

// Ids found by the composite index for one tuple of values.
PyObject* maintain_composite_lookup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!parse("maintain_composite_lookup", {"graph", "node_type", "properties", "values"}, args, nargs,
             kwnames, a))
    return nullptr;
  py::KgState* s = state_of(a[0]);
  std::string type;
  if (!s || !py::arg_str(a[1], "node_type", type)) return nullptr;
  if (!PyList_Check(a[2]) || !PyList_Check(a[3])) {
    PyErr_SetString(PyExc_TypeError, "properties and values must be lists");
    return nullptr;
  }
  // Names and values are collected in list order and passed on as two parallel vectors. Names must
  // be strings, while values go through the same conversion as stored properties.
  std::vector<std::string> props;
  std::vector<Value> values;
  for (Py_ssize_t i = 0; i < PyList_Size(a[2]); ++i) {
    std::string p;
    if (!py::arg_str(PyList_GetItem(a[2], i), "properties", p)) return nullptr;
    props.push_back(std::move(p));
  }
  for (Py_ssize_t i = 0; i < PyList_Size(a[3]); ++i) values.push_back(py::py_id_to_value(PyList_GetItem(a[3], i)));
  return ids_of(*s->inner, s->inner->lookup_composite_index(type, props, values));
}

// Replaces the selection by one level holding the given nodes.
PyObject* maintain_select(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse("maintain_select", {"graph", "nodes"}, args, nargs, kwnames, a)) return nullptr;
  py::KgState* s = state_of(a[0]);
  std::vector<uint32_t> nodes;
  if (!s || !u32_list(a[1], "nodes", nodes)) return nullptr;
  Selection& sel = s->selection_mut();
  // The old levels go first. The next line then writes into the last level, so it depends on
  // clear() leaving at least one level: back() on an empty container is undefined.
  sel.clear();
  sel.levels_mut().back().set_result(std::move(nodes));
  Py_RETURN_NONE;
}

// The nodes of the last selection level, or None when nothing is selected.
PyObject* maintain_selection(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse("maintain_selection", {"graph"}, args, nargs, kwnames, a)) return nullptr;
  py::KgState* s = state_of(a[0]);
  if (!s) return nullptr;
  const SelectionLevel* level = s->selection->current();
  // None needs both signs of an untouched level: not chosen and without groups. A level marked as
  // chosen but empty passes on and yields a list, so "selected nothing" can be told from "no
  // selection".
  if (!level || (!level->chosen && level->groups.empty())) Py_RETURN_NONE;
  // The groups of the level are merged into one flat list of node indices. Unlike the id lists
  // above, it is not sorted.
  return u32_list_obj(flatten_group_nodes(s->selection->levels().back().groups));
}

// Reading the counter before and after another call shows whether that call changed it. A failed
// state_of gives null here too.
PyObject* maintain_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse("maintain_version", {"graph"}, args, nargs, kwnames, a)) return nullptr;
  py::KgState* s = state_of(a[0]);
  return s ? PyLong_FromUnsignedLongLong(s->inner->version) : nullptr;
}

// maintain_save_connection_records(graph, path): saves as KnowledgeGraph.save
// does, with the connections as records in the topology (a file of core data
// version 3, as the library wrote before its connections section).
PyObject* maintain_save_connection_records(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse("maintain_save_connection_records", {"graph", "path"}, args, nargs, kwnames, a)) return nullptr;
  py::KgState* s = state_of(a[0]);
  std::string path;
  if (!s || !py::arg_str(a[1], "path", path)) return nullptr;
  DirGraph& g = s->graph_mut();
  // Preparation and the switch to columnar storage both act on the live graph and must come before
  // the write, which serialises the graph as they leave it.
  prepare_for_save(g);
  g.enable_columnar();
  // The layout argument is what selects records for the connections. A failed write carries its
  // message in w and is raised as OSError.
  if (auto w = write_graph_v3(g, fs::Path(path), ConnectionLayout::Records); !w) {
    PyErr_SetString(PyExc_OSError, w.error().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Ties each Python name to its function and help text. The signatures in the help are written by
// hand and must follow the names given to parse. The table needs static storage, because CPython
// function objects keep pointing at their PyMethodDef.
PyMethodDef g_methods[] = {
    py::fast_method("maintain_save_connection_records", maintain_save_connection_records,
                    OB_DOC("maintain_save_connection_records(graph, path)",
                           "Saves with the connections as records (core data version 3).")),
    py::fast_method("maintain_new_graph", maintain_new_graph,
                    OB_DOC("maintain_new_graph()", "An empty KnowledgeGraph of this module's class.")),
    py::fast_method("maintain_add_nodes", maintain_add_nodes,
                    OB_DOC("maintain_add_nodes(graph, node_type, rows)",
                           "Adds (id, title, properties) rows; returns the new node indices.")),
    py::fast_method("maintain_add_edges", maintain_add_edges,
                    OB_DOC("maintain_add_edges(graph, connection_type, pairs)",
                           "Adds connections between (source, target) node indices.")),
    py::fast_method("maintain_delete_nodes", maintain_delete_nodes,
                    OB_DOC("maintain_delete_nodes(graph, nodes)",
                           "Deletes nodes and their connections; returns how many were live.")),
    py::fast_method("maintain_nodes", maintain_nodes,
                    OB_DOC("maintain_nodes(graph, node_type)", "The node dicts of a type.")),
    py::fast_method("maintain_lookup", maintain_lookup,
                    OB_DOC("maintain_lookup(graph, node_type, property, value)",
                           "Sorted ids found by the equality index, or None.")),
    py::fast_method("maintain_range", maintain_range,
                    OB_DOC("maintain_range(graph, node_type, property, low, high)",
                           "Sorted ids found by the range index within inclusive bounds, or None.")),
    py::fast_method("maintain_composite_lookup", maintain_composite_lookup,
                    OB_DOC("maintain_composite_lookup(graph, node_type, properties, values)",
                           "Sorted ids found by the composite index, or None.")),
    py::fast_method("maintain_select", maintain_select,
                    OB_DOC("maintain_select(graph, nodes)", "Sets a one-level selection.")),
    py::fast_method("maintain_selection", maintain_selection,
                    OB_DOC("maintain_selection(graph)", "The last selection level's nodes, or None.")),
    py::fast_method("maintain_version", maintain_version,
                    OB_DOC("maintain_version(graph)", "The graph's version counter.")),
};

}  // namespace

// Stands outside the unnamed namespace and has C linkage, so the module's setup code can call it
// by this plain name. The result of add_functions is passed on for the caller to check.
extern "C" int ombrix_testing_add_maintain(PyObject* m) {
  return ombrix::testing::add_functions(m, g_methods);
}
