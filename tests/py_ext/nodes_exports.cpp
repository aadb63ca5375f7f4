// Test exports for node loading: a KnowledgeGraph of this module's own class
// (the same methods as the public one) and read-back of what add_nodes left
// in it (nodes, configurations, embeddings, timeseries, index answers), which
// no public method offers yet.
#include <Python.h>

#include <string>

#include "datatypes/py_in.h"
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

// The length is passed explicitly, so a string with a zero byte inside arrives whole. Bytes that
// are not valid UTF-8 give an empty Ref with the exception set.
Ref str(const std::string& s) { return Ref::steal(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()))); }

// An empty value counts as failure, so callers can pass a fresh conversion straight in without
// testing it first. The exception from that conversion is then still pending. The dict takes its
// own reference to the value.
bool set(PyObject* d, const std::string& key, Ref value) {
  return value && PyDict_SetItemString(d, key.c_str(), value.get()) == 0;
}

// Returns an empty Ref on failure, which set() reports in turn, so the result can be handed to
// set() directly.
Ref str_list(const std::vector<std::string>& v) {
  Ref l = Ref::steal(PyList_New(0));
  if (!l) return {};
  for (const auto& s : v) {
    Ref item = str(s);
    if (!item || PyList_Append(l.get(), item.get()) != 0) return {};
  }
  return l;
}

// nodes_new_graph(storage=None)
PyObject* nodes_new_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The parameter is optional, so its slot can stay null after a successful parse. That is why it
  // is tested before use below.
  static const py::Param params[] = {{"storage"}};
  PyObject* slot[1];
  if (!py::parse_args("nodes_new_graph", params, args, nargs, kwnames, slot)) return nullptr;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return nullptr;
  // Storage is forwarded only when it was given and is not None. Otherwise the keyword dict stays
  // empty and the constructor applies its own default.
  if (slot[0] && slot[0] != Py_None && PyDict_SetItemString(kwargs.get(), "storage", slot[0]) != 0)
    return nullptr;
  // PyObject_Call requires a tuple for the positional arguments even when there are none; only the
  // keyword dict may be left out.
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  return PyObject_Call(py::knowledge_graph_type(), empty.get(), kwargs.get());
}

// nodes_of_type(graph, node_type) -> [(id, title, {property: value})] in the
// order of the type's node list.
PyObject* nodes_of_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"graph", py::ParamKind::Positional, true},
                                     {"node_type", py::ParamKind::Positional, true}};
  PyObject* slot[2];
  if (!py::parse_args("nodes_of_type", params, args, nargs, kwnames, slot)) return nullptr;
  // The graph is held as a const pointer, here and in the other readers of this file, so reading
  // back cannot alter what the load left behind.
  const DirGraph* g = graph_of(slot[0]);
  std::string type;
  if (!g || !py::arg_str(slot[1], "node_type", type)) return nullptr;
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  auto list = g->type_indices.get(type);
  // A type without a node list gives an empty list, the same answer as a type whose nodes are all
  // gone.
  if (!list) return out.release();
  for (uint32_t n : *list) {
    const NodeData* node = g->node_weight(n);
    // An index left in the list without a node behind it is skipped instead of raising.
    if (!node) continue;
    Ref props = Ref::steal(PyDict_New());
    if (!props) return nullptr;
    // Stored properties carry interned keys, so the graph's interner is needed to recover the
    // names. A value that fails to convert makes set() return false and ends the call.
    for (const auto& [k, v] : node->properties_map(g->interner))
      if (!set(props.get(), k, Ref::steal(py::value_to_py(v)))) return nullptr;
    Ref id = Ref::steal(py::value_to_py(node->id_view().get()));
    Ref title = Ref::steal(py::value_to_py(node->title_view().get()));
    // Both must be tested before the next step, because PyTuple_Pack expects valid objects.
    if (!id || !title) return nullptr;
    // PyTuple_Pack takes its own references, so the three Refs still release theirs at the end of
    // the pass.
    Ref item = Ref::steal(PyTuple_Pack(3, id.get(), title.get(), props.get()));
    if (!item || PyList_Append(out.get(), item.get()) != 0) return nullptr;
  }
  return out.release();
}

// nodes_configs(graph, node_type) -> {"spatial", "temporal", "timeseries",
// "metadata", "columnar"}; absent configurations are None.
PyObject* nodes_configs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"graph", py::ParamKind::Positional, true},
                                     {"node_type", py::ParamKind::Positional, true}};
  PyObject* slot[2];
  if (!py::parse_args("nodes_configs", params, args, nargs, kwnames, slot)) return nullptr;
  const DirGraph* g = graph_of(slot[0]);
  std::string type;
  if (!g || !py::arg_str(slot[1], "node_type", type)) return nullptr;
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;

  // Starts as None and is replaced only when the type has a spatial configuration. The temporal
  // and timeseries entries below follow the same pattern.
  Ref spatial = Ref::borrow(Py_None);
  if (auto it = g->spatial_configs.find(type); it != g->spatial_configs.end()) {
    const SpatialConfig& c = it->second;
    spatial = Ref::steal(PyDict_New());
    if (!spatial) return nullptr;
    // Location is a pair of column names, returned as a tuple of two strings. If building it
    // fails, loc is empty and the error surfaces at the set() calls below.
    Ref loc = c.location ? Ref::steal(Py_BuildValue("(ss)", c.location->first.c_str(), c.location->second.c_str()))
                         : Ref::borrow(Py_None);
    Ref geom = c.geometry ? str(*c.geometry) : Ref::borrow(Py_None);
    // Both dicts are created even when nothing is configured, so a spatial entry has empty dicts
    // for points and shapes, while location and geometry can be None.
    Ref points = Ref::steal(PyDict_New());
    Ref shapes = Ref::steal(PyDict_New());
    if (!points || !shapes) return nullptr;
    // Each named point maps to a pair of columns, unlike a shape, which maps to a single one.
    for (const auto& [name, p] : c.points)
      if (!set(points.get(), name, Ref::steal(Py_BuildValue("(ss)", p.first.c_str(), p.second.c_str()))))
        return nullptr;
    for (const auto& [name, col] : c.shapes)
      if (!set(shapes.get(), name, str(col))) return nullptr;
    // All four entries are written in one chain. The first failure stops it, and the Refs release
    // whatever was built so far.
    if (!set(spatial.get(), "location", loc) || !set(spatial.get(), "geometry", geom) ||
        !set(spatial.get(), "points", points) || !set(spatial.get(), "shapes", shapes))
      return nullptr;
  }
  Ref temporal = Ref::borrow(Py_None);
  // A failed Py_BuildValue leaves temporal empty rather than None. The final chain of set() calls
  // catches that, so no test is needed here.
  if (auto it = g->temporal_node_configs.find(type); it != g->temporal_node_configs.end())
    temporal = Ref::steal(Py_BuildValue("(ss)", it->second.valid_from.c_str(), it->second.valid_to.c_str()));
  Ref ts = Ref::borrow(Py_None);
  if (auto it = g->timeseries_configs.find(type); it != g->timeseries_configs.end()) {
    ts = Ref::steal(PyDict_New());
    Ref units = Ref::steal(PyDict_New());
    // One test covers both new dicts, since neither is used before this point.
    if (!ts || !units) return nullptr;
    for (const auto& [k, v] : it->second.units)
      if (!set(units.get(), k, str(v))) return nullptr;
    // Resolution and channels are converted inside the chain. An empty Ref from str or str_list
    // makes set() fail with the original exception still in place.
    if (!set(ts.get(), "resolution", str(it->second.resolution)) ||
        !set(ts.get(), "channels", str_list(it->second.channels)) || !set(ts.get(), "units", units))
      return nullptr;
  }
  // Metadata differs from the configurations above: a type without any gives an empty dict, not
  // None.
  Ref meta = Ref::steal(PyDict_New());
  if (!meta) return nullptr;
  if (const TypeNameMap* m = g->get_node_type_metadata(type))
    for (const auto& [k, v] : *m)
      if (!set(meta.get(), k, str(v))) return nullptr;
  // Puts the parts together. The columnar entry is a plain bool that tells whether the type has a
  // column store; the contents of the store are not shown.
  if (!set(out.get(), "spatial", spatial) || !set(out.get(), "temporal", temporal) ||
      !set(out.get(), "timeseries", ts) || !set(out.get(), "metadata", meta) ||
      !set(out.get(), "columnar", Ref::steal(PyBool_FromLong(g->column_stores.contains(type)))))
    return nullptr;
  return out.release();
}

// nodes_embedding(graph, node_type, store) -> {node id: [floats]} or None.
PyObject* nodes_embedding(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"graph", py::ParamKind::Positional, true},
                                     {"node_type", py::ParamKind::Positional, true},
                                     {"store", py::ParamKind::Positional, true}};
  PyObject* slot[3];
  if (!py::parse_args("nodes_embedding", params, args, nargs, kwnames, slot)) return nullptr;
  const DirGraph* g = graph_of(slot[0]);
  std::string type, name;
  if (!g || !py::arg_str(slot[1], "node_type", type) || !py::arg_str(slot[2], "store", name)) return nullptr;
  // A store that does not exist gives None, while an existing store without usable rows gives an
  // empty dict, so a test can tell the two apart.
  const EmbeddingStore* store = find_embedding_store(g->embeddings, type, name);
  if (!store) Py_RETURN_NONE;
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  // Walks the rows of the store, not the type list, so a node of the type that has no embedding
  // does not appear in the result.
  for (uint64_t n : store->row_nodes()) {
    // The store keeps node numbers in 64 bits and the graph takes 32, hence the narrowing cast for
    // the node. The vector is fetched with the original number.
    const NodeData* node = g->node_weight(static_cast<uint32_t>(n));
    auto vec = store->get(n);
    // A row is left out when its node is no longer in the graph or the store returns no vector for
    // it.
    if (!node || !vec) continue;
    Ref l = Ref::steal(PyList_New(0));
    if (!l) return nullptr;
    for (float f : *vec) {
      // Python floats are doubles, so the stored 32-bit value is widened exactly, not rounded
      // back: an input of 0.1 reads back as 0.10000000149011612. Comparisons need a tolerance or a
      // value that floats hold exactly, such as 0.5.
      Ref x = Ref::steal(PyFloat_FromDouble(f));
      if (!x || PyList_Append(l.get(), x.get()) != 0) return nullptr;
    }
    Ref id = Ref::steal(py::value_to_py(node->id_view().get()));
    // The node id is the dict key, so it must be hashable in its Python form. If two nodes share
    // an id, the later row replaces the earlier one.
    if (!id || PyDict_SetItem(out.get(), id.get(), l.get()) != 0) return nullptr;
  }
  return out.release();
}

// nodes_timeseries(graph, node_type) -> {node id: ([date], {channel: [float]})}.
PyObject* nodes_timeseries(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"graph", py::ParamKind::Positional, true},
                                     {"node_type", py::ParamKind::Positional, true}};
  PyObject* slot[2];
  if (!py::parse_args("nodes_timeseries", params, args, nargs, kwnames, slot)) return nullptr;
  const DirGraph* g = graph_of(slot[0]);
  std::string type;
  if (!g || !py::arg_str(slot[1], "node_type", type)) return nullptr;
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  auto list = g->type_indices.get(type);
  if (!list) return out.release();
  // Goes by the type list and looks each node up in the timeseries store, which is keyed by node
  // index across types. This is what limits the result to the requested type.
  for (uint32_t n : *list) {
    auto it = g->timeseries_store.find(n);
    const NodeData* node = g->node_weight(n);
    // Nodes without a series are left out entirely instead of appearing with empty lists.
    if (it == g->timeseries_store.end() || !node) continue;
    Ref keys = Ref::steal(PyList_New(0));
    Ref chans = Ref::steal(PyDict_New());
    if (!keys || !chans) return nullptr;
    // The dates are listed once per node and serve all its channels. Wrapping each one in a Value
    // sends it through the same conversion as a date property.
    for (Date d : it->second.keys) {
      Ref k = Ref::steal(py::value_to_py(Value::date(d)));
      if (!k || PyList_Append(keys.get(), k.get()) != 0) return nullptr;
    }
    for (const auto& [name, vals] : it->second.channels) {
      Ref l = Ref::steal(PyList_New(0));
      if (!l) return nullptr;
      // Channel values are already doubles, so they reach Python unchanged, NaN included.
      // Comparing a NaN with itself gives false.
      for (double v : vals) {
        Ref x = Ref::steal(PyFloat_FromDouble(v));
        if (!x || PyList_Append(l.get(), x.get()) != 0) return nullptr;
      }
      if (!set(chans.get(), name, l)) return nullptr;
    }
    Ref id = Ref::steal(py::value_to_py(node->id_view().get()));
    // The pair holds its own references to the dates and channels. Its result and the id are both
    // tested before they go into the dict.
    Ref pair = Ref::steal(PyTuple_Pack(2, keys.get(), chans.get()));
    if (!id || !pair || PyDict_SetItem(out.get(), id.get(), pair.get()) != 0) return nullptr;
  }
  return out.release();
}

// nodes_index_lookup(graph, node_type, property, value) -> sorted node ids
// found through the equality index, or None without one.
PyObject* nodes_index_lookup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"graph", py::ParamKind::Positional, true},
                                     {"node_type", py::ParamKind::Positional, true},
                                     {"property", py::ParamKind::Positional, true},
                                     {"value", py::ParamKind::Positional, true}};
  PyObject* slot[4];
  if (!py::parse_args("nodes_index_lookup", params, args, nargs, kwnames, slot)) return nullptr;
  const DirGraph* g = graph_of(slot[0]);
  std::string type, prop;
  if (!g || !py::arg_str(slot[1], "node_type", type) || !py::arg_str(slot[2], "property", prop)) return nullptr;
  // Asking for the index first keeps the two cases apart: None means there is no index, and an
  // empty list means the index exists but has no match.
  if (!g->has_property_index(type, prop)) Py_RETURN_NONE;
  auto found = g->lookup_property_index(type, prop, py::py_id_to_value(slot[3]));
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  // With an index known to exist, a missing answer is treated as no match. value_or returns a
  // vector by value, and the range loop keeps that vector alive until it ends.
  for (uint32_t n : found.value_or(std::vector<uint32_t>{})) {
    const NodeData* node = g->node_weight(n);
    // An index entry without a node behind it is dropped silently, so a stale entry shows up here
    // as a missing id and not as an error.
    if (!node) continue;
    Ref id = Ref::steal(py::value_to_py(node->id_view().get()));
    if (!id || PyList_Append(out.get(), id.get()) != 0) return nullptr;
  }
  // Gives a fixed order whatever order the index uses. Ids of types that Python cannot compare
  // with each other raise TypeError here.
  if (PyList_Sort(out.get()) != 0) return nullptr;
  return out.release();
}

// The unnamed namespace keeps this table private to the file, so the same name can be used for the
// table of another export file without a clash at link time.
PyMethodDef g_methods[] = {
    py::fast_method("nodes_new_graph", nodes_new_graph,
                    OB_DOC("nodes_new_graph(storage=None)", "An empty KnowledgeGraph of this module's class.")),
    py::fast_method("nodes_of_type", nodes_of_type,
                    OB_DOC("nodes_of_type(graph, node_type)",
                           "The nodes of a type as (id, title, properties), in type-list order.")),
    py::fast_method("nodes_configs", nodes_configs,
                    OB_DOC("nodes_configs(graph, node_type)",
                           "The spatial, temporal and timeseries configurations and metadata of a type.")),
    py::fast_method("nodes_embedding", nodes_embedding,
                    OB_DOC("nodes_embedding(graph, node_type, store)", "An embedding store as {id: vector}.")),
    py::fast_method("nodes_timeseries", nodes_timeseries,
                    OB_DOC("nodes_timeseries(graph, node_type)",
                           "The timeseries of a type's nodes as {id: (dates, channels)}.")),
    py::fast_method("nodes_index_lookup", nodes_index_lookup,
                    OB_DOC("nodes_index_lookup(graph, node_type, property, value)",
                           "Ids found through the property index, sorted; None without an index.")),
};

}  // namespace

// Registers the table on module m. It needs external linkage to be reachable from the module's
// setup code, which gets the status of add_functions back unchanged.
extern "C" int ombrix_testing_add_nodes(PyObject* m) {
  return ombrix::testing::add_functions(m, g_methods);
}
