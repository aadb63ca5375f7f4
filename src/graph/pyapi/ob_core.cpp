// KnowledgeGraph: construction, copies, the access rule and the
// housekeeping members.
#include <new>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "common/query_memory.h"
#include "error_py.h"
#include "graph/dir_graph.h"
#include "graph/io/deferred_file_checks.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/storage/disk/graph.h"
#include "graph/type_connectivity.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

// Copy on write: a use count above one means something besides this object holds the graph, such
// as the snapshot kg_cypher takes for a read. The clone then replaces this object's handle, and
// the other holder keeps the old graph unchanged. With one snapshot alive the count is 2 and the
// graph is cloned; once that snapshot is reset the count is 1 and the write runs in place. A
// reference to the graph fetched before this call may name the old one, so use the one returned
// here.
DirGraph& KgState::graph_mut() {
  if (inner.use_count() > 1) inner = std::make_shared<DirGraph>(inner->clone());
  return *inner;
}

// Follows the same rule as graph_mut, but for the selection alone: changing a shared selection
// never clones the graph.
Selection& KgState::selection_mut() {
  if (selection.use_count() > 1) selection = std::make_shared<Selection>(*selection);
  return *selection;
}

// The version rises after graph_mut has made any clone, so a snapshot that shared the old graph
// still sees its old version number.
DirGraph& KgState::graph_for_write() {
  DirGraph& g = graph_mut();
  ++g.version;
  return g;
}

// The caller must keep the returned scope alive for as long as it uses records read from a disk
// graph, as kg_cypher does for the length of a query.
DiskReadScope KgState::read_scope() const { return inner->graph.read_scope(); }

// The reference points into the graph behind s.inner. It must not be kept across a graph_mut call,
// which may swap that graph for a clone.
const StringInterner& graph_interner(const KgState& s) { return s.inner->interner; }

std::vector<std::string> graph_node_type_names(const KgState& s) { return s.inner->node_type_names_set(); }

// Handing out a changeable schema needs a non-const DirGraph, which a KgState yields through
// graph_mut, so a schema change goes through copy on write as well. The const overload below
// serves readers.
std::optional<SchemaDefinition>& graph_schema(DirGraph& g) { return g.schema_definition; }

const std::optional<SchemaDefinition>& graph_schema(const DirGraph& g) { return g.schema_definition; }

// Clones the graph at once instead of sharing the handle, so neither object depends on a later
// copy on write. Limits, temporal context and embedder carry over, while the selection starts
// empty and last_mutation_stats is not taken along.
KgState KgState::deep_copy() const {
  KgState s;
  s.inner = std::make_shared<DirGraph>(inner->clone());
  s.selection = std::make_shared<Selection>();
  s.default_timeout_ms = default_timeout_ms;
  s.default_max_rows = default_max_rows;
  s.query_memory_limit = query_memory_limit;
  s.temporal_context = temporal_context;
  s.embedder = embedder;
  return s;
}

namespace {

// Stays null until knowledge_graph_type has built the class, then serves every later type check
// and allocation.
PyObject* g_type = nullptr;

// Puts a comma before each digit that has a multiple of three digits from itself to the end. For
// 1234567 (7 digits) that holds at index 1 (6 left) and index 4 (3 left), giving 1,234,567.
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // The test on i keeps a comma from leading the text when the length itself divides by three,
    // as in 123.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Counterpart of new_knowledge_graph: the object owns its KgState, which goes first and drops this
// object's handles on the graph and the selection.
void kg_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<KgObject*>(self);
  delete o->state;
  o->state = nullptr;
  // The type must be read before the memory is freed, and its reference dropped only afterwards:
  // instances of a heap type hold a reference to their type, and the free function is looked up
  // through it.
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// The type argument goes unused because new_knowledge_graph always allocates the one class, which
// cannot be subclassed. Arguments are read by hand here, since tp_new receives a tuple and a dict
// instead of the vector that parse_args takes.
PyObject* kg_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  if (args && PyTuple_Size(args) > 0) {
    PyErr_Format(PyExc_TypeError, "KnowledgeGraph() takes 0 positional arguments but %zd were given",
                 PyTuple_Size(args));
    return nullptr;
  }
  // Both are borrowed from kwargs, which outlives this call, and stay null when the keyword is
  // absent.
  PyObject* storage_obj = nullptr;
  PyObject* path_obj = nullptr;
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (PyUnicode_CompareWithASCIIString(key, "storage") == 0) storage_obj = value;
      else if (PyUnicode_CompareWithASCIIString(key, "path") == 0) path_obj = value;
      else {
        Ref k = Ref::steal(PyObject_Str(key));
        PyErr_Format(PyExc_TypeError, "KnowledgeGraph() got an unexpected keyword argument '%U'", k.get());
        return nullptr;
      }
    }
  }
  std::optional<std::string> storage, path;
  // Both values are converted before the storage mode is looked at, so a path of the wrong type
  // raises even when the mode makes no use of it.
  if (!arg_opt_str(storage_obj, "storage", storage) || !arg_opt_path_str(path_obj, "path", path))
    return nullptr;
  // Without a storage argument the graph keeps the backend that DirGraph starts with.
  auto graph = std::make_shared<DirGraph>();
  if (storage) {
    if (*storage == "mapped") {
      graph->graph = GraphBackend::mapped();
      graph->memory_limit = 0;
    } else if (*storage == "disk") {
      // Only this mode reads path; with the other modes a valid path has no effect.
      if (!path) {
        PyErr_SetString(PyExc_ValueError,
                        "storage='disk' requires a path parameter, e.g. "
                        "KnowledgeGraph(storage='disk', path='./my_graph')");
        return nullptr;
      }
      auto disk = DiskGraph::new_at_path(fs::Path(*path));
      if (!disk) {
        // For a file error only the inner system message is used, because the text built below
        // already names the path. Other errors give their whole message.
        const auto* io = disk.error().get_if<graph_error::FileIo>();
        std::string why = io ? io->error.message() : disk.error().message();
        return raise_graph_error(
            graph_error::FileFormat{"", "Failed to create disk graph at '" + *path + "': " + why});
      }
      graph->graph = GraphBackend::disk(std::move(*disk));
    } else {
      return raise_graph_error(GraphError::invalid("Unknown storage mode '" + *storage +
                                                   "'. Expected 'mapped', 'disk', or None."));
    }
  }
  KgState state;
  state.inner = std::move(graph);
  state.selection = std::make_shared<Selection>();
  return new_knowledge_graph(std::move(state));
}

PyObject* kg_repr(PyObject* self) {
  // Repr and shape take the shared claim, so they can run beside other readers but not during a
  // write to the same object.
  return with_claim<false>(self, [](const KgState& s) {
    std::string text = "KnowledgeGraph(" + grouped(s.inner->graph.node_count()) + " nodes, " +
                       grouped(s.inner->graph.edge_count()) + " edges)";
    return PyUnicode_FromString(text.c_str());
  });
}

PyObject* kg_shape(PyObject* self, void*) {
  return with_claim<false>(self, [](const KgState& s) {
    // The K format reads an unsigned long long from the variable arguments, where no conversion
    // takes place, so the casts must stay.
    return Py_BuildValue("(KK)", (unsigned long long)s.inner->graph.node_count(),
                         (unsigned long long)s.inner->graph.edge_count());
  });
}

PyObject* kg_clear(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("clear", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<true>(self, [](KgState& s) {
    // Goes through selection_mut, so a selection shared with another holder is replaced by a copy
    // before it is emptied.
    s.selection_mut().clear();
    Py_RETURN_NONE;
  });
}

PyObject* kg_compact(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("compact", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  // Only a disk graph has overflow edges to merge; no other form changes.
  return with_claim<true>(self, [](KgState& s) -> PyObject* {
    // Both early exits come before graph_mut, so a call that has nothing to do never pays for
    // cloning a shared graph.
    if (!s.inner->graph.is_disk()) return PyLong_FromLong(0);
    if (s.inner->graph.form() != GraphBackend::Form::Disk) {
      PyErr_SetString(PyExc_RuntimeError, "compact requires disk mode");
      return nullptr;
    }
    // From here the graph may be a fresh clone, and the backend has to be fetched from g rather
    // than from anything read earlier.
    DirGraph& g = s.graph_mut();
    auto merged = g.graph.as_disk_mut()->compact();
    if (!merged) return raise_graph_error(merged.error());
    return PyLong_FromUnsignedLongLong(*merged);
  });
}

PyObject* kg_rebuild_caches(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("rebuild_caches", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<true>(self, [](KgState& s) {
    // The pass over the edges only reads, so it can run on the graph as it stands, before
    // graph_mut decides whether a clone is needed.
    std::vector<ConnectivityTriple> rows = ombrix::compute_type_connectivity(*s.inner);
    DirGraph& g = s.graph_mut();
    ++g.version;
    // Peer counts belong to the disk form, and as_disk_mut is reached only after that form has
    // been confirmed.
    if (g.graph.form() == GraphBackend::Form::Disk) g.graph.as_disk_mut()->rebuild_peer_counts(disk_build_debug());
    auto agg = aggregate_type_connectivity(rows);
    g.edge_type_counts.set(agg.totals);
    ++g.version;
    // Endpoint sets already recorded are kept as they are.
    for (const auto& [conn, ends] : agg.endpoint_types) {
      auto& info = g.connection_type_metadata[conn];
      // Sources and targets are tested separately: a connection type with recorded sources but no
      // targets keeps the former and gets only the latter filled in.
      if (info.source_types.empty()) info.source_types = ends.sources;
      if (info.target_types.empty()) info.target_types = ends.targets;
    }
    // Comes last because it gives rows away, and the aggregation above still had to read them.
    g.set_type_connectivity(std::move(rows));
    Py_RETURN_NONE;
  });
}

// Keeps None and 0 apart, which matters to callers: for the timeout, no value falls back to the
// built-in default, while 0 turns the deadline off.
PyObject* opt_u64(const std::optional<uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

PyObject* kg_get_default_timeout(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("get_default_timeout", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) { return opt_u64(s.default_timeout_ms); });
}

PyObject* kg_get_default_max_rows(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("get_default_max_rows", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) { return opt_u64(s.default_max_rows); });
}

// Shared body of the three limit setters. The field is chosen at compile time by a member pointer,
// while fname and pname serve the argument parsing and its error messages.
template <std::optional<uint64_t> KgState::*Field>
PyObject* set_optional_u64(PyObject* self, const char* fname, const char* pname, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  const Param params[] = {{pname}};
  PyObject* slot[1];
  if (!parse_args(fname, params, args, nargs, kwnames, slot)) return nullptr;
  // The argument is converted under the claim (its __index__ may call back
  // into this object); a failed conversion leaves the field as it was.
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    // Converted into a local first and stored only on success; an empty value clears the setting.
    std::optional<uint64_t> v;
    if (!arg_opt_u64(slot[0], pname, v)) return nullptr;
    s.*Field = v;
    Py_RETURN_NONE;
  });
}

PyObject* kg_set_default_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_optional_u64<&KgState::default_timeout_ms>(self, "set_default_timeout", "timeout_ms", args,
                                                        nargs, kwnames);
}

PyObject* kg_set_default_max_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return set_optional_u64<&KgState::default_max_rows>(self, "set_default_max_rows", "max_rows", args,
                                                      nargs, kwnames);
}

// A new setting reads again what the machine gives, which may have changed
// since import (a cgroup resized, other processes started).
PyObject* kg_set_query_memory_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* done = set_optional_u64<&KgState::query_memory_limit>(self, "set_query_memory_limit", "limit_bytes",
                                                                  args, nargs, kwnames);
  // Runs only when the setter succeeded, so a refused argument leaves both the limit and the
  // machine figures as they were.
  if (done) query_memory::refresh_machine();
  return done;
}

PyObject* kg_get_query_memory_limit(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("get_query_memory_limit", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) { return opt_u64(s.query_memory_limit); });
}

// Common end of copy, __copy__ and __deepcopy__. The shared claim is held until the new object
// exists, so no write through this object can change the graph while it is being cloned.
PyObject* copy_of(PyObject* self) {
  KgObject* o = as_knowledge_graph(self);
  if (!o) return nullptr;
  SharedClaim claim(o->claim);
  if (!claim.ok()) return nullptr;
  return new_knowledge_graph(o->state->deep_copy());
}

// copy() and __copy__() take nothing.
template <const char* Name>
PyObject* kg_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args(Name, {}, args, nargs, kwnames, nullptr)) return nullptr;
  return copy_of(self);
}

// __deepcopy__ takes the memo dictionary of the copy module and ignores it:
// the graph holds no Python objects that the memo could share.
PyObject* kg_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The memo is required, as the signature in the method table shows, although its value is never
  // read.
  const Param params[] = {{"_memo", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("__deepcopy__", params, args, nargs, kwnames, slot)) return nullptr;
  return copy_of(self);
}

// These are named arrays because a string literal cannot be a template argument; kg_copy needs an
// object with static storage to carry the method name.
constexpr char kCopyName[] = "copy";
constexpr char kDunderCopyName[] = "__copy__";

// Has no closing empty entry: the table is handed out as a span and joined with the other groups,
// and joined_table adds the one terminator. An empty entry here would end the class's method list
// early.
const PyMethodDef g_methods[] = {
    fast_method("clear", kg_clear, OB_DOC("clear($self)", "")),
    fast_method("compact", kg_compact,
                OB_DOC("compact($self)",
                       "Compact a disk-mode graph: merge overflow edges back into CSR arrays.\n"
                       "Returns the number of overflow edges that were merged.\n"
                       "Overflow edges accumulate when edges are added after the initial CSR build\n"
                       "(e.g., after loading a graph and adding new connections).\n"
                       "Compaction rebuilds the CSR to include all overflow edges, restoring\n"
                       "optimal query performance.\n"
                       "No-op if there are no overflow edges or the graph is not in disk mode.")),
    fast_method("rebuild_caches", kg_rebuild_caches,
                OB_DOC("rebuild_caches($self)",
                       "Recompute the edge-type counts, the type connectivity and the connection\n"
                       "endpoint types with one pass over all edges. Call it once after bulk changes,\n"
                       "before save() or describe(); save() stores these caches and load() restores them.")),
    fast_method("get_default_timeout", kg_get_default_timeout,
                OB_DOC("get_default_timeout($self)",
                       "Get the current default query timeout in milliseconds, or None.")),
    fast_method("set_default_timeout", kg_set_default_timeout,
                OB_DOC("set_default_timeout($self, timeout_ms=None)",
                       "Set the default timeout applied to all cypher() calls.\n"
                       "None falls through to the built-in 180000 ms (3 minutes); 0 disables the\n"
                       "deadline for every query that gives no timeout_ms of its own; any positive\n"
                       "value becomes the default. A per-call timeout_ms always wins.")),
    fast_method("get_default_max_rows", kg_get_default_max_rows,
                OB_DOC("get_default_max_rows($self)", "Get the current default max rows limit, or None.")),
    fast_method("set_default_max_rows", kg_set_default_max_rows,
                OB_DOC("set_default_max_rows($self, max_rows=None)",
                       "Set a default max rows limit applied to all cypher() calls.\n"
                       "Queries producing more intermediate rows than this will error.\n"
                       "Pass None to disable (default). Per-query max_rows overrides this.")),
    fast_method("get_query_memory_limit", kg_get_query_memory_limit,
                OB_DOC("get_query_memory_limit($self)",
                       "The memory budget of one call's work in bytes, or None for the default.")),
    fast_method("set_query_memory_limit", kg_set_query_memory_limit,
                OB_DOC("set_query_memory_limit($self, limit_bytes=None)",
                       "Set the memory budget of one call's work on this graph: a query, a traversal,\n"
                       "a pattern match or an algorithm's per-call results. A call whose work would hold\n"
                       "more raises MemoryError naming what grew, releases what it built and leaves the\n"
                       "graph as it was. None (default) gives what the machine can spare: the smaller of\n"
                       "the cgroup memory limit and the physical memory, less what the process holds and\n"
                       "a margin. A per-call query_memory_limit= of cypher() wins. Not the column\n"
                       "stores' set_memory_limit().")),
    fast_method("copy", kg_copy<kCopyName>, OB_DOC("copy($self)", "An independent copy of the graph.")),
    fast_method("__copy__", kg_copy<kDunderCopyName>,
                OB_DOC("__copy__($self)", "An independent copy of the graph.")),
    fast_method("__deepcopy__", kg_deepcopy,
                OB_DOC("__deepcopy__($self, _memo)", "An independent copy of the graph.")),
};

// Likewise left without a terminator, for the same join.
const PyGetSetDef g_getset[] = {
    {"shape", kg_shape, nullptr,
     "(node count, edge count) in constant time from the storage backend, without\n"
     "per-type breakdowns; see schema() and describe() for those.",
     nullptr},
};

// Not const, because knowledge_graph_type writes the joined tables into the two null slots before
// the class is created.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "KnowledgeGraph(*, storage=None, path=None)\n--\n\n"
                    "A property graph held behind a shared, reference-counted handle that is\n"
                    "copied on write. Cypher queries, property filtering, traversals, graph\n"
                    "algorithms and code-entity exploration.")},
    {Py_tp_new, reinterpret_cast<void*>(kg_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(kg_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(kg_repr)},
    {Py_sq_length, reinterpret_cast<void*>(kg_sq_length)},
    {Py_tp_methods, nullptr},  // filled from the method groups
    {Py_tp_getset, nullptr},
    {0, nullptr},
};

// The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot derive from the class. kg_new and
// new_knowledge_graph rely on that when they ignore the requested type.
PyType_Spec g_spec = {"ombrix.KnowledgeGraph", sizeof(KgObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

// The joined tables live for the process, like the class.
template <class Def>
Def* joined_table(std::initializer_list<std::span<const Def>> groups) {
  // Never freed on purpose: Python's method and attribute descriptors keep pointing at these
  // entries after the type is made.
  auto* table = new std::vector<Def>();
  for (auto g : groups) table->insert(table->end(), g.begin(), g.end());
  // The zeroed entry is the end mark Python looks for. It must be the last insertion, since
  // growing the vector moves the data whose address is returned next.
  table->push_back(Def{});
  return table->data();
}

}  // namespace

std::span<const PyMethodDef> kg_core_methods() { return g_methods; }
std::span<const PyGetSetDef> kg_core_getsets() { return g_getset; }

// On false the Python error is already set and the caller should return at once. The method name
// leads the message, so the user sees which call was refused.
bool ensure_writable(const KgState& s, std::string_view method) {
  if (!s.inner->read_only) return true;
  raise_graph_error(GraphError::invalid(
      std::string(method) +
      ": the graph is in read-only mode, so methods that change graph data are disabled. "
      "Use ob.read_only(False) to re-enable mutations."));
  return false;
}

// Builds the class on first use and returns the cached one afterwards. The null tests on pfunc
// keep a retry after a failed build from joining the tables a second time.
PyObject* knowledge_graph_type() {
  if (!g_type) {
    for (PyType_Slot* slot = g_slots; slot->slot; ++slot) {
      if (slot->slot == Py_tp_methods && !slot->pfunc)
        slot->pfunc = joined_table<PyMethodDef>({kg_core_methods(), kg_report_methods(), kg_pattern_methods(),
                                                 kg_mutation_methods(), kg_connection_methods(), kg_bulk_methods(),
                                                 kg_schema_methods(), kg_maintenance_methods(),
                                                 kg_index_methods(), kg_cypher_methods(),
                                                 kg_fluent_methods(), kg_calc_methods(), kg_update_methods(), kg_compare_methods(),
                                                 kg_readout_methods(),
                                                 kg_timeseries_methods(), kg_introspect_methods(),
                                                 kg_export_methods(),
                                                 kg_vector_methods(), kg_vector_store_methods(),
                                                 kg_embed_methods(), kg_vector_file_methods(),
                                                 kg_algorithm_methods(),
                                                 kg_centrality_methods(), kg_spatial_methods(),
                                                 kg_schema_overview_methods(), kg_explore_methods(),
                                                 kg_ntriples_methods(), kg_subgraph_methods()});
      if (slot->slot == Py_tp_getset && !slot->pfunc)
        slot->pfunc = joined_table<PyGetSetDef>(
            {kg_core_getsets(), kg_report_getsets(), kg_bulk_getsets(), kg_maintenance_getsets()});
    }
  }
  return heap_type(&g_type, &g_spec);
}

namespace {

// The checks a disk graph's load left to the first call (the contents of the
// files it only mapped, io/deferred_file_checks.h), run before the call reads
// the graph; a damaged file fails this call and every later one with OSError
// naming it. False with the error set.
bool loaded_files_sound(const KgObject& o) {
  // Found without touching the graph: its connection checks wait for the
  // first read of a connection.
  auto checks = o.state && o.state->inner ? DeferredFileChecks::of(o.state->inner->temp_dirs) : nullptr;
  // The usual path: a graph with no deferred checks, or one whose files have already passed, costs
  // no more than this test.
  if (!checks || checks->sound()) [[likely]] return true;
  Expected<void, std::string> ok;
  // Checking file contents can take long, so it runs with the interpreter lock released. The
  // lambda therefore touches no Python object and leaves its outcome in ok.
  if (!run_unlocked([&] { ok = checks->verify_all(); })) return false;
  if (ok) return true;
  const std::string text = checks->dir().string() + ": " + ok.error();
  // The text holds a directory name, which need not be valid UTF-8. With "replace" a bad byte
  // becomes a substitute character, so the user still gets the OSError and not a decoding error.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!message) return false;
  PyErr_SetObject(PyExc_OSError, message);
  // PyErr_SetObject takes its own reference, so the one created here has to be released.
  Py_DECREF(message);
  return false;
}

}  // namespace

// Entry check for code that gets a bare Python object: null means an error is set. The pointer
// returned is borrowed from self and valid only while the caller keeps self alive. No claim is
// taken here, so callers such as copy_of and kg_cypher take theirs before reading the state.
KgObject* as_knowledge_graph(PyObject* self) {
  PyObject* t = knowledge_graph_type();
  if (!t) return nullptr;
  // Must come before the cast and the file check, which read KgObject fields that another type
  // would not have.
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(t))) {
    PyErr_SetString(PyExc_TypeError, not_instance_reason(self, "KnowledgeGraph").c_str());
    return nullptr;
  }
  KgObject* o = reinterpret_cast<KgObject*>(self);
  if (!loaded_files_sound(*o)) return nullptr;
  return o;
}

// Takes the state by value and makes the new object its sole owner; kg_new and copy_of both end
// here.
PyObject* new_knowledge_graph(KgState state) {
  PyObject* t = knowledge_graph_type();
  if (!t) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(t);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  auto* o = reinterpret_cast<KgObject*>(obj);
  // The type's allocator returns raw memory and runs no C++ constructor, so the claim flag is
  // constructed in place before anyone can ask for a claim.
  new (&o->claim) BorrowFlag();
  // Paired with the delete in kg_dealloc.
  o->state = new KgState(std::move(state));
  return obj;
}

}  // namespace ombrix::py
