// Subgraphs and subsets: to_subgraph, subgraph_stats and save_subset over
// the fluent selection, and the edge-type subsets of disk graphs
// (_scan_edges_filtered, _save_subset_filtered_by_edge_type,
// _save_subset_induced_by_edge_type).
#include <Python.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error_py.h"
#include "graph/dir_graph.h"
#include "graph/io/disk_dir.h"
#include "graph/io/graph_file.h"
#include "graph/mutation/subgraph.h"
#include "graph/mutation/subgraph_streaming.h"
#include "graph/mutation/subgraph_streaming_writer.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Above this many nodes save_subset writes a disk-graph directory.
constexpr uint64_t kSingleFileMaxNodes = 1'000'000;

// An empty parameter list with null for both the arguments and the slots: only the count and the
// keyword names are passed on, which is why the callers leave their own argument pointer unnamed.
bool no_args(const char* fname, Py_ssize_t nargs, PyObject* kwnames) {
  return parse_args(fname, {}, nullptr, nargs, kwnames, nullptr);
}

// The freshly made number goes into put unchecked, here and in put_f64, so callers test one bool
// per entry and can chain entries with ||.
bool put_u64(PyObject* d, const char* key, uint64_t n) { return put(d, key, PyLong_FromUnsignedLongLong(n)); }
bool put_f64(PyObject* d, const char* key, double x) { return put(d, key, PyFloat_FromDouble(x)); }

// Returns null in every case, so a method returning PyObject* can raise and return in one
// statement; the bool helpers ignore the result and return false themselves. Needs the interpreter
// lock.
PyObject* raise_os_error(const std::string& text) {
  PyErr_SetString(PyExc_OSError, text.c_str());
  return nullptr;
}

// Builds a new dict of name to count, or returns null if the dict or an entry fails; the Ref then
// drops the half-filled dict. The hash map has no defined iteration order, so the key order of the
// result must not be relied on.
PyObject* counts_dict(const absl::flat_hash_map<std::string, uint64_t>& counts) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [name, n] : counts)
    if (!put(d.get(), name.c_str(), PyLong_FromUnsignedLongLong(n))) return nullptr;
  return d.release();
}

// The path of save_subset: a str; one that cannot be UTF-8 (lone
// surrogates) is a failed save like any other, raised as OSError.
bool subset_path(PyObject* o, std::string& out) {
  // Anything that is not a str falls through to arg_path_str at the end, which does its own
  // conversion and error reporting.
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(o, &n)) {
      // Copied with its explicit length, so an embedded NUL does not cut the text short before
      // check_path_text looks at it. The copy also frees the path from the lifetime of the Python
      // string.
      out.assign(s, size_t(n));
      return check_path_text(out, "path");
    }
    // Only the encoding error is turned into OSError; another one, such as running out of memory,
    // stays pending as it is. The encoding error has to be cleared before the next call into
    // Python.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(o, "utf-8", "replace"));
    std::string shown = bytes ? std::string(PyBytes_AsString(bytes.get())) : std::string("?");
    PyErr_Clear();
    raise_os_error("save_subset: out_path is not valid UTF-8: " + shown);
    return false;
  }
  return arg_path_str(o, "path", out);
}

// Runs `work` without the interpreter lock; a failure raises OSError.
template <class F>
bool run_io(F&& work) {
  // The failure travels as plain text because `work` runs without the interpreter lock and must
  // not touch Python objects or exceptions; the OSError is set only after run_unlocked has
  // returned. A false from run_unlocked itself is passed on without raising anything here.
  Expected<void, std::string> done;
  const bool ran = run_unlocked([&] { done = work(); });
  if (!ran) return false;
  if (!done) {
    raise_os_error(done.error());
    return false;
  }
  return true;
}

// The object's graph and selection as they are now, under a short shared
// claim: the work then runs on these references, without the claim and
// without the interpreter lock, while the object may change meanwhile
// (a change copies the graph first, so these stay as they were).
bool take_references(PyObject* self, std::shared_ptr<const DirGraph>& graph,
                     std::shared_ptr<const Selection>& selection) {
  // with_claim expects a Python object back, so None serves as the success mark and the Ref drops
  // it at once. Copying the two shared pointers is all that happens under the claim.
  Ref ok = Ref::steal(with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    graph = s.inner;
    selection = s.selection;
    Py_RETURN_NONE;
  }));
  return bool(ok);
}

PyObject* kg_to_subgraph(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("to_subgraph", nargs, kwnames)) return nullptr;
  // The extraction runs entirely inside the claim, unlike save_subset, and its failure is raised
  // through raise_graph_error rather than as OSError.
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    auto g = extract_selection_subgraph(*s.inner, s.selection->levels());
    if (!g) return raise_graph_error(GraphError::invalid(g.error()));
    // A graph of its own: nothing of the source's object comes along.
    KgState out;
    // The extracted graph is moved into its new owner, and the selection starts out
    // default-constructed instead of carrying over the levels that were used for the extraction.
    out.inner = std::make_shared<DirGraph>(std::move(*g));
    out.selection = std::make_shared<Selection>();
    return new_knowledge_graph(std::move(out));
  });
}

PyObject* kg_subgraph_stats(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_args("subgraph_stats", nargs, kwnames)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    auto st = subgraph_stats(*s.inner, s.selection->levels());
    if (!st) return raise_graph_error(GraphError::invalid(st.error()));
    Ref d = Ref::steal(PyDict_New());
    // The chain stops at the first failure. A null from counts_dict goes into put just like a
    // failed number, so both kinds of failure end in the same null return.
    if (!d || !put_u64(d.get(), "node_count", st->node_count) || !put_u64(d.get(), "edge_count", st->edge_count) ||
        !put(d.get(), "node_types", counts_dict(st->node_types)) ||
        !put(d.get(), "connection_types", counts_dict(st->connection_types)))
      return nullptr;
    return d.release();
  });
}

// The extracted selection written to `path`: one graph file up to
// kSingleFileMaxNodes nodes, a disk-graph directory above.
Expected<void, std::string> write_subset(const DirGraph& source, const Selection& selection, const fs::Path& path) {
  auto g = extract_selection_subgraph(source, selection.levels());
  if (!g) return unexpected(std::move(g).error());
  g->enable_columnar();
  // The count is that of the extracted graph, not of the source, and the comparison is strict:
  // 1,000,000 nodes still give a single file, 1,000,001 give a directory. A small selection from a
  // huge graph is therefore one file.
  if (g->graph.node_count() > kSingleFileMaxNodes) {
    // The disk form lives in a scratch directory of the extracted graph,
    // removed with it when this returns, whichever way.
    if (auto d = g->enable_disk_mode(); !d) return d;
    return save_disk(*g, path);
  }
  // Only the single-file form takes this step, and it comes after enable_columnar and before the
  // write.
  prepare_for_save(*g);
  if (auto w = write_graph_v3(*g, path); !w) return unexpected("save_subset: write_graph_v3 failed: " + w.error());
  return {};
}

PyObject* kg_save_subset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"path", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("save_subset", params, args, nargs, kwnames, slot)) return nullptr;
  std::string path;
  // The path is checked and copied into a std::string while the interpreter lock is held, because
  // the unlocked work below cannot read Python objects.
  if (!subset_path(slot[0], path)) return nullptr;
  std::shared_ptr<const DirGraph> graph;
  std::shared_ptr<const Selection> selection;
  if (!take_references(self, graph, selection)) return nullptr;
  if (!run_io([&] {
        // The read scope is opened before the extraction and lasts until write_subset has
        // returned, so it covers every read of the source. A failed extraction comes back as text
        // too and is raised as OSError, where to_subgraph raises a graph error.
        DiskReadScope scope = graph->graph.read_scope();
        return write_subset(*graph, *selection, fs::Path(path));
      }))
    return nullptr;
  Py_RETURN_NONE;
}

// ---- edge-type subsets of disk graphs ------------------------------------------------------

bool edge_type_keys(PyObject* o, EdgeTypeFilter& out) {
  std::optional<std::vector<std::string>> names;
  if (!arg_opt_str_seq(o, "edge_types", names)) return false;
  // None succeeds and leaves `out` unset, which means no filter. An empty list is different: it
  // sets a filter that holds no keys. Callers that need a list tell the two apart by testing
  // `out`.
  if (!names) return true;
  std::vector<InternedKey> keys;
  keys.reserve(names->size());
  // Hashed, not looked up: an unknown name simply matches nothing.
  for (const std::string& n : *names) keys.push_back(intern_key(n));
  out = std::move(keys);
  return true;
}

PyObject* kg_scan_edges_filtered(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"edge_types"}, {"kept_edges_out"}};
  PyObject* slot[2];
  if (!parse_args("_scan_edges_filtered", params, args, nargs, kwnames, slot)) return nullptr;
  EdgeTypeFilter filter;
  std::optional<std::string> out_path;
  // An omitted edge_types leaves its slot null, so the conversion is skipped and the filter stays
  // unset, the same result as passing None.
  if ((slot[0] && !edge_type_keys(slot[0], filter)) || !arg_opt_path_str(slot[1], "kept_edges_out", out_path))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DiskGraph* d = s.inner->graph.as_disk();
    // A non-null as_disk() is not enough on its own; the graph's form must be Disk as well. The
    // same pair of tests guards the two subset saves.
    if (!d || s.inner->graph.form() != GraphBackend::Form::Disk) {
      PyErr_SetString(PyExc_ValueError, "_scan_edges_filtered requires a disk-backed graph (storage='disk').");
      return nullptr;
    }
    EdgeScan scan;
    if (!out_path) {
      scan = scan_edges_filtered(*d, filter);
    } else {
      const fs::Path file(*out_path);
      // A bare file name such as "kept.bin" has an empty parent and needs no directory; for
      // "out/kept.bin" the directory "out" is made first.
      if (const fs::Path parent = file.parent_path(); !parent.empty()) {
        if (auto st = fs::make_directories(parent); !st)
          return raise_graph_error(GraphError::invalid("save_subset: failed to create temp dir " + parent.string() +
                                                       ": " + fs::error_text(st.error())));
      }
      auto r = scan_edges_filtered_to_file(*d, filter, file);
      if (!r) return raise_os_error("_scan_edges_filtered: cannot write kept edges to " + *out_path + ": " +
                                    fs::error_text(r.error()));
      scan = std::move(*r);
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !put_u64(dict.get(), "kept_node_count", scan.kept_nodes) ||
        !put_u64(dict.get(), "kept_edge_count", scan.kept_edges) ||
        !put_u64(dict.get(), "total_edge_count", scan.scanned_edges) ||
        !put_f64(dict.get(), "scan_duration_secs", scan.scan_seconds))
      return nullptr;
    if (out_path) {
      // The size is read before the call because the order in which arguments are evaluated is
      // unspecified: next to the move, it could be taken from a vector already emptied. From here
      // on scan.words must not be used, while the plain counts in scan remain valid.
      const size_t words = scan.words.size();
      const RankedBitset rank = RankedBitset::build(std::move(scan.words), words, scan.bit_count);
      if (!put(dict.get(), "kept_edges_path", str_obj(*out_path)) ||
          !put_u64(dict.get(), "kept_edge_records", scan.kept_edges) ||
          !put_u64(dict.get(), "rank_kept_count", rank.count()))
        return nullptr;
    }
    return dict.release();
  });
}

// Uses the steady clock, so a change of the system time cannot distort a phase; 1500 ms come out
// as 1.5.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The two subset saves: Pass A, the kept nodes grouped per type, the
// streaming write (with the filter, or induced without it).
PyObject* save_by_edge_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            const char* name, bool induced) {
  static const Param params[] = {{"path", ParamKind::Positional, true}, {"edge_types", ParamKind::Positional, true}};
  PyObject* slot[2];
  if (!parse_args(name, params, args, nargs, kwnames, slot)) return nullptr;
  std::string path;
  EdgeTypeFilter filter;
  if (!arg_path_str(slot[0], "path", path) || !edge_type_keys(slot[1], filter)) return nullptr;
  // edge_types is required, yet None gets through edge_type_keys as "no filter". It is refused
  // here as a type error, so that a None cannot turn into a save without any filter.
  if (!filter) {
    raise_arg_type_error("edge_types", not_instance_reason(slot[1], "list"));
    return nullptr;
  }
  std::shared_ptr<const DirGraph> graph;
  std::shared_ptr<const Selection> selection;
  if (!take_references(self, graph, selection)) return nullptr;
  // A raw pointer into the graph, valid because the local `graph` reference keeps that graph alive
  // until this function returns.
  const DiskGraph* d = graph->graph.as_disk();
  if (!d || graph->graph.form() != GraphBackend::Form::Disk) {
    PyErr_SetString(PyExc_ValueError, (std::string(name) + " requires a disk-backed source.").c_str());
    return nullptr;
  }
  // Declared outside the lambda, which fills them without the interpreter lock; they are read only
  // after run_io has succeeded.
  double scan_secs = 0, group_secs = 0, save_secs = 0;
  EdgeScan scan;
  if (!run_io([&]() -> Expected<void, std::string> {
        // One read scope spans all three phases: the scan, the grouping and the write.
        DiskReadScope scope = graph->graph.read_scope();
        auto t = std::chrono::steady_clock::now();
        scan = scan_edges_filtered(*d, filter);
        scan_secs = seconds_since(t);
        t = std::chrono::steady_clock::now();
        KeptNodesByType kept;
        for (const auto& entry : graph->type_indices.entries()) {
          std::vector<uint32_t> nodes;
          // Bit n of the scan's bitset says whether node n is kept: node 130 is bit 2 of word 2.
          // The bound is tested first, so an id at or past bit_count counts as not kept and never
          // indexes beyond the words.
          for (uint32_t n : entry.list)
            if (n < scan.bit_count && ((scan.words[n / 64] >> (n % 64)) & 1)) nodes.push_back(n);
          // A type with no kept node gets no entry at all.
          if (!nodes.empty()) kept.emplace_back(std::string(entry.name), std::move(nodes));
        }
        group_secs = seconds_since(t);
        t = std::chrono::steady_clock::now();
        // In both saves the filter has already chosen the nodes. The induced save then passes an
        // empty filter, so if a and b are joined by an A and a B connection and edge_types is
        // ["A"], it writes both connections, while the filtered save writes only A.
        auto saved = save_subset_streaming_disk(*graph, kept, induced ? EdgeTypeFilter{} : filter, fs::Path(path));
        save_secs = seconds_since(t);
        return saved;
      }))
    return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !put_f64(dict.get(), "pass_a_scan_secs", scan_secs) ||
      !put_f64(dict.get(), "group_per_type_secs", group_secs) || !put_f64(dict.get(), "save_secs", save_secs) ||
      !put_u64(dict.get(), "kept_node_count", scan.kept_nodes))
    return nullptr;
  // The scan counts only connections that match the filter. For the induced save that is not the
  // number written, so the key is left out there.
  if (!induced && !put_u64(dict.get(), "kept_edge_count", scan.kept_edges)) return nullptr;
  return dict.release();
}

// A method table entry has no room for extra arguments, so each Python name gets a thin wrapper
// that fixes the name used in error messages and the induced flag.
PyObject* kg_save_subset_filtered(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return save_by_edge_type(self, args, nargs, kwnames, "_save_subset_filtered_by_edge_type", false);
}

PyObject* kg_save_subset_induced(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return save_by_edge_type(self, args, nargs, kwnames, "_save_subset_induced_by_edge_type", true);
}

// Python keeps pointers to these entries instead of copying them, so the table must have static
// storage. It needs no null entry at the end because it is handed out as a span, which carries its
// length.
const PyMethodDef kMethods[] = {
    fast_method("to_subgraph", kg_to_subgraph,
                OB_DOC("to_subgraph($self)",
                       "Extract the currently selected nodes into a new independent subgraph.\n\n"
                       "The new graph is in memory and holds each selected node once with the\n"
                       "connections among them.")),
    fast_method("subgraph_stats", kg_subgraph_stats,
                OB_DOC("subgraph_stats($self)",
                       "What to_subgraph() would extract, without building it: node_count,\n"
                       "edge_count, node_types and connection_types (counted per selection entry).")),
    fast_method("save_subset", kg_save_subset,
                OB_DOC("save_subset($self, path)",
                       "Extract the current selection and save it at path: a graph file up to\n"
                       "1,000,000 nodes, a disk-graph directory above. Any failure raises IOError.")),
    fast_method("_scan_edges_filtered", kg_scan_edges_filtered,
                OB_DOC("_scan_edges_filtered($self, edge_types=None, kept_edges_out=None)",
                       "Disk graphs: one pass over the edge records keeping the connections of\n"
                       "edge_types (None: every live one) and their endpoints; returns the counts\n"
                       "and the scan time. kept_edges_out also writes the kept records to a file.")),
    fast_method("_save_subset_filtered_by_edge_type", kg_save_subset_filtered,
                OB_DOC("_save_subset_filtered_by_edge_type($self, path, edge_types)",
                       "Disk graphs: save the endpoints of the connections of edge_types, with\n"
                       "those connections only, as a new disk graph at path; returns phase times.")),
    fast_method("_save_subset_induced_by_edge_type", kg_save_subset_induced,
                OB_DOC("_save_subset_induced_by_edge_type($self, path, edge_types)",
                       "Disk graphs: save the endpoints of the connections of edge_types, with\n"
                       "every connection among them, as a new disk graph at path; returns phase\n"
                       "times.")),
};

}  // namespace

std::span<const PyMethodDef> kg_subgraph_methods() { return kMethods; }

}  // namespace ombrix::py
