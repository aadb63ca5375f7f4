// KnowledgeGraph: the centrality and community methods (pagerank,
// degree_centrality, betweenness_centrality, closeness_centrality,
// louvain_communities, label_propagation).
//
// All of them score or partition the whole graph, never the selection. The
// centralities run their core on a new reference to the graph with the
// interpreter lock released and return a ResultView, a dict by id or a
// DataFrame; the community methods keep the lock and return a dict. A
// deadline exists only when timeout_ms is given and not 0; one that passes
// raises ArgumentError with the timeout text and returns nothing partial.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/query_memory.h"
#include "datatypes/py_out.h"
#include "error_py.h"
#include "graph/algorithms/centrality.h"
#include "graph/algorithms/communities.h"
#include "graph/algorithms/graph_algorithms.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/node_out.h"
#include "graph/pyapi/result_view.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// The arguments every centrality method takes.
struct CentralityArgs {
  // Left unset when the argument is absent or None, which stays distinct from an empty list: the
  // docstring promises that [] counts no connections, while an unset value applies no such filter.
  std::optional<std::vector<std::string>> connection_types;
  // An unset top_k covers the whole sorted list, while 0 is a real limit and yields an empty
  // result.
  std::optional<uint64_t> top_k, timeout_ms;
  // Unset counts as false for both. With neither true, run_centrality returns the view.
  std::optional<bool> as_dict, to_df;
};

// a[0..4] are connection_types, top_k, as_dict, timeout_ms, to_df.
bool read_centrality_args(PyObject* const* a, CentralityArgs& out) {
  // The && chain stops at the first argument that fails to convert, so after a false return the
  // later fields are still unset and the caller has to give up at once.
  return arg_opt_str_seq(a[0], "connection_types", out.connection_types) && arg_opt_u64(a[1], "top_k", out.top_k) &&
         arg_opt_bool(a[2], "as_dict", out.as_dict) && arg_opt_u64(a[3], "timeout_ms", out.timeout_ms) &&
         arg_opt_bool(a[4], "to_df", out.to_df);
}

// The order has to match the indices in read_centrality_args. Each user puts its own parameters
// first, adds five slots to its array a, and passes a plus the number of its own parameters.
#define OB_CENTRALITY_PARAMS {"connection_types"}, {"top_k"}, {"as_dict"}, {"timeout_ms"}, {"to_df"}

// Reads an optional float. Absent (a null slot) and None both succeed and leave out unset, so the
// default is applied in one place, by value_or in the calling method.
bool opt_f64(PyObject* o, const char* arg, std::optional<double>& out) {
  if (!o || o == Py_None) return true;
  // Converted into a local first, so out is set only once the conversion has succeeded.
  double v = 0.0;
  if (!arg_f64(o, arg, v)) return false;
  out = v;
  return true;
}

// The entries the output covers: the first top_k of the sorted list whose
// node the graph still holds (a missing node still counts toward top_k).
template <class Fn>
bool each_entry(const DirGraph& g, const std::vector<algo::NodeScore>& scores, std::optional<uint64_t> top_k, Fn&& fn) {
  // The comparison is done in uint64_t before the cast, so a huge top_k is clamped to the list
  // size instead of being truncated where size_t is narrower. With 3 scores, a top_k of 10 gives 3
  // and a top_k of 0 gives 0.
  const size_t end = top_k ? static_cast<size_t>(std::min<uint64_t>(*top_k, scores.size())) : scores.size();
  for (size_t i = 0; i < end; ++i) {
    // The weight is null for a node the graph no longer holds. Such an entry is skipped without
    // extending end, so the output may have fewer than top_k rows.
    const NodeData* d = g.node_weight(scores[i].node);
    if (d && !fn(*d, scores[i].score)) return false;
  }
  return true;
}

// Builds the default output. Each row owns its values through to_owned, so the rows don't borrow
// from the node data they were read from.
PyObject* centrality_view(const DirGraph& g, const std::vector<algo::NodeScore>& scores, std::optional<uint64_t> top_k) {
  std::vector<std::vector<Value>> rows;
  each_entry(g, scores, top_k, [&](const NodeData& d, double score) {
    // The value order here must match the column names passed to result_view_from_rows below;
    // nothing else ties a value to its column.
    rows.push_back({Value::string(g.interner.resolve(d.node_type)), d.title_view().to_owned(),
                    d.id_view().to_owned(), Value::float64(score)});
    // The callback never asks to stop, so each_entry can't return false here and its result needs
    // no check.
    return true;
  });
  return result_view_from_rows({"type", "title", "id", "score"}, std::move(rows));
}

// The nodes of the first top_k entries, in score order (missing ones too:
// they still count toward top_k).
std::vector<NodeIndex> head_nodes(const std::vector<algo::NodeScore>& scores, std::optional<uint64_t> top_k) {
  // The same clamp as in each_entry, so the dict and the DataFrame cover the same entries as the
  // view. Missing nodes are kept because callers use position i in this list as the index into
  // scores.
  const size_t end = top_k ? static_cast<size_t>(std::min<uint64_t>(*top_k, scores.size())) : scores.size();
  std::vector<NodeIndex> nodes(end);
  for (size_t i = 0; i < end; ++i) nodes[i] = scores[i].node;
  return nodes;
}

// Keys are ids: equal ids of different types share one key, the later
// score replacing the earlier.
PyObject* centrality_to_pydict(const DirGraph& g, const std::vector<algo::NodeScore>& scores,
                               std::optional<uint64_t> top_k) {
  NodeFactColumns ids;
  // The ids are read for the whole head in one call. Entry i of ids belongs to scores[i], since
  // head_nodes keeps both order and gaps.
  if (!ids.read(g, head_nodes(scores, top_k), false)) return nullptr;
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  ScoreFloats floats;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Skipping here, rather than filtering the node list beforehand, keeps i valid for both ids
    // and scores.
    if (!ids.held(i)) continue;
    Ref key = Ref::steal(ids.id(i));
    Ref value = Ref::steal(floats.get(scores[i].score));
    // PyDict_SetItem takes its own references, so key and value still drop theirs at the end of
    // each pass. It also fails for a key that can't be hashed, which ends the conversion.
    if (!key || !value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return out.release();
}

// A list of n items, make(i) giving item i as a new reference.
template <class Make>
PyObject* filled_list(size_t n, Make&& make) {
  // The new list starts with null slots. It must not reach other Python code until each slot is
  // filled, but it can be released half filled, as happens on the error returns below.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject* v = make(i);
    // PyList_SetItem steals the reference to v even when it fails, so v must not be released here
    // in either case.
    if (!v || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v) < 0) return nullptr;
  }
  return list.release();
}

// The scores as a float64 array copied from the buffer in one go: the column
// a list of floats gives, without a float object per row. An empty result
// keeps the empty list, whose column pandas types differently.
PyObject* score_column(const std::vector<double>& scores, ScoreFloats& floats) {
  // Returning early also means numpy isn't imported for an empty result.
  if (scores.empty()) return PyList_New(0);
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) {
    // numpy is only a shortcut here. The import error has to be cleared before going on, because
    // later Python calls must not run with an exception pending; the column is then built from
    // Python floats.
    PyErr_Clear();
    return filled_list(scores.size(), [&](size_t i) { return floats.get(scores[i]); });
  }
  // The scores are copied into a bytes object, 8 bytes each where double is 64 bits wide, so 3
  // scores take 24 bytes. Python then owns the memory and nothing points into the vector, which
  // ends with the caller.
  Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(scores.data()),
                                                   static_cast<Py_ssize_t>(scores.size() * sizeof(double))));
  if (!bytes) return nullptr;
  // frombuffer doesn't copy: the array shares the memory of the bytes object and is read-only
  // because bytes are immutable.
  Ref view = Ref::steal(PyObject_CallMethod(numpy.get(), "frombuffer", "Os", bytes.get(), "float64"));
  if (!view) return nullptr;
  // The copy gives a writable array with its own memory, so view and bytes can be released on
  // return.
  return PyObject_CallMethod(view.get(), "copy", nullptr);
}

// Builds the DataFrame column by column instead of row by row: the facts of all covered nodes are
// read once, missing nodes are dropped, and each column is filled from the same list of surviving
// positions.
PyObject* centrality_results_to_python(const DirGraph& g, const std::vector<algo::NodeScore>& scores,
                                       std::optional<uint64_t> top_k) {
  NodeFactColumns facts;
  // Unlike the dict form, which passes false and uses ids only, this one passes true and goes on
  // to use type and title as well.
  if (!facts.read(g, head_nodes(scores, top_k), true)) return nullptr;
  // The rows of the held nodes, in score order.
  std::vector<size_t> rows;
  // Runs parallel to rows: row_scores[r] is the score of the entry at rows[r]. With three entries
  // whose middle node is missing, rows is {0, 2} and row_scores holds the first and third scores.
  std::vector<double> row_scores;
  // facts.size() is an upper bound, reached when no node is missing, so neither vector has to grow
  // in the loop.
  rows.reserve(facts.size());
  row_scores.reserve(facts.size());
  for (size_t i = 0; i < facts.size(); ++i)
    if (facts.held(i)) rows.push_back(i), row_scores.push_back(scores[i].score);
  // All four columns get this length; pandas rejects a dict of columns with unequal lengths.
  const size_t n = rows.size();
  TypeNames types(g.interner);
  ScoreFloats floats;
  // A dict keeps insertion order and pandas takes its column order from it, so the order of the
  // put calls decides the order of the columns: type, title, id, score.
  Ref columns = Ref::steal(PyDict_New());
  if (!columns ||
      !put(columns.get(), "type", filled_list(n, [&](size_t r) { return types.get(facts.type(rows[r])); })) ||
      !put(columns.get(), "title", filled_list(n, [&](size_t r) { return str_obj(facts.title(rows[r])); })) ||
      !put(columns.get(), "id", filled_list(n, [&](size_t r) { return facts.id(rows[r]); })) ||
      !put(columns.get(), "score", score_column(row_scores, floats)))
    return nullptr;
  // pandas is imported only for this output form, so the view and the dict work without it. A
  // failed import reaches the caller as Python raised it.
  Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
  if (!pandas) return nullptr;
  Ref frame = Ref::steal(PyObject_GetAttrString(pandas.get(), "DataFrame"));
  if (!frame) return nullptr;
  // The argument list of PyObject_CallFunctionObjArgs must end with a null pointer.
  return PyObject_CallFunctionObjArgs(frame.get(), columns.get(), nullptr);
}

// The frame of every centrality method: the deadline, the core on a new
// reference to the graph without the interpreter lock, then the output form
// (to_df wins over as_dict).
template <class Core>
PyObject* run_centrality(PyObject* self, const CentralityArgs& args, Core&& core) {
  // The outcomes are tested in a fixed order: out of memory first, then an error from the core,
  // then the output form. Everything that creates Python objects or raises stands outside the
  // section that runs without the lock.
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    // The clock starts before the core runs, and only the core receives the deadline. Building the
    // output afterwards isn't cut short by it.
    const Deadline deadline = algo::deadline_from_timeout_ms(args.timeout_ms);
    // This reference keeps the graph alive while other Python threads run. The output reads from
    // the same object, so the node indices in the scores still refer to the graph they were
    // computed on.
    std::shared_ptr<const DirGraph> graph = s.inner;
    // Declared outside the unlocked block so the result outlives it; the optional lets it be
    // constructed inside, once the core returns.
    std::optional<Result<std::vector<algo::NodeScore>>> scores;
    // A Python exception can't be raised without the interpreter lock, so the catch only records
    // the failure and the exception is raised after the lock is back.
    bool out_of_memory = false;
    // Created before the core starts so that it covers the core's allocations, and kept until the
    // end so that it can be asked below whether the limit was the cause.
    query_memory::Guard memory_guard(s.query_memory_limit, "buffers of the centrality");
    // The macros open and close a block that saves and restores the thread state. A return or an
    // escaping exception in between would skip the restore, so the try stands wholly inside. The
    // core must not touch Python objects.
    Py_BEGIN_ALLOW_THREADS
    try {
      scores.emplace(core(graph->graph, deadline));
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) {
      // Both cases end in MemoryError. If the guard tripped, its own message is used; otherwise
      // the allocation failed for another reason and the standard error is raised.
      if (!memory_guard.tripped()) return PyErr_NoMemory();
      PyErr_SetString(PyExc_MemoryError, memory_guard.message().c_str());
      return nullptr;
    }
    // scores is filled here, because the one path that leaves it empty has returned above. One *
    // reaches the Result, whose test tells success from error; the ** below reaches the list of
    // scores.
    if (!*scores) return raise_graph_error(scores->error());
    if (args.to_df.value_or(false)) return centrality_results_to_python(*graph, **scores, args.top_k);
    if (args.as_dict.value_or(false)) return centrality_to_pydict(*graph, **scores, args.top_k);
    return centrality_view(*graph, **scores, args.top_k);
  });
}

// ---- the centralities ----

PyObject* kg_pagerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The position in params fixes the slot in a: the three own parameters take 0 to 2 and the five
  // common ones 3 to 7, hence the 8 slots and the a + 3 below. Adding a parameter means changing
  // all three.
  static const Param params[] = {{"damping_factor"}, {"max_iterations"}, {"tolerance"}, OB_CENTRALITY_PARAMS};
  PyObject* a[8];
  std::optional<double> damping, tolerance;
  std::optional<uint64_t> max_iterations;
  CentralityArgs common;
  if (!parse_args("pagerank", params, args, nargs, kwnames, a) || !opt_f64(a[0], "damping_factor", damping) ||
      !arg_opt_u64(a[1], "max_iterations", max_iterations) || !opt_f64(a[2], "tolerance", tolerance) ||
      !read_centrality_args(a + 3, common))
    return nullptr;
  // Defaults are applied only after all arguments have been read, so leaving an argument out and
  // passing None give the same value.
  algo::PageRankOptions o;
  o.damping_factor = damping.value_or(0.85);
  o.max_iterations = max_iterations.value_or(100);
  o.tolerance = tolerance.value_or(1e-6);
  o.connection_types = common.connection_types;
  // Capturing o by reference is enough, since run_centrality calls the core before it returns.
  return run_centrality(self, common, [&](const GraphBackend& g, const Deadline& d) { return algo::pagerank(g, o, d); });
}

PyObject* kg_degree_centrality(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One own parameter and five common ones make the 6 slots, so the common ones start at a + 1.
  static const Param params[] = {{"normalized"}, OB_CENTRALITY_PARAMS};
  PyObject* a[6];
  std::optional<bool> normalized;
  CentralityArgs common;
  if (!parse_args("degree_centrality", params, args, nargs, kwnames, a) ||
      !arg_opt_bool(a[0], "normalized", normalized) || !read_centrality_args(a + 1, common))
    return nullptr;
  algo::DegreeOptions o;
  o.normalized = normalized.value_or(true);
  o.connection_types = common.connection_types;
  return run_centrality(self, common,
                        [&](const GraphBackend& g, const Deadline& d) { return algo::degree_centrality(g, o, d); });
}

// betweenness and closeness: normalized, sample_size, then the common ones.
template <class Core>
PyObject* run_sampled(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      Core core) {
  // Two own parameters come before the five common ones: 7 slots, with the common ones from a + 2.
  static const Param params[] = {{"normalized"}, {"sample_size"}, OB_CENTRALITY_PARAMS};
  PyObject* a[7];
  std::optional<bool> normalized;
  // sample_size is parsed straight into the options and stays unset when not given, with no
  // default applied here. The docstrings define unset as all nodes.
  algo::SampledCentralityOptions o;
  CentralityArgs common;
  if (!parse_args(name, params, args, nargs, kwnames, a) || !arg_opt_bool(a[0], "normalized", normalized) ||
      !arg_opt_u64(a[1], "sample_size", o.sample_size) || !read_centrality_args(a + 2, common))
    return nullptr;
  o.normalized = normalized.value_or(true);
  o.connection_types = common.connection_types;
  return run_centrality(self, common, [&](const GraphBackend& g, const Deadline& d) { return core(g, o, d); });
}

// The string has to equal the name in g_methods, since it is what parse_args is given as the
// method's name.
PyObject* kg_betweenness_centrality(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_sampled("betweenness_centrality", self, args, nargs, kwnames, algo::betweenness_centrality);
}

PyObject* kg_closeness_centrality(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_sampled("closeness_centrality", self, args, nargs, kwnames, algo::closeness_centrality);
}

// ---- communities ----

// {"communities": {id: [node dicts]}, "modularity", "num_communities"}; the
// ids come in ascending order, the members in storage order.
PyObject* community_result_to_pydict(const DirGraph& g, const algo::CommunityResult& r) {
  // The members community by community, each in storage order.
  std::vector<size_t> ends(r.num_communities + 1, 0);
  // A counting sort by community. Sizes are counted one slot to the right, so every c must be
  // below num_communities. For four nodes in communities 1, 0, 1, 2, ends becomes {0, 1, 2, 1}.
  for (const auto& [node, c] : r.assignments) ++ends[c + 1];
  // The running sum turns sizes into bounds: {0, 1, 2, 1} becomes {0, 1, 3, 4}, and community c
  // owns the range from ends[c] up to but not including ends[c + 1]. Ascending order matters, as
  // each step uses the total just made.
  for (size_t c = 0; c < r.num_communities; ++c) ends[c + 1] += ends[c];
  std::vector<NodeIndex> members(r.assignments.size());
  // One write cursor per community, starting at its lower bound. It is a separate copy because
  // ends is needed unchanged for the slices below.
  std::vector<size_t> next(ends.begin(), ends.end() - 1);
  // Nodes are placed in the order of assignments, which keeps that order within each community. In
  // the example, nodes n0 to n3 land as {n1, n0, n2, n3}.
  for (const auto& [node, c] : r.assignments) members[next[c]++] = node;
  NodeItems items(g.interner);
  // The members of all communities are read in one call, and the loop below only takes slices by
  // position, so items must keep the order of members.
  if (!items.read(g, members)) return nullptr;
  Ref communities = Ref::steal(PyDict_New());
  if (!communities) return nullptr;
  // Counting up makes the dict's insertion order ascending. A community without members still gets
  // its key, since its two bounds are equal and the slice is empty.
  for (size_t c = 0; c < r.num_communities; ++c) {
    Ref list = Ref::steal(items.list(ends[c], ends[c + 1], false));
    Ref key = Ref::steal(PyLong_FromSize_t(c));
    if (!list || !key || PyDict_SetItem(communities.get(), key.get(), list.get()) < 0) return nullptr;
  }
  Ref out = Ref::steal(PyDict_New());
  // release hands the reference over to put, so communities must not be used after this point.
  if (!out || !put(out.get(), "communities", communities.release()) ||
      !put(out.get(), "modularity", PyFloat_FromDouble(r.modularity)) ||
      !put(out.get(), "num_communities", PyLong_FromUnsignedLong(r.num_communities)))
    return nullptr;
  return out.release();
}

// The frame of both community methods: run the core, raise its error or convert its result. There
// is no choice of output form and no top_k.
template <class Core>
PyObject* run_communities(PyObject* self, std::optional<uint64_t> timeout_ms, Core&& core) {
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    // A plain reference is enough, without the extra shared_ptr of run_centrality, because the
    // interpreter lock isn't released around the core.
    const DirGraph& g = *s.inner;
    auto r = core(g.graph, algo::deadline_from_timeout_ms(timeout_ms));
    if (!r) return raise_graph_error(r.error());
    return community_result_to_pydict(g, *r);
  });
}

// Anything float() takes (a float, an int, an object with __float__ or
// __index__); TypeError naming the argument otherwise.
bool opt_float_like(PyObject* o, const char* arg, std::optional<double>& out) {
  if (!o || o == Py_None) return true;
  const double v = PyFloat_AsDouble(o);
  // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid value, so only the pending
  // exception tells the two apart.
  if (v == -1.0 && PyErr_Occurred()) {
    // The original exception is dropped first, so that the one naming the argument takes its
    // place.
    PyErr_Clear();
    raise_arg_type_error(arg, "must be real number, not " + type_name(o));
    return false;
  }
  out = v;
  return true;
}

PyObject* kg_louvain_communities(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The order matches the indices 0 to 3 used below. connection_types and timeout_ms are listed
  // here directly, since the common centrality parameters don't apply.
  static const Param params[] = {{"weight_property"}, {"resolution"}, {"connection_types"}, {"timeout_ms"}};
  PyObject* a[4];
  algo::LouvainOptions o;
  // Resolution goes through its own optional because it has a default to fill in, while
  // weight_property and connection_types are parsed straight into o and may stay unset there.
  std::optional<double> resolution;
  std::optional<uint64_t> timeout_ms;
  if (!parse_args("louvain_communities", params, args, nargs, kwnames, a) ||
      !arg_opt_str(a[0], "weight_property", o.weight_property) || !opt_float_like(a[1], "resolution", resolution) ||
      !arg_opt_str_seq(a[2], "connection_types", o.connection_types) ||
      !arg_opt_u64(a[3], "timeout_ms", timeout_ms))
    return nullptr;
  o.resolution = resolution.value_or(1.0);
  return run_communities(self, timeout_ms,
                         [&](const GraphBackend& g, const Deadline& d) { return algo::louvain(g, o, d); });
}

PyObject* kg_label_propagation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"max_iterations"}, {"connection_types"}, {"timeout_ms"}};
  PyObject* a[3];
  algo::LabelPropagationOptions o;
  // Held outside o for two reasons: max_iterations still needs its default, and timeout_ms isn't
  // an option of the algorithm but becomes the deadline in run_communities.
  std::optional<uint64_t> max_iterations, timeout_ms;
  if (!parse_args("label_propagation", params, args, nargs, kwnames, a) ||
      !arg_opt_u64(a[0], "max_iterations", max_iterations) ||
      !arg_opt_str_seq(a[1], "connection_types", o.connection_types) ||
      !arg_opt_u64(a[2], "timeout_ms", timeout_ms))
    return nullptr;
  o.max_iterations = max_iterations.value_or(100);
  return run_communities(self, timeout_ms,
                         [&](const GraphBackend& g, const Deadline& d) { return algo::label_propagation(g, o, d); });
}

// Joined by literal concatenation to the end of each centrality docstring, so a change here must
// hold for all four methods. The text before it has to end with a newline.
#define OB_CENTRALITY_DOC                                                                        \
  "connection_types: count only connections of these types ([] counts none).\n"                 \
  "top_k: keep only the highest top_k nodes (default: all).\n"                                  \
  "as_dict: return {id: score}; keys are ids, so nodes of different types\n"                    \
  "with equal ids share one key (the later score replaces the earlier).\n"                      \
  "timeout_ms: raise ArgumentError when the computation takes longer (0: no limit).\n"          \
  "to_df: return a pandas DataFrame with 'type', 'title', 'id', 'score' (wins\n"                \
  "over as_dict).\n\n"                                                                          \
  "Scores cover every node of the graph, whatever the selection. Returns a\n"                   \
  "ResultView with the columns 'type', 'title', 'id', 'score', highest first.\n"

// Shared by the two community docstrings. The leading newline sets it apart from the argument list
// before it.
#define OB_COMMUNITY_RETURNS                                                                     \
  "\nReturns a dict: 'communities' maps each community id (0, 1, ...) to the\n"                 \
  "list of its nodes as dicts with 'type', 'title', 'id'; 'modularity' is a\n"                  \
  "float and 'num_communities' an int.\n"

// The signatures are written by hand and must follow the params arrays above in names and order.
// The same goes for the defaults named in the text, which are set by the value_or calls.
const PyMethodDef g_methods[] = {
    fast_method("pagerank", kg_pagerank,
                OB_DOC("pagerank($self, damping_factor=None, max_iterations=None, tolerance=None, "
                       "connection_types=None, top_k=None, as_dict=None, timeout_ms=None, to_df=None)",
                       "Calculate PageRank centrality for nodes in the graph.\n\n"
                       "damping_factor: the probability of following a connection (default: 0.85).\n"
                       "max_iterations: the most power iterations (default: 100).\n"
                       "tolerance: stop when the scores change by less than this in total (L1,\n"
                       "default: 1e-6).\n" OB_CENTRALITY_DOC)),
    fast_method("degree_centrality", kg_degree_centrality,
                OB_DOC("degree_centrality($self, normalized=None, connection_types=None, top_k=None, as_dict=None, "
                       "timeout_ms=None, to_df=None)",
                       "Calculate degree centrality for nodes in the graph.\n\n"
                       "Counts the connections touching each node in both directions (a\n"
                       "self-loop counts twice).\n"
                       "normalized: divide by the number of nodes minus one (default: True).\n" OB_CENTRALITY_DOC)),
    fast_method("betweenness_centrality", kg_betweenness_centrality,
                OB_DOC("betweenness_centrality($self, normalized=None, sample_size=None, connection_types=None, "
                       "top_k=None, as_dict=None, timeout_ms=None, to_df=None)",
                       "Calculate betweenness centrality for nodes in the graph.\n\n"
                       "Shortest paths ignore connection direction.\n"
                       "normalized: divide by the number of pairs of other nodes (default: True).\n"
                       "sample_size: search from this many evenly spaced nodes and scale by\n"
                       "n / sample_size. If None, uses all nodes.\n" OB_CENTRALITY_DOC)),
    fast_method("closeness_centrality", kg_closeness_centrality,
                OB_DOC("closeness_centrality($self, normalized=None, sample_size=None, connection_types=None, "
                       "top_k=None, as_dict=None, timeout_ms=None, to_df=None)",
                       "Calculate closeness centrality for nodes in the graph.\n\n"
                       "A node's score is the reciprocal mean distance from the nodes that can\n"
                       "reach it along the connections' direction.\n"
                       "normalized: If True, adjust for disconnected components (default: True).\n"
                       "sample_size: score only this many evenly spaced nodes. If None, uses all\n"
                       "nodes.\n" OB_CENTRALITY_DOC)),
    fast_method("louvain_communities", kg_louvain_communities,
                OB_DOC("louvain_communities($self, weight_property=None, resolution=None, connection_types=None, "
                       "timeout_ms=None)",
                       "Detect communities using the Louvain modularity optimization algorithm.\n\n"
                       "weight_property: Edge property to use as weight (default: all edges weight 1.0)\n"
                       "resolution: Resolution parameter (default: 1.0). Higher values produce more communities.\n"
                       "connection_types: count only connections of these types.\n"
                       "timeout_ms: raise ArgumentError when it takes longer (0: no limit).\n" OB_COMMUNITY_RETURNS)),
    fast_method("label_propagation", kg_label_propagation,
                OB_DOC("label_propagation($self, max_iterations=None, connection_types=None, timeout_ms=None)",
                       "Detect communities using label propagation.\n\n"
                       "Each node adopts the most frequent label among its neighbors until convergence.\n"
                       "max_iterations: Maximum iterations before stopping (default: 100)\n"
                       "connection_types: propagate only over connections of these types.\n"
                       "timeout_ms: raise ArgumentError when it takes longer (0: no limit).\n" OB_COMMUNITY_RETURNS)),
};

}  // namespace

// The table has internal linkage, so this function is the way to it from other source files. The
// span carries the length, so the table needs no end marker, and it stays valid because g_methods
// has static storage.
std::span<const PyMethodDef> kg_centrality_methods() { return g_methods; }

}  // namespace ombrix::py
