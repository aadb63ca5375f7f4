// KnowledgeGraph: export_embeddings and import_embeddings, the .obqe file
// of the graph's embedding stores (graph/io/embeddings_file.h).
//
// Export builds the records and writes the file with the interpreter lock
// released, on its own handle of the graph. Import decodes the whole file
// and matches every entry before it changes anything, then installs the
// stores with matches in one step.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
#include "graph/io/embeddings_file.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/vector_common.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

using vec::put_u64;

// Which stores an export takes: all, those of some node types, or per node
// type those of some text columns (an empty list: all of that type).
struct StoreFilter {
  // True only while no filter was given. An empty list or dict clears it and leaves types empty,
  // so node_types=[] selects no store at all.
  bool all = true;
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>> types;

  // The column is the text column without the store suffix. With {"Doc": ["summary"]} the store
  // (Doc, summary) passes and (Doc, body) does not; with {"Doc": []} both pass, and a type that is
  // not a key fails.
  bool accepts(const std::string& type, std::string_view column) const {
    if (all) return true;
    auto it = types.find(type);
    return it != types.end() && (it->second.empty() || it->second.contains(absl::string_view(column.data(), column.size())));
  }
};

constexpr const char* kFilterTypeError = "node_types must be a list of strings or a dict of {str: list[str]}";

// Turns the Python argument into plain C++ strings while the interpreter lock is held, so that
// collect_records can apply the filter after the lock is released. None or an omitted argument
// keeps the default of all stores. On false a Python exception is set and the filter may be half
// filled.
bool parse_filter(PyObject* o, StoreFilter& f) {
  if (!o || o == Py_None) return true;
  f.all = false;
  if (PyList_Check(o)) {
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      std::string type;
      if (!arg_str(PyList_GetItem(o, i), "node_types", type)) return false;
      // The lookup alone creates the entry, with an empty set that stands for all columns; a type
      // listed twice changes nothing.
      f.types[type];
    }
    return true;
  }
  if (!PyDict_Check(o)) {
    PyErr_SetString(PyExc_TypeError, kFilterTypeError);
    return false;
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // The key and value are borrowed from the dict, so they are converted within the turn and not
  // kept.
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string type;
    if (!arg_str(key, "node_types", type)) return false;
    const bool is_list = PyList_Check(value);
    // Tuples pass as well as lists. A bare string is refused, so {"Doc": "summary"} is a TypeError
    // and is not read letter by letter.
    if (!is_list && !PyTuple_Check(value)) {
      raise_arg_type_error("node_types", not_instance_reason(value, "list"));
      return false;
    }
    // The entry is made before the items are read, so an empty list leaves the empty set that
    // accepts takes as all columns. The reference stays valid because the inner loop adds to this
    // set and not to the map.
    auto& columns = f.types[type];
    const Py_ssize_t n = is_list ? PyList_Size(value) : PyTuple_Size(value);
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::string column;
      if (!arg_str(is_list ? PyList_GetItem(value, i) : PyTuple_GetItem(value, i), "node_types", column))
        return false;
      columns.insert(std::move(column));
    }
  }
  return true;
}

// Runs without the interpreter lock, so it must not touch a Python object. It copies ids and
// vectors out of the graph into records and sets entries to the number of vectors over all of
// them.
std::vector<EmbeddingRecord> collect_records(const DirGraph& g, const StoreFilter& filter, uint64_t& entries) {
  std::vector<EmbeddingRecord> records;
  entries = 0;
  for (const auto& [key, store] : g.embeddings) {
    const std::string_view column = embedding_text_column(key.text_column);
    if (!filter.accepts(key.node_type, column)) continue;
    // The column goes into the record without the store suffix; import puts it back through
    // embedding_store_key.
    EmbeddingRecord r{key.node_type, std::string(column), store.dimension(), {}};
    for (uint64_t node : store.row_nodes()) {
      // Row numbers are 64 bits wide but node indexes 32. Without the range test the cast would
      // wrap, and row 4294967296 would be taken for node 0. A row whose node is gone is left out.
      const NodeData* rec = node <= UINT32_MAX ? g.node_weight(static_cast<uint32_t>(node)) : nullptr;
      if (!rec) continue;
      auto row = store.get(node);
      if (!row) continue;
      // Rows are written under the node's id, not its index, because import finds its nodes by
      // type and id.
      r.entries.emplace_back(rec->id_view().to_owned(), std::vector<float>(row->begin(), row->end()));
    }
    entries += r.entries.size();
    // A store whose rows all fell away is still recorded and counts among the stores; import
    // neither keeps nor drops such an empty record.
    records.push_back(std::move(r));
  }
  return records;
}

PyObject* kg_export_embeddings(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"path", ParamKind::Positional, true}, {"node_types"}};
  PyObject* slot[2];
  if (!parse_args("export_embeddings", params, args, nargs, kwnames, slot)) return nullptr;
  std::string path;
  StoreFilter filter;
  if (!arg_path_str(slot[0], "path", path) || !parse_filter(slot[1], filter)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    std::shared_ptr<const DirGraph> graph = s.inner;
    std::optional<Expected<void, std::string>> written;
    uint64_t stores = 0, entries = 0;
    // An exception leaving the block would skip the step that takes the interpreter lock back. A
    // failed allocation is therefore caught inside, and the flag carries it to where
    // PyErr_NoMemory may be called.
    bool out_of_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
      std::vector<EmbeddingRecord> records = collect_records(*graph, filter, entries);
      stores = records.size();
      written.emplace(write_embeddings_file(path, records));
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) return PyErr_NoMemory();
    // The optional is filled whenever the try block ran through, so it may be read only after the
    // out_of_memory test.
    if (!*written) {
      PyErr_SetString(PyExc_IOError, written->error().c_str());
      return nullptr;
    }
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put_u64(d.get(), "stores", stores) || !put_u64(d.get(), "embeddings", entries)) return nullptr;
    return d.release();
  });
}

// With warnings turned into errors PyErr_WarnEx returns -1 and sets an exception. It is cleared
// because the stores are installed by then and the import should still return its counts.
void warn(const std::string& text) {
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) PyErr_Clear();
}

PyObject* kg_import_embeddings(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"path", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("import_embeddings", params, args, nargs, kwnames, slot)) return nullptr;
  std::string path;
  if (!arg_path_str(slot[0], "path", path)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "import_embeddings")) return nullptr;
    auto records = read_embeddings_file(path);
    if (!records) {
      PyErr_SetString(PyExc_IOError, records.error().c_str());
      return nullptr;
    }
    // Match every entry first; the graph changes only at the end.
    const DirGraph& g = *s.inner;
    // Matched stores wait here under their final keys, so an entry that fails in a later record
    // returns with nothing installed.
    std::vector<std::pair<EmbeddingKey, EmbeddingStore>> kept;
    uint64_t imported = 0, skipped = 0, dropped = 0;
    for (const EmbeddingRecord& r : *records) {
      EmbeddingStore store(r.dimension);
      store.reserve(r.entries.size());
      for (const auto& [id, v] : r.entries) {
        // The id is looked up within the record's own type; an entry without a node is counted and
        // passed over, not treated as an error.
        auto node = g.lookup_by_id_indexed(r.node_type, id);
        if (!node) {
          ++skipped;
          continue;
        }
        if (auto st = store.set(*node, v); !st) {
          PyErr_SetString(PyExc_IOError, ("Failed to deserialize embedding data: " + st.error().message()).c_str());
          return nullptr;
        }
        ++imported;
      }
      // Of three entries with two matches, the store is kept, imported grows by 2 and skipped by
      // 1. With no match, skipped grows by 3 and dropped by 1. A record without entries counts
      // nowhere. In the last two cases a store the graph already has under that key stays.
      if (store.row_count() > 0)
        kept.emplace_back(EmbeddingKey{r.node_type, embedding_store_key(r.text_column)}, std::move(store));
      else if (!r.entries.empty())
        ++dropped;
    }
    DirGraph& w = s.graph_for_write();
    for (auto& [key, store] : kept) w.embeddings.insert_or_assign(std::move(key), std::move(store));
    // Moving the elements out does not shrink the vector, so its size is still the number of
    // stores installed.
    const uint64_t stores = kept.size();
    // At most one warning is given, and a complete miss takes precedence over dropped stores. When
    // some entries miss but each record with entries matched at least once, only the skipped count
    // tells of it.
    if (imported == 0 && skipped > 0)
      warn("import_embeddings('" + path + "'): imported 0 embeddings, skipped " + std::to_string(skipped) +
           " \xE2\x80\x94 no node IDs in the file match the current graph. The file may have been exported from a "
           "different graph, or the node ID/type schema has changed since export.");
    else if (dropped > 0)
      warn("import_embeddings('" + path + "'): " + std::to_string(dropped) +
           " embedding store(s) had zero matches and were dropped (imported=" + std::to_string(imported) +
           ", skipped=" + std::to_string(skipped) + ", stores_kept=" + std::to_string(stores) +
           "). Some types in the file don't exist in the current graph, or their node IDs don't match.");
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put_u64(d.get(), "stores", stores) || !put_u64(d.get(), "imported", imported) ||
        !put_u64(d.get(), "skipped", skipped) || !put_u64(d.get(), "dropped_stores", dropped))
      return nullptr;
    return d.release();
  });
}

const PyMethodDef g_methods[] = {
    fast_method("export_embeddings", guard_memory<kg_export_embeddings>,
                OB_DOC("export_embeddings(path, node_types=None)",
                       "Writes the embedding stores, keyed by node id, to an .obqe file (all stores; those of a\n"
                       "list of node types; or {node type: [text columns]}, an empty list meaning all of that\n"
                       "type). The file is written beside the target and renamed over it, so a failed export\n"
                       "leaves the old file. Returns {'stores', 'embeddings'}.")),
    fast_method("import_embeddings", guard_memory<kg_import_embeddings>,
                OB_DOC("import_embeddings(path)",
                       "Reads an .obqe file and stores each record's vectors on the nodes of the same type and\n"
                       "id, replacing that store whole; a record without any match is dropped. Returns\n"
                       "{'stores', 'imported', 'skipped', 'dropped_stores'}.")),
};

}  // namespace

// The table has static storage, so the span stays valid after the return.
std::span<const PyMethodDef> kg_vector_file_methods() { return g_methods; }

}  // namespace ombrix::py
