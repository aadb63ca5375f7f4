// KnowledgeGraph: maintenance, modes and settings of the graph.
//
// These methods look after the graph itself, never a selection (except that
// a compaction invalidates the node indices a selection holds). The work is
// done by DirGraph's own operations; here are the argument checks, the
// copy-on-write of the shared graph, and the result dictionaries.
#include <chrono>
#include <cmath>
#include <new>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "error_py.h"
#include "graph/io/disk_dir.h"
#include "graph/io/graph_file.h"
#include "graph/mutation/node_removal.h"
#include "graph/pyapi/disk_calls.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/storage/disk/graph.h"
#include "graph/vacuum.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// ---- dictionary helpers ----

// Stores a new reference under `key`; false (error set) when `value` is null
// or the store fails.
bool put(PyObject* dict, const char* key, PyObject* value) {
  Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}
bool put_u64(PyObject* d, const char* key, uint64_t n) { return put(d, key, PyLong_FromUnsignedLongLong(n)); }
bool put_bool(PyObject* d, const char* key, bool b) { return put(d, key, PyBool_FromLong(b)); }
bool put_f64(PyObject* d, const char* key, double x) { return put(d, key, PyFloat_FromDouble(x)); }
bool put_str(PyObject* d, const char* key, const std::string& s) {
  return put(d, key, PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
bool put_opt_u64(PyObject* d, const char* key, const std::optional<uint64_t>& n) {
  if (!n) return PyDict_SetItemString(d, key, Py_None) == 0;
  return put_u64(d, key, *n);
}

// A list of str (a str itself is refused rather than split into letters);
// false with the binding's TypeError naming `arg` otherwise.
bool arg_str_list(PyObject* o, const char* arg, std::vector<std::string>& out) {
  out.clear();
  if (!PyList_Check(o)) {
    raise_arg_type_error(arg, not_instance_reason(o, "list"));
    return false;
  }
  const Py_ssize_t n = PyList_Size(o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(o, i);  // borrowed
    if (!item) return false;
    std::string s;
    if (!arg_str(item, arg, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// ---- storage diagnostics ----

template <class T>
bool part_mapped(const MmapOrVec<T>& part) {
  return part.is_mapped();
}

bool column_is_mapped(const TypedColumn& column) {
  return std::visit(
      [](const auto& col) -> bool {
        using C = std::decay_t<decltype(col)>;
        if constexpr (std::is_same_v<C, TypedColumn::MixedCol>) {
          return false;
        } else if constexpr (std::is_same_v<C, TypedColumn::StrCol>) {
          return part_mapped(col.offsets) || part_mapped(col.data) || part_mapped(col.null_flags);
        } else {
          return part_mapped(col.values) || part_mapped(col.null_flags);
        }
      },
      column.storage());
}

// Whether any part of the store's data lives in a mapped file: a mapped base
// (a store read from a saved graph) or a spilled column.
bool store_is_mapped(const ColumnStore& store) {
  if (store.mapped()) return true;
  for (const TypedColumn& c : store.columns())
    if (column_is_mapped(c)) return true;
  if (store.id_column() && column_is_mapped(*store.id_column())) return true;
  if (store.title_column() && column_is_mapped(*store.title_column())) return true;
  if (store.overflow_offsets() && part_mapped(*store.overflow_offsets())) return true;
  if (store.overflow_data() && part_mapped(*store.overflow_data())) return true;
  return false;
}

PyObject* graph_info_dict(const DirGraph& g) {
  const uint64_t count = g.graph.node_count();
  const uint64_t bound = g.graph.node_bound();
  const uint64_t tombstones = bound > count ? bound - count : 0;
  const double ratio = bound == 0 ? 0.0 : static_cast<double>(tombstones) / static_cast<double>(bound);
  uint64_t total_rows = 0, live_rows = 0;
  bool mapped = false;
  for (const auto& [type, cell] : g.column_stores) {
    if (!cell) continue;
    const ColumnStore& store = cell->store.get();
    total_rows += store.row_count();
    if (auto list = g.type_indices.get(type)) live_rows += list->size();
    if (!mapped) mapped = store_is_mapped(store);
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  if (!put_u64(o, "node_count", count) || !put_u64(o, "node_capacity", bound) ||
      !put_u64(o, "node_tombstones", tombstones) || !put_u64(o, "edge_count", g.graph.edge_count()) ||
      !put_f64(o, "fragmentation_ratio", ratio) || !put_u64(o, "type_count", g.type_indices.type_count()) ||
      !put_u64(o, "property_index_count", g.property_indices.size()) ||
      !put_u64(o, "composite_index_count", g.composite_indices.size()) ||
      !put_u64(o, "format_version", g.format_version) || !put_str(o, "library_version", g.library_version) ||
      !put_u64(o, "columnar_heap_bytes", g.columnar_heap_bytes()) ||
      !put_bool(o, "columnar_is_mapped", mapped) || !put_opt_u64(o, "memory_limit", g.memory_limit) ||
      !put_u64(o, "columnar_total_rows", total_rows) || !put_u64(o, "columnar_live_rows", live_rows))
    return nullptr;
  return d.release();
}

// ---- methods ----

// Parses a call without arguments.
bool no_args(const char* fname, Py_ssize_t nargs, PyObject* kwnames) {
  return parse_args(fname, {}, nullptr, nargs, kwnames, nullptr);
}

PyObject* kg_build_id_indices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_types"}};
  PyObject* slot[1];
  if (!parse_args("build_id_indices", params, args, nargs, kwnames, slot)) return nullptr;
  std::optional<std::vector<std::string>> names;
  if (slot[0] && slot[0] != Py_None) {
    names.emplace();
    if (!arg_str_list(slot[0], "node_types", *names)) return nullptr;
  }
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    DirGraph& g = s.graph_mut();
    if (!names) names = g.type_indices.type_names();
    // Types that already have an id index, and names that are no node type,
    // are passed over.
    for (const std::string& t : *names)
      if (g.type_indices.contains(t)) g.build_id_index_for_type(t);
    Py_RETURN_NONE;
  });
}

PyObject* kg_reindex(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("reindex", nargs, kwnames)) return nullptr;
  return with_claim<true>(self, [](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "reindex")) return nullptr;
    s.graph_mut().reindex();
    Py_RETURN_NONE;
  });
}

PyObject* kg_enable_columnar(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("enable_columnar", nargs, kwnames)) return nullptr;
  return with_claim<true>(self, [](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "enable_columnar")) return nullptr;
    s.graph_mut().enable_columnar();
    Py_RETURN_NONE;
  });
}

PyObject* kg_enable_disk_mode(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("enable_disk_mode", nargs, kwnames)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "enable_disk_mode")) return nullptr;
    DirGraph& g = s.graph_mut();
    std::optional<decltype(g.enable_disk_mode())> outcome;
    if (!run_unlocked_claimed(self, [&] { outcome.emplace(g.enable_disk_mode()); })) return nullptr;
    auto& switched = *outcome;
    if (!switched) {
      PyErr_SetString(PyExc_RuntimeError, switched.error().c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* kg_disable_columnar(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("disable_columnar", nargs, kwnames)) return nullptr;
  return with_claim<true>(self, [](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "disable_columnar")) return nullptr;
    s.graph_mut().disable_columnar();
    Py_RETURN_NONE;
  });
}

PyObject* kg_unspill(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("unspill", nargs, kwnames)) return nullptr;
  return with_claim<true>(self, [](KgState& s) {
    s.graph_mut().unspill();
    Py_RETURN_NONE;
  });
}

PyObject* kg_is_columnar(PyObject* self, void*) {
  return with_claim<false>(self, [](const KgState& s) { return PyBool_FromLong(s.inner->is_columnar()); });
}

// Runs a save without the interpreter lock; a failure raises OSError.
template <class F>
PyObject* run_save(F&& save) {
  Expected<void, std::string> written;
  Py_BEGIN_ALLOW_THREADS
  try {
    written = save();
  } catch (const std::bad_alloc&) {
    written = unexpected(std::string(kOutOfMemoryMessage));
  }
  Py_END_ALLOW_THREADS
  if (!written) {
    PyErr_SetString(PyExc_OSError, written.error().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Saves `work`, a copy of the object's disk graph, as a directory and puts
// it in the object's place. Readers on other threads read the object's
// graph meanwhile; writers are refused as during any read, so nothing is
// written beside the copy and lost when it replaces the graph. A failed save
// leaves the object's graph as it was.
PyObject* save_disk_copy(KgObject* o, std::shared_ptr<DirGraph> work, const fs::Path& path) {
  Ref done;
  {
    SharedClaim keep_writers_out(o->claim);
    if (!keep_writers_out.ok()) return nullptr;
    // A writer on another thread waits for the save rather than failing.
    o->claim.begin_unlocked_work();
    done = Ref::steal(run_save([&] { return save_disk(*work, path); }));
    o->claim.end_unlocked_work();
  }
  if (!done) return nullptr;
  // A reader that holds the object (a method running without the
  // interpreter lock) is waited for: the graph it reads must not go away
  // under it.
  while (!o->claim.try_exclusive()) {
    PyErr_Clear();
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
  // The graph replaced has moved onto the saved tree as far as its files
  // go: it must not write its own directory (the saved tree itself when the
  // save went into it) when it is dropped.
  if (DiskGraph* before = o->state->inner->graph.as_disk_mut()) before->csr_dir_borrowed = true;
  o->state->inner = std::move(work);
  o->claim.release_exclusive();
  return done.release();
}

PyObject* kg_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"path", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("save", params, args, nargs, kwnames, slot)) return nullptr;
  std::string path;
  if (!arg_path_str(slot[0], "path", path)) return nullptr;
  KgObject* o = as_knowledge_graph(self);
  if (!o) return nullptr;
  std::shared_ptr<const DirGraph> handle;
  std::shared_ptr<DirGraph> disk_work;
  {
    // The preparation changes the graph's form (never its data), with the
    // interpreter lock held throughout, so no reader meets it half-done.
    ExclusiveClaim claim(o->claim);
    if (!claim.ok()) return nullptr;
    KgState& s = *o->state;
    DiskReadScope scope = s.inner->graph.read_scope();
    if (s.inner->graph.is_disk()) {
      // The disk form saves as a directory; the save folds pending and
      // overflow edges into the CSR and moves the graph onto the saved
      // tree, without the interpreter lock: on a copy (its arrays shared
      // until changed), so that readers meanwhile read the graph as it was.
      disk_work = std::make_shared<DirGraph>(s.inner->clone());
      prepare_for_save(*disk_work);
    } else {
      // The file stores node properties as per-type column sections; the
      // conversion stays after the save. Neither step changes graph data.
      DirGraph& g = s.graph_mut();
      prepare_for_save(g);
      g.enable_columnar();
      handle = s.inner;
    }
  }
  if (disk_work) return save_disk_copy(o, std::move(disk_work), fs::Path(path));
  // The writing only reads, and reads a handle of its own: the claim is
  // gone, so readers on other threads are answered meanwhile, and a write
  // meanwhile copies the graph first (it is shared) and leaves this one be.
  return run_save([&] { return write_graph_v3(*handle, fs::Path(path)); });
}

PyObject* kg_vacuum(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("vacuum", nargs, kwnames)) return nullptr;
  return with_claim<true>(self, [](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "vacuum")) return nullptr;
    auto done = vacuum_with_report(s.graph_for_write());
    if (!done) {
      PyErr_SetString(PyExc_RuntimeError, done.error().c_str());
      return nullptr;
    }
    const VacuumReport& r = *done;
    // The selection holds node indices of the old numbering; other objects
    // keep theirs together with the graph they were made over.
    if (r.nodes_remapped > 0) s.selection = std::make_shared<Selection>();
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put_u64(d.get(), "nodes_remapped", r.nodes_remapped) ||
        !put_u64(d.get(), "tombstones_removed", r.tombstones_removed) ||
        !put_bool(d.get(), "columnar_rebuilt", r.columnar_rebuilt))
      return nullptr;
    return d.release();
  });
}

PyObject* kg_purge_provisional(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("purge_provisional", nargs, kwnames)) return nullptr;
  return with_claim<true>(self, [](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "purge_provisional")) return nullptr;
    NodeRemovalCounts counts = purge_provisional(s.graph_for_write());
    // Removed slots are handed out again: the selection's indices are void.
    if (counts.nodes_removed > 0) s.selection = std::make_shared<Selection>();
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put_u64(d.get(), "nodes_purged", counts.nodes_removed) ||
        !put_u64(d.get(), "edges_removed", counts.edges_removed))
      return nullptr;
    return d.release();
  });
}

PyObject* kg_graph_info(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("graph_info", nargs, kwnames)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) { return graph_info_dict(*s.inner); });
}

PyObject* kg_set_auto_vacuum(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"threshold", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("set_auto_vacuum", params, args, nargs, kwnames, slot)) return nullptr;
  std::optional<double> threshold;
  if (slot[0] != Py_None) {
    // Python's float conversion: floats, ints, bools and anything with
    // __float__ or __index__.
    const double v = PyFloat_AsDouble(slot[0]);
    if (v == -1.0 && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError, "argument 'threshold': int too large to convert to float");
        return nullptr;
      }
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
      PyErr_Clear();
      raise_arg_type_error("threshold", "must be real number, not " + type_name(slot[0]));
      return nullptr;
    }
    threshold = v;
  }
  // Checked before the graph is taken, so a refused value copies nothing.
  if (auto ok = validate_auto_vacuum_threshold(threshold); !ok) {
    PyErr_SetString(PyExc_ValueError, ok.error().c_str());
    return nullptr;
  }
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    // Raises the version itself.
    if (auto ok = s.graph_mut().set_auto_vacuum(threshold); !ok) {
      PyErr_SetString(PyExc_ValueError, ok.error().c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* kg_set_memory_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"limit_bytes", ParamKind::Positional, true}, {"spill_dir"}};
  PyObject* slot[2];
  if (!parse_args("set_memory_limit", params, args, nargs, kwnames, slot)) return nullptr;
  std::optional<uint64_t> limit;
  std::optional<std::string> dir;
  if (!arg_opt_u64(slot[0], "limit_bytes", limit) || !arg_opt_path_str(slot[1], "spill_dir", dir)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) {
    // Nothing moves now: the limit applies at the next columnar build.
    DirGraph& g = s.graph_for_write();
    g.memory_limit = limit;
    if (dir) g.spill_dir = fs::Path(*dir);
    else g.spill_dir.reset();
    Py_RETURN_NONE;
  });
}

PyObject* kg_set_parent_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true},
                                 {"parent_type", ParamKind::Positional, true}};
  PyObject* slot[2];
  if (!parse_args("set_parent_type", params, args, nargs, kwnames, slot)) return nullptr;
  std::string node_type, parent_type;
  if (!arg_str(slot[0], "node_type", node_type) || !arg_str(slot[1], "parent_type", parent_type))
    return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "set_parent_type")) return nullptr;
    const TypeIndices& types = s.inner->type_indices;
    if (!types.contains(node_type))
      return raise_graph_error(GraphError::invalid("Node type '" + node_type + "' not found"));
    if (!types.contains(parent_type))
      return raise_graph_error(GraphError::invalid("Parent type '" + parent_type + "' not found"));
    s.graph_for_write().parent_types.insert_or_assign(node_type, parent_type);
    Py_RETURN_NONE;
  });
}

PyObject* kg_read_only(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"enabled"}};
  PyObject* slot[1];
  if (!parse_args("read_only", params, args, nargs, kwnames, slot)) return nullptr;
  std::optional<bool> enabled;
  if (!arg_opt_bool(slot[0], "enabled", enabled)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) {
    // Asking without a value changes nothing and copies nothing.
    if (enabled) s.graph_for_write().read_only = *enabled;
    return PyBool_FromLong(s.inner->read_only);
  });
}

PyObject* set_schema_lock(PyObject* self, const char* fname, bool locked, Py_ssize_t nargs,
                          PyObject* kwnames) {
  if (!parse_args(fname, {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) {
    s.graph_for_write().schema_locked = locked;
    // Same graph and selection handles: both objects see the lock.
    return new_knowledge_graph(KgState(s));
  });
}

PyObject* kg_lock_schema(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  return set_schema_lock(self, "lock_schema", true, nargs, kwnames);
}

PyObject* kg_unlock_schema(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  return set_schema_lock(self, "unlock_schema", false, nargs, kwnames);
}

PyObject* kg_schema_locked(PyObject* self, void*) {
  return with_claim<false>(self, [](const KgState& s) { return PyBool_FromLong(s.inner->schema_locked); });
}

const PyMethodDef g_methods[] = {
    fast_method("build_id_indices", kg_build_id_indices,
                OB_DOC("build_id_indices($self, node_types=None)",
                       "Build the id lookup index of each named node type (every type when\n"
                       "node_types is None). Types that already have one, and names that are no\n"
                       "node type, are skipped.")),
    fast_method("reindex", kg_reindex,
                OB_DOC("reindex($self)",
                       "Rebuild the type lists and the property, range and composite indexes from\n"
                       "the live nodes. Id indexes are rebuilt on their next use.")),
    fast_method("enable_columnar", bulk_work<kg_enable_columnar>,
                OB_DOC("enable_columnar($self)",
                       "Move node properties into per-type column stores. With a memory limit set,\n"
                       "the largest stores beyond it are spilled to memory-mapped files.")),
    fast_method("enable_disk_mode", bulk_work<kg_enable_disk_mode>,
                OB_DOC("enable_disk_mode($self)",
                       "Switch the graph to disk storage. Raises RuntimeError when that cannot be\n"
                       "done.")),
    fast_method("disable_columnar", kg_disable_columnar,
                OB_DOC("disable_columnar($self)",
                       "Move the properties of every columnar node back into per-node storage.")),
    fast_method("unspill", kg_unspill,
                OB_DOC("unspill($self)",
                       "Bring spilled column stores back into memory, ignoring the memory limit for\n"
                       "the rebuild. A graph without column stores is left alone.")),
    fast_method("save", bulk_work<kg_save>,
                OB_DOC("save($self, path)",
                       "Write the graph to one file at `path` (used as given). The file is written\n"
                       "beside the old one and renamed over it, so a failed save leaves the previous\n"
                       "file as it was. Node properties move into columnar storage. Raises\n"
                       "IOError when the file cannot be written.")),
    fast_method("vacuum", bulk_work<kg_vacuum>,
                OB_DOC("vacuum($self)",
                       "Compact the graph after deletions: renumber nodes contiguously and rebuild\n"
                       "every index. Returns a dict with nodes_remapped, tombstones_removed and\n"
                       "columnar_rebuilt. When nodes were renumbered this object's selection is\n"
                       "cleared.")),
    fast_method("purge_provisional", kg_purge_provisional,
                OB_DOC("purge_provisional($self)",
                       "Remove the placeholder nodes that connection loading made for missing\n"
                       "endpoints (\"_provisional\" still true), with their connections. Returns\n"
                       "a dict with nodes_purged and edges_removed; when nodes were removed this\n"
                       "object's selection is cleared.")),
    fast_method("graph_info", kg_graph_info,
                OB_DOC("graph_info($self)",
                       "Storage diagnostics: node and edge counts, vacant node slots and their\n"
                       "share, type and index counts, versions, columnar memory and the memory\n"
                       "limit, as a dict.")),
    fast_method("set_auto_vacuum", kg_set_auto_vacuum,
                OB_DOC("set_auto_vacuum($self, threshold)",
                       "Set the share of vacant node slots (0.0 to 1.0) above which a Cypher DELETE\n"
                       "is followed by a vacuum, or None to switch this off.")),
    fast_method("set_memory_limit", kg_set_memory_limit,
                OB_DOC("set_memory_limit($self, limit_bytes, spill_dir=None)",
                       "Set the heap budget for column data (None: no limit) and the directory for\n"
                       "spill files (None: a new directory in the system temporary directory).\n"
                       "Takes effect at the next enable_columnar.")),
    fast_method("read_only", kg_read_only,
                OB_DOC("read_only($self, enabled=None)",
                       "Enable or disable read-only mode, or ask for it (enabled=None).\n"
                       "While enabled, Cypher CREATE, SET, DELETE, REMOVE and MERGE are refused,\n"
                       "and so are the methods that change graph data. Returns the mode after the call.")),
    fast_method("lock_schema", kg_lock_schema,
                OB_DOC("lock_schema($self)",
                       "Lock the schema: Cypher writes must conform to the node types, connection\n"
                       "types and property types already known. Returns a KnowledgeGraph over the\n"
                       "same graph.")),
    fast_method("unlock_schema", kg_unlock_schema,
                OB_DOC("unlock_schema($self)",
                       "Unlock the schema. Returns a KnowledgeGraph over the same graph.")),
    fast_method("set_parent_type", kg_set_parent_type,
                OB_DOC("set_parent_type($self, node_type, parent_type)",
                       "Register node_type as a supporting type of parent_type. Both must be node\n"
                       "types of the graph; an earlier parent of node_type is replaced.")),
};

const PyGetSetDef g_getset[] = {
    {"is_columnar", kg_is_columnar, nullptr, "Returns True if any nodes use columnar property storage.",
     nullptr},
    {"schema_locked", kg_schema_locked, nullptr, "Whether the schema is currently locked.", nullptr},
};

}  // namespace

DiskGraph* disk_form(DirGraph& g) {
  return g.graph.form() == GraphBackend::Form::Disk ? g.graph.as_disk_mut() : nullptr;
}

Expected<GraphBackend, std::string> disk_backend_at(const fs::Path& path) {
  auto disk = DiskGraph::new_at_path(path);
  if (!disk) {
    const auto* io = disk.error().get_if<graph_error::FileIo>();
    return unexpected(io ? io->error.message() : disk.error().message());
  }
  return GraphBackend::disk(std::move(*disk));
}

Expected<uint64_t, std::string> build_disk_index(DiskGraph& disk, const std::optional<std::string>& type,
                                                 std::string_view property) {
  auto built = disk.build_index(type, property);
  if (!built) return unexpected(built.error().message());
  return *built;
}

void fold_disk_connections(DiskGraph& disk) {
  // The fold renumbers the edges and rebuilds the whole CSR, so a load in
  // many chunks does it only once the overflow has grown large.
  disk.rebuild_csr();
  if (disk.overflow_is_large()) (void)disk.compact();
}

std::span<const PyMethodDef> kg_maintenance_methods() { return g_methods; }
std::span<const PyGetSetDef> kg_maintenance_getsets() { return g_getset; }

}  // namespace ombrix::py
