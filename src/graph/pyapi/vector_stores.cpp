// KnowledgeGraph: the embedding store methods (set_embeddings, embeddings,
// embedding, list_embeddings, remove_embeddings, embedding_diagnostics).
//
// A store is named by (node type, text column) and kept under the key
// text column + "_emb". The two writers check everything before they touch
// the graph, so a failed call changes no store; a call that gets through
// takes the graph for writing, which steps its version counter, so that a
// transaction begun before it cannot commit over the new stores.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/py_in.h"
#include "error_py.h"
#include "datatypes/py_out.h"
#include "graph/dir_graph.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/user_id_lookup.h"
#include "graph/pyapi/vector_common.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

using vec::put;
using vec::put_u64;
using vec::str_obj;

// Only sets the exception; the caller still has to return null.
void raise_unknown_type(const std::string& type) {
  PyErr_SetString(PyExc_ValueError, ("Node type '" + type + "' does not exist in the graph").c_str());
}

// set_embeddings accepts these three names without looking for a property, and
// embedding_diagnostics falls back to the node count of the type for them.
bool is_builtin_field(std::string_view column) { return column == "id" || column == "type" || column == "title"; }

// Whether any live node of the type holds a value for the property.
bool type_has_property(const DirGraph& g, const std::string& type, std::string_view property) {
  // Stops at the first node that has the property, but walks the whole type when none does. A
  // value of any kind counts here, not just a string.
  auto list = g.type_indices.get(type);
  if (!list) return false;
  const InternedKey key = intern_key(property);
  for (uint32_t n : *list)
    if (const NodeData* node = g.node_weight(n); node && node->properties.get(key)) return true;
  return false;
}

// Works in two passes: the first matches the dict's keys to nodes, the second converts the values
// into a new store. Keys that name no node are only counted, so their values are not even checked.
PyObject* kg_set_embeddings(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true},
                                 {"text_column", ParamKind::Positional, true},
                                 {"embeddings", ParamKind::Positional, true},
                                 {"metric"}};
  PyObject* slot[4];
  if (!parse_args("set_embeddings", params, args, nargs, kwnames, slot)) return nullptr;
  std::string type, column;
  std::optional<std::string> metric;
  if (!arg_str(slot[0], "node_type", type) || !arg_str(slot[1], "text_column", column)) return nullptr;
  PyObject* dict = slot[2];
  if (!PyDict_Check(dict)) {
    raise_arg_type_error("embeddings", not_instance_reason(dict, "dict"));
    return nullptr;
  }
  if (!arg_opt_str(slot[3], "metric", metric)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "set_embeddings")) return nullptr;
    const DirGraph& g = *s.inner;
    if (!g.type_indices.contains(type)) {
      raise_unknown_type(type);
      return nullptr;
    }
    // Catches a caller who passes the store name: "summary_emb" in place of "summary" would
    // otherwise be filed as "summary_emb_emb". An empty dict passes the test, since it stores
    // nothing.
    if (PyDict_Size(dict) > 0 && !is_builtin_field(column) && !type_has_property(g, type, column)) {
      PyErr_SetString(PyExc_ValueError,
                      ("Source column '" + column + "' not found on any '" + type +
                       "' node. set_embeddings() expects the text column name (e.g. 'summary'), not the "
                       "embedding store name.")
                          .c_str());
      return nullptr;
    }
    // Every entry is read and checked before the graph changes: the vectors
    // go straight into a new store, built apart and installed whole at the
    // end (room for one row per key that names a node, taken when the first
    // vector fixes the dimension: keys of no node take no room), so a
    // failure leaves the graph's stores as they were and no copy of the
    // vectors is held meanwhile.
    std::vector<std::pair<uint32_t, Ref>> matched;
    uint64_t skipped = 0;
    {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      // PyDict_Next needs the dict to stay unchanged during the walk, and converting a caller's
      // sequence may run Python code. The values are therefore only collected here and converted
      // after the loop ends.
      while (PyDict_Next(dict, &pos, &key, &value)) {
        auto node = find_user_id(g, type, py_id_to_value(key), true);
        if (!node) {
          ++skipped;
          continue;
        }
        matched.emplace_back(*node, Ref::borrow(value));
      }
    }
    // Stays empty until the first vector gives the dimension. If no key matched it is still empty
    // at the end, which the code below takes as nothing to install.
    std::optional<EmbeddingStore> store;
    // One buffer serves all the conversions, so a vector lives on only in the store.
    std::vector<float> v;
    for (const auto& [node, value] : matched) {
      if (!vec::arg_float_vector(value.get(), "embeddings", v)) return nullptr;
      if (!store) {
        // A metric left out is passed on as unset; list_embeddings and embedding_diagnostics then
        // show it as "cosine".
        store.emplace(v.size(), metric);
        store->reserve(matched.size());
      }
      // The first vector sets the length for the rest: {1: [1, 2, 3], 2: [1, 2]} fails on the
      // second with expected 3 but got 2.
      if (v.size() != store->dimension()) {
        PyErr_SetString(PyExc_ValueError, ("Inconsistent embedding dimensions: expected " +
                                           std::to_string(store->dimension()) + " but got " +
                                           std::to_string(v.size()))
                                              .c_str());
        return nullptr;
      }
      if (auto st = store->set(node, v); !st) return raise_graph_error(st.error());
    }
    // Made before the graph is touched, so that a failed allocation here returns with the stores
    // unchanged.
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    // Both numbers are read before the store is moved into the graph, as a moved-from store could
    // no longer be relied on for them. Without a store both are 0.
    const uint64_t stored = store ? store->row_count() : 0;
    const uint64_t dim = store ? store->dimension() : 0;
    // When no key matched, the graph is not taken for writing: an existing store stays and the
    // version counter does not step.
    if (store) {
      DirGraph& w = s.graph_for_write();
      w.embeddings.insert_or_assign(EmbeddingKey{type, embedding_store_key(column)}, std::move(*store));
    }
    if (!put_u64(d.get(), "embeddings_stored", stored) || !put_u64(d.get(), "dimension", dim) ||
        !put_u64(d.get(), "skipped", skipped))
      return nullptr;
    return d.release();
  });
}

// Adds one id and vector to a result dict. PyDict_SetItem takes references of its own, so both
// Refs drop theirs on return. False means a conversion or the insertion failed, and the caller
// returns null.
bool add_vector(PyObject* dict, const Value& id, std::span<const float> v) {
  Ref k = Ref::steal(value_to_py(id));
  Ref list = Ref::steal(vec::float_list(v));
  return k && list && PyDict_SetItem(dict, k.get(), list.get()) == 0;
}

// The first argument changes its meaning with the second: with text_column given it is a node type
// and one store is read whole; alone it is a text column and the current selection decides the
// nodes.
PyObject* kg_embeddings(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type_or_text_column", ParamKind::Positional, true}, {"text_column"}};
  PyObject* slot[2];
  if (!parse_args("embeddings", params, args, nargs, kwnames, slot)) return nullptr;
  std::string first;
  std::optional<std::string> column;
  if (!arg_str(slot[0], "node_type_or_text_column", first) || !arg_opt_str(slot[1], "text_column", column))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    if (column) {
      // One store, by node type.
      const EmbeddingStore* store = find_embedding_store(g.embeddings, first, embedding_store_key(*column));
      // An unknown type or column gives an empty dict, not an error.
      if (!store) return out.release();
      for (uint64_t node : store->row_nodes()) {
        // The range test keeps the cast from wrapping a large row number onto another node; rows
        // whose node is gone are left out.
        const NodeData* rec = node <= UINT32_MAX ? g.node_weight(static_cast<uint32_t>(node)) : nullptr;
        if (!rec) continue;
        // The row needs no test before it is dereferenced, because the node number comes from this
        // same store's list of rows.
        if (!add_vector(out.get(), rec->id_view().get(), *store->get(node))) return nullptr;
      }
      return out.release();
    }
    // The selected nodes, each from its own type's store.
    const SelectionLevel* level = s.selection->current();
    if (!level) return out.release();
    const std::string key = embedding_store_key(first);
    // The store is looked up per node, since stores are kept by type and a selection may mix
    // types. Nodes without a store or a row are left out. The dict is keyed by id alone, so when
    // two selected nodes of different types share an id, the later one's vector stands.
    for (uint32_t node : level->flat_nodes()) {
      const NodeData* rec = g.node_weight(node);
      if (!rec) continue;
      const EmbeddingStore* store = find_embedding_store(g.embeddings, g.interner.resolve(rec->node_type), key);
      if (!store) continue;
      auto row = store->get(node);
      if (row && !add_vector(out.get(), rec->id_view().get(), *row)) return nullptr;
    }
    return out.release();
  });
}

// An id without a node, a missing store and a node without a row all give None, so the caller
// cannot tell these cases apart.
PyObject* kg_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true},
                                 {"text_column", ParamKind::Positional, true},
                                 {"node_id", ParamKind::Positional, true}};
  PyObject* slot[3];
  if (!parse_args("embedding", params, args, nargs, kwnames, slot)) return nullptr;
  std::string type, column;
  if (!arg_str(slot[0], "node_type", type) || !arg_str(slot[1], "text_column", column)) return nullptr;
  const Value id = py_id_to_value(slot[2]);
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    auto node = find_user_id(g, type, id, false);
    const EmbeddingStore* store = find_embedding_store(g.embeddings, type, embedding_store_key(column));
    if (!node || !store) Py_RETURN_NONE;
    auto row = store->get(*node);
    if (!row) Py_RETURN_NONE;
    return vec::float_list(*row);
  });
}

PyObject* kg_list_embeddings(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  // The method has no parameters, so this call serves only to refuse arguments; with no slots to
  // fill, null is passed for them.
  if (!parse_args("list_embeddings", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // The list follows the iteration order of the stores and is not sorted, unlike the rows of
    // embedding_diagnostics.
    for (const auto& [key, store] : s.inner->embeddings) {
      Ref d = Ref::steal(PyDict_New());
      // The suffix is taken off the key, so the names returned can be passed straight back to
      // embeddings or remove_embeddings. The first failure ends the chain, and the Refs free the
      // partial dict and list.
      if (!d || !put(d.get(), "node_type", str_obj(key.node_type)) ||
          !put(d.get(), "text_column", str_obj(embedding_text_column(key.text_column))) ||
          !put_u64(d.get(), "dimension", store.dimension()) || !put_u64(d.get(), "count", store.row_count()) ||
          !put(d.get(), "metric", str_obj(store.metric().value_or("cosine"))) ||
          PyList_Append(list.get(), d.get()) != 0)
        return nullptr;
    }
    return list.release();
  });
}

PyObject* kg_remove_embeddings(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true},
                                 {"text_column", ParamKind::Positional, true}};
  PyObject* slot[2];
  if (!parse_args("remove_embeddings", params, args, nargs, kwnames, slot)) return nullptr;
  std::string type, column;
  if (!arg_str(slot[0], "node_type", type) || !arg_str(slot[1], "text_column", column)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "remove_embeddings")) return nullptr;
    // Counted as a change also when no store goes, as index drops are.
    s.graph_for_write().embeddings.erase(EmbeddingKeyEq::View(type, embedding_store_key(column)));
    // The result is None whether or not a store was there, so a caller has no sign that the name
    // matched nothing.
    Py_RETURN_NONE;
  });
}

// One line of the diagnostics, filled in two passes: the count from the nodes, then the store. The
// pointer refers into the graph's own map, so it is good only while the claim is held.
struct DiagnosticsRow {
  uint64_t nodes_with_property = 0;
  const EmbeddingStore* store = nullptr;
};

// Joins two views of the graph under one key, the string properties found on nodes and the stores
// that exist, so that a column known to only one side still gets a row.
PyObject* kg_embedding_diagnostics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type"}};
  PyObject* slot[1];
  if (!parse_args("embedding_diagnostics", params, args, nargs, kwnames, slot)) return nullptr;
  std::optional<std::string> only;
  if (!arg_opt_str(slot[0], "node_type", only)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    // A named type that does not exist is an error; without a name all types are taken and this
    // cannot arise.
    if (only && !g.type_indices.contains(*only)) {
      raise_unknown_type(*only);
      return nullptr;
    }
    const std::vector<std::string> types = only ? std::vector<std::string>{*only} : g.type_indices.type_names();
    // Byte order of (node type, text column).
    std::map<std::pair<std::string, std::string>, DiagnosticsRow> rows;
    for (const std::string& type : types) {
      auto list = g.type_indices.get(type);
      if (!list) continue;
      // Only string values count, and each adds one to its column: three Doc nodes, two of them
      // with a string summary, give (Doc, summary) a count of 2. Empty strings count too, although
      // embed_texts skips them, so this number can exceed what that method embeds.
      for (uint32_t n : *list) {
        const NodeData* node = g.node_weight(n);
        if (!node) continue;
        for (const auto& [name, v] : node->properties_map(g.interner))
          if (v.tag() == ValueTag::String) ++rows[{type, name}].nodes_with_property;
      }
    }
    for (const auto& [key, store] : g.embeddings) {
      if (only && key.node_type != *only) continue;
      std::string column(embedding_text_column(key.text_column));
      // Finds the row made by the node pass or creates one with a count of 0, which is how a store
      // whose text is gone gets reported.
      DiagnosticsRow& row = rows[{key.node_type, column}];
      row.store = &store;
      // Without this a store on "title" could show a count of 0 and be called an orphan. With 40
      // nodes of the type the count becomes 40 and the status "embedded"; if the type has no index
      // entry it stays 0.
      if (is_builtin_field(column) && row.nodes_with_property == 0)
        if (auto list = g.type_indices.get(key.node_type)) row.nodes_with_property = list->size();
    }
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    for (const auto& [k, row] : rows) {
      // No store means "embeddable", as such a row exists only because a string was counted. A
      // store with a count of 0 is "store_orphan", and any other store is "embedded" even when
      // just some of the nodes have a vector.
      const char* status = !row.store ? "embeddable" : row.nodes_with_property == 0 ? "store_orphan" : "embedded";
      Ref d = Ref::steal(PyDict_New());
      if (!d || !put(d.get(), "node_type", str_obj(k.first)) || !put(d.get(), "text_column", str_obj(k.second)) ||
          !put(d.get(), "embedding_key", str_obj(embedding_store_key(k.second))) ||
          !put_u64(d.get(), "nodes_with_property", row.nodes_with_property) ||
          !put_u64(d.get(), "nodes_embedded", row.store ? row.store->row_count() : 0) ||
          !put(d.get(), "status", PyUnicode_FromString(status)))
        return nullptr;
      // None is given as a new reference so that both branches hand put the same kind of reference
      // as a freshly made number or string.
      PyObject* dimension = row.store ? PyLong_FromUnsignedLongLong(row.store->dimension()) : Py_NewRef(Py_None);
      PyObject* metric = row.store ? str_obj(row.store->metric().value_or("cosine")) : Py_NewRef(Py_None);
      if (!put(d.get(), "dimension", dimension) || !put(d.get(), "metric", metric) ||
          PyList_Append(out.get(), d.get()) != 0)
        return nullptr;
    }
    return out.release();
  });
}

const PyMethodDef g_methods[] = {
    fast_method("set_embeddings", kg_set_embeddings,
                OB_DOC("set_embeddings(node_type, text_column, embeddings, metric=None)",
                       "Stores {node id: vector} as the embeddings of text_column of node_type, replacing\n"
                       "that store whole. Returns {'embeddings_stored', 'dimension', 'skipped'}.")),
    fast_method("embeddings", kg_embeddings,
                OB_DOC("embeddings(node_type_or_text_column, text_column=None)",
                       "{node id: vector}: of one store (node type, text column), or, given only a text\n"
                       "column, of the selected nodes from their own types' stores.")),
    fast_method("embedding", kg_embedding,
                OB_DOC("embedding(node_type, text_column, node_id)", "One node's vector, or None.")),
    fast_method("list_embeddings", kg_list_embeddings,
                OB_DOC("list_embeddings()",
                       "One dict per store: 'node_type', 'text_column', 'dimension', 'count', 'metric'.")),
    fast_method("remove_embeddings", kg_remove_embeddings,
                OB_DOC("remove_embeddings(node_type, text_column)", "Drops the store when there is one.")),
    fast_method("embedding_diagnostics", kg_embedding_diagnostics,
                OB_DOC("embedding_diagnostics(node_type=None)",
                       "Per (node type, text column): how many nodes hold text, how many are embedded and\n"
                       "the status 'embeddable', 'embedded' or 'store_orphan'.")),
};

}  // namespace

std::span<const PyMethodDef> kg_vector_store_methods() { return g_methods; }

}  // namespace ombrix::py
