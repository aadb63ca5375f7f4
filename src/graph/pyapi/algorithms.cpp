// KnowledgeGraph: the path, component and neighbourhood methods
// (shortest_path and its lighter forms, shortest_path_length and the batch,
// all_paths, connected_components, expand, degrees, are_connected).
//
// Each converts every argument first, then resolves its nodes, runs one
// core of graph/algorithms on the whole graph and converts the answer. They
// keep the interpreter lock for their whole run. A search that reaches its
// deadline raises ArgumentError with the timeout text instead of answering
// "no path"; timeout_ms=0 (like leaving it out) means no deadline.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/query_memory.h"
#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "error_py.h"
#include "graph/algorithms/graph_algorithms.h"
#include "graph/id_index.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/node_out.h"
#include "graph/user_id_lookup.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Sets the Python exception and gives back the raise's own result, so a search can end with a
// single return statement.
PyObject* timed_out() { return raise_graph_error(GraphError::invalid(std::string(algo::kAlgorithmTimedOut))); }

// The two ends of a path method: "type" and id arguments, converted.
struct Ends {
  // The arguments as C++ values, so that the look-ups and their error messages no longer need the
  // Python objects.
  std::string source_type, target_type;
  Value source_id, target_id;
};

// Expects a[0] to a[3] to be source type, source id, target type and target id. The parameter
// table of each caller must therefore begin with these four in this order. Both type names are
// checked before either id is converted.
bool read_ends(PyObject* const* a, Ends& out) {
  if (!arg_str(a[0], "source_type", out.source_type) || !arg_str(a[2], "target_type", out.target_type)) return false;
  out.source_id = py_id_to_value(a[1]);
  out.target_id = py_id_to_value(a[3]);
  return true;
}

// The ends by the coerced id look-up over every node of each type (what a
// one-off id table of the type would answer, without building it); the
// source is found before the target is looked for. False with ArgumentError
// set.
bool resolve_by_scan(const DirGraph& g, const Ends& e, NodeIndex& source, NodeIndex& target) {
  // The result has two levels: the outer one says whether the look-up itself failed, the inner one
  // whether a node matched. Each gets its own error below.
  auto s = find_user_id_by_scan(g.graph, e.source_type, e.source_id);
  // The comma runs the raise for its effect and then yields false, which tells the caller that an
  // exception is set.
  if (!s) return raise_graph_error(GraphError::invalid(s.error())), false;
  if (!*s) return raise_graph_error(algo::source_node_not_found(e.source_id, e.source_type)), false;
  auto t = find_user_id_by_scan(g.graph, e.target_type, e.target_id);
  if (!t) return raise_graph_error(GraphError::invalid(t.error())), false;
  if (!*t) return raise_graph_error(algo::target_node_not_found(e.target_id, e.target_type)), false;
  // Both outputs are written only after both ends are found, so a failed call leaves them
  // untouched.
  source = **s;
  target = **t;
  return true;
}

// The ends through the types' id indexes (built once and kept).
bool resolve_by_index(const DirGraph& g, const Ends& e, NodeIndex& source, NodeIndex& target) {
  // Gives the same not-found errors as the scan, but the result has one level, so there is no
  // separate message for a look-up that fails.
  auto s = find_user_id(g, e.source_type, e.source_id, true);
  if (!s) return raise_graph_error(algo::source_node_not_found(e.source_id, e.source_type)), false;
  auto t = find_user_id(g, e.target_type, e.target_id, true);
  if (!t) return raise_graph_error(algo::target_node_not_found(e.target_id, e.target_type)), false;
  source = *s;
  target = *t;
  return true;
}

// Builds the dict used for each node of a path. On failure the partly filled dict is released by
// its Ref, and null is returned.
PyObject* node_info_dict(const algo::NodeInfo& info) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "type", str_obj(info.node_type)) || !put(d.get(), "title", str_obj(info.title)) ||
      !put(d.get(), "id", value_to_py(info.id)))
    return nullptr;
  return d.release();
}

// {"path": [node dicts], "connections": [type or None per hop], "length"}
// and, for a weighted path, "weight".
PyObject* path_dict(const DirGraph& g, const algo::Path& path, std::optional<double> weight) {
  // Nodes, connections and the outer dict are built in turn, each owned by a Ref, so any early
  // return frees what exists so far.
  Ref nodes = Ref::steal(PyList_New(0));
  if (!nodes) return nullptr;
  for (NodeIndex n : path) {
    auto info = algo::node_info(g.graph, g.interner, n);
    // A node without info is left out of the list. "length" is taken from the path itself and does
    // not shrink with it.
    if (!info) continue;
    Ref d = Ref::steal(node_info_dict(*info));
    if (!d || PyList_Append(nodes.get(), d.get()) < 0) return nullptr;
  }
  Ref conns = Ref::steal(PyList_New(0));
  if (!conns) return nullptr;
  for (const auto& t : algo::path_connection_types(g.graph, g.interner, path)) {
    // A connection type is a new reference to take over, while None is shared and needs a
    // reference of its own. PyList_Append adds its own reference, so v can drop its one in both
    // cases.
    Ref v = t ? Ref::steal(str_obj(*t)) : Ref::borrow(Py_None);
    if (!v || PyList_Append(conns.get(), v.get()) < 0) return nullptr;
  }
  Ref d = Ref::steal(PyDict_New());
  // The lists are released into put(), which takes over their references. Four nodes give a length
  // of 3. The test for an empty path matters because size() - 1 would wrap around at 0.
  if (!d || !put(d.get(), "path", nodes.release()) || !put(d.get(), "connections", conns.release()) ||
      !put(d.get(), "length", PyLong_FromSize_t(path.empty() ? 0 : path.size() - 1)))
    return nullptr;
  // The key is absent, not None, for an unweighted path.
  if (weight && !put(d.get(), "weight", PyFloat_FromDouble(*weight))) return nullptr;
  return d.release();
}

// Stops at the first argument that cannot be read, so that argument's exception is the one the
// caller sees.
bool read_filters(PyObject* conn, PyObject* via, algo::PathFilters& out) {
  return arg_opt_str_seq(conn, "connection_types", out.connection_types) &&
         arg_opt_str_seq(via, "via_types", out.via_types);
}

// ---- shortest paths ----

PyObject* kg_shortest_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The order of this table fixes the meaning of a[0] to a[7] below. Adding or moving an entry
  // means changing the array size and the indexes with it.
  static const Param params[] = {{"source_type", ParamKind::Positional, true}, {"source_id", ParamKind::Positional, true},
                                 {"target_type", ParamKind::Positional, true}, {"target_id", ParamKind::Positional, true},
                                 {"connection_types"}, {"via_types"}, {"weight_property"}, {"timeout_ms"}};
  PyObject* a[8];
  Ends ends;
  algo::PathFilters filters;
  std::optional<std::string> weight_property;
  std::optional<uint64_t> timeout_ms;
  // The chain stops at the first failure with its exception already set. parse_args() has to come
  // first because the readers after it use the slots it fills.
  if (!parse_args("shortest_path", params, args, nargs, kwnames, a) || !read_ends(a, ends) ||
      !read_filters(a[4], a[5], filters) || !arg_opt_str(a[6], "weight_property", weight_property) ||
      !arg_opt_u64(a[7], "timeout_ms", timeout_ms))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    NodeIndex source = 0, target = 0;
    // Both ends must exist before any search runs. An unknown id raises an error, whereas two
    // known nodes without a path give None.
    if (!resolve_by_scan(g, ends, source, target)) return nullptr;
    // Made after the ends are resolved, so the time spent scanning for them does not use up the
    // search's allowance.
    const Deadline deadline = algo::deadline_from_timeout_ms(timeout_ms);
    if (weight_property) {
      // The result wraps the search outcome in an error level, as a weighted search can also fail
      // outright, for instance on a negative weight. The unweighted search further down has no
      // such level.
      auto r = algo::shortest_path_weighted(g.graph, g.interner, source, target, *weight_property, filters, deadline);
      if (!r) return raise_graph_error(r.error());
      // Must be tested before found(). Otherwise a search that was cut short could be reported as
      // None, which means that no path exists.
      if (r->timed_out()) return timed_out();
      if (!r->found()) Py_RETURN_NONE;
      // The weight is the total along the path, while "length" in the same dict still counts hops.
      return path_dict(g, r->value.nodes, r->value.weight);
    }
    auto r = algo::shortest_path_bfs(g.graph, g.interner, source, target, filters, deadline);
    if (r.timed_out()) return timed_out();
    if (!r.found()) Py_RETURN_NONE;
    return path_dict(g, r.value, std::nullopt);
  });
}

// shortest_path_ids and shortest_path_indices: the search of shortest_path
// without weights, its nodes turned into Python by `item`.
template <class Item>
PyObject* shortest_path_list(const char* fname, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, Item&& item) {
  // These are the parameters of shortest_path without weight_property, so timeout_ms sits at index
  // 6 here and not 7.
  static const Param params[] = {{"source_type", ParamKind::Positional, true}, {"source_id", ParamKind::Positional, true},
                                 {"target_type", ParamKind::Positional, true}, {"target_id", ParamKind::Positional, true},
                                 {"connection_types"}, {"via_types"}, {"timeout_ms"}};
  PyObject* a[7];
  Ends ends;
  algo::PathFilters filters;
  std::optional<uint64_t> timeout_ms;
  // fname is passed on so that argument errors carry the name of the Python method that was
  // called, not that of this shared function.
  if (!parse_args(fname, params, args, nargs, kwnames, a) || !read_ends(a, ends) ||
      !read_filters(a[4], a[5], filters) || !arg_opt_u64(a[6], "timeout_ms", timeout_ms))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    NodeIndex source = 0, target = 0;
    // Uses the id index where shortest_path scans. Repeated calls can then share the index instead
    // of walking the type's nodes each time.
    if (!resolve_by_index(g, ends, source, target)) return nullptr;
    auto r = algo::shortest_path_bfs(g.graph, g.interner, source, target, filters,
                                     algo::deadline_from_timeout_ms(timeout_ms));
    if (r.timed_out()) return timed_out();
    if (!r.found()) Py_RETURN_NONE;
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    for (NodeIndex n : r.value) {
      // item must return a new reference, or null with an exception set. Null abandons the whole
      // list.
      Ref v = Ref::steal(item(g, n));
      if (!v || PyList_Append(out.get(), v.get()) < 0) return nullptr;
    }
    return out.release();
  });
}

PyObject* kg_shortest_path_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return shortest_path_list("shortest_path_ids", self, args, nargs, kwnames, [](const DirGraph& g, NodeIndex n) {
    const NodeData* d = g.node_weight(n);
    // Null here covers two cases: no node record, where no exception is set, and a failed
    // conversion, where one is.
    PyObject* v = d ? value_to_py(d->id_view().get()) : nullptr;
    if (v) return v;
    // An id that cannot be converted reads as None.
    PyErr_Clear();
    // None keeps the list aligned with the path, so its length is still the hop count plus one.
    // The exception has to be cleared first, because returning a value while one is set is an
    // error in Python.
    return Py_NewRef(Py_None);
  });
}

PyObject* kg_shortest_path_indices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Uses only the index itself and leaves the graph argument unnamed, so no node record is read
  // for the result.
  return shortest_path_list("shortest_path_indices", self, args, nargs, kwnames,
                            [](const DirGraph&, NodeIndex n) { return PyLong_FromUnsignedLong(n); });
}

PyObject* kg_shortest_path_length(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"source_type", ParamKind::Positional, true}, {"source_id", ParamKind::Positional, true},
                                 {"target_type", ParamKind::Positional, true}, {"target_id", ParamKind::Positional, true},
                                 {"weight_property"}};
  PyObject* a[5];
  Ends ends;
  std::optional<std::string> weight_property;
  if (!parse_args("shortest_path_length", params, args, nargs, kwnames, a) || !read_ends(a, ends) ||
      !arg_opt_str(a[4], "weight_property", weight_property))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    NodeIndex source = 0, target = 0;
    if (!resolve_by_index(g, ends, source, target)) return nullptr;
    if (weight_property) {
      // Runs with no filters and no deadline. That is why no timeout test follows, unlike in
      // shortest_path.
      auto r = algo::shortest_path_weighted(g.graph, g.interner, source, target, *weight_property, {}, std::nullopt);
      if (!r) return raise_graph_error(r.error());
      if (!r->found()) Py_RETURN_NONE;
      // The weighted form returns a float and the one below an int, so the result type depends on
      // whether weight_property was given.
      return PyFloat_FromDouble(r->value.weight);
    }
    auto hops = algo::hop_distance(g.graph, source, target);
    // Tests whether a distance is present, not whether it is zero. A distance of 0 would be
    // returned as 0 and not as None.
    if (!hops) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*hops);
  });
}

// `pairs`: a sequence (not a str) of 2-tuples of ids.
bool read_pairs(PyObject* o, std::vector<std::pair<Value, Value>>& out) {
  // str and bytes count as sequences in Python, so they must be excluded by type. Otherwise their
  // single characters would be examined as pairs. Sets and generators fail the sequence check and
  // are refused too.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyDict_Check(o) || !PySequence_Check(o)) {
    raise_arg_type_error("pairs", "expected a sequence of (source_id, target_id) tuples, not " + type_name(o));
    return false;
  }
  const Py_ssize_t n = PySequence_Size(o);
  // A negative size means that the object's own length method raised, and that exception is left
  // in place.
  if (n < 0) return false;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The length is read once before the loop. If the sequence has shrunk since, this call fails
    // with its own exception and the loop stops.
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    // A list such as [1, 2] is refused, even though it has two items. The size test also
    // guarantees that indexes 0 and 1 exist further down.
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
      // The message names what was wrong: the number of items for a tuple of another size, the
      // type name for anything else.
      raise_arg_type_error("pairs", "expected a tuple of 2 items (source_id, target_id), not " +
                                        (PyTuple_Check(item.get()) ? "a tuple of " + std::to_string(PyTuple_Size(item.get())) + " items"
                                                                   : type_name(item.get())));
      return false;
    }
    // PyTuple_GetItem returns borrowed references. They stay valid because item holds the tuple
    // until the end of the iteration.
    out.emplace_back(py_id_to_value(PyTuple_GetItem(item.get(), 0)), py_id_to_value(PyTuple_GetItem(item.get(), 1)));
  }
  return true;
}

PyObject* kg_shortest_path_lengths_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true}, {"pairs", ParamKind::Positional, true}};
  PyObject* a[2];
  std::string node_type;
  std::vector<std::pair<Value, Value>> pairs;
  if (!parse_args("shortest_path_lengths_batch", params, args, nargs, kwnames, a) ||
      !arg_str(a[0], "node_type", node_type) || !read_pairs(a[1], pairs))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    std::vector<std::pair<NodeIndex, NodeIndex>> nodes;
    nodes.reserve(pairs.size());
    // Looks up one id in the single node type that the whole batch shares. On failure it sets the
    // exception and leaves out untouched.
    auto find = [&](const Value& id, NodeIndex& out) {
      auto n = find_user_id(g, node_type, id, true);
      if (!n) return raise_graph_error(algo::node_not_found(id, node_type)), false;
      out = *n;
      return true;
    };
    for (const auto& [src, dst] : pairs) {
      // These are node indexes and hide the argument array of the same name in the enclosing
      // function.
      NodeIndex a = 0, b = 0;
      // One unknown id fails the whole batch, and this happens before any distance is computed. A
      // pair of known nodes without a path only yields None in its own place.
      if (!find(src, a) || !find(dst, b)) return nullptr;
      nodes.emplace_back(a, b);
    }
    // Entry i belongs to pair i, duplicates included, so the results can be copied across by
    // position.
    const auto hops = algo::batch_hop_distances(g.graph, nodes);
    // A list created with a size starts with empty slots. Each one has to be filled before the
    // list is handed to Python.
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(hops.size())));
    if (!out) return nullptr;
    for (size_t i = 0; i < hops.size(); ++i) {
      // A present distance of 0 becomes the number 0, and only an absent one becomes None.
      PyObject* v = hops[i] ? PyLong_FromUnsignedLongLong(*hops[i]) : Py_NewRef(Py_None);
      if (!v) return nullptr;
      // PyList_SetItem takes over the reference to v, so v must not be released here.
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), v);
    }
    return out.release();
  });
}

PyObject* kg_all_paths(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"source_type", ParamKind::Positional, true}, {"source_id", ParamKind::Positional, true},
                                 {"target_type", ParamKind::Positional, true}, {"target_id", ParamKind::Positional, true},
                                 {"max_hops"}, {"max_results"}, {"connection_types"}, {"via_types"}, {"timeout_ms"}};
  PyObject* a[9];
  Ends ends;
  std::optional<uint64_t> max_hops, max_results, timeout_ms;
  algo::PathFilters filters;
  if (!parse_args("all_paths", params, args, nargs, kwnames, a) || !read_ends(a, ends) ||
      !arg_opt_u64(a[4], "max_hops", max_hops) || !arg_opt_u64(a[5], "max_results", max_results) ||
      !read_filters(a[6], a[7], filters) || !arg_opt_u64(a[8], "timeout_ms", timeout_ms))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    NodeIndex source = 0, target = 0;
    if (!resolve_by_scan(g, ends, source, target)) return nullptr;
    // Declared before the search and alive until the lambda returns, so it spans both the search
    // and the building of the Python dicts. The number of paths can grow very quickly with the hop
    // limit.
    const query_memory::Guard memory_guard(s.query_memory_limit, "paths of all_paths");
    // Without max_hops the search stops at 5 hops. max_results is passed on as an optional, so
    // leaving it out stays distinct from giving 0.
    auto r = algo::all_paths(g.graph, g.interner, source, target, max_hops.value_or(5), max_results, filters,
                             algo::deadline_from_timeout_ms(timeout_ms));
    // Paths found before the deadline are dropped, so a caller does not mistake a partial answer
    // for a complete one.
    if (r.timed_out()) return timed_out();
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    // With no paths the loop adds nothing and the caller gets an empty list, where shortest_path
    // would return None.
    for (const algo::Path& p : r.value) {
      Ref d = Ref::steal(path_dict(g, p, std::nullopt));
      if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
    }
    return out.release();
  });
}

// ---- components ----

PyObject* kg_connected_components(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"weak"}, {"titles_only"}};
  PyObject* a[2];
  // Optional, so that an argument left out can be told from False. The defaults are applied where
  // the values are used.
  std::optional<bool> weak, titles_only;
  if (!parse_args("connected_components", params, args, nargs, kwnames, a) || !arg_opt_bool(a[0], "weak", weak) ||
      !arg_opt_bool(a[1], "titles_only", titles_only))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    std::vector<algo::Component> comps;
    if (weak.value_or(true)) {
      // No deadline is passed, so an empty result is not an expected outcome. It is reported as an
      // internal error and not as a timeout.
      auto r = algo::connected_components(g.graph, std::nullopt);
      if (!r)
        return raise_graph_error(GraphError::internal(
            "connected_components", "weakly_connected_components with deadline=None cannot time out"));
      comps = std::move(*r);
    } else {
      comps = algo::strongly_connected_components(g.graph);
    }
    // Every node read in one pass, then one list per component.
    std::vector<NodeIndex> nodes;
    // Entry c is the position just past component c in the flat node list. Components of 3, 1 and
    // 2 nodes give 3, 4, 6, so component 1 is the range from 3 up to but not including 4.
    std::vector<size_t> ends;
    ends.reserve(comps.size());
    for (const algo::Component& c : comps) {
      // Keeps the order of the components and of the nodes within them, which the offsets in ends
      // rely on.
      nodes.insert(nodes.end(), c.begin(), c.end());
      ends.push_back(nodes.size());
    }
    NodeItems items(g.interner);
    // Reads the nodes of all components together, so items uses the same positions as the flat
    // list.
    if (!items.read(g, nodes)) return nullptr;
    const bool titles = titles_only.value_or(false);
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(comps.size())));
    if (!out) return nullptr;
    for (size_t c = 0; c < comps.size(); ++c) {
      // A component starts where the one before it ends. The first has no predecessor and starts
      // at 0.
      PyObject* list = items.list(c == 0 ? 0 : ends[c - 1], ends[c], titles);
      // The list's reference passes to out, even if the call fails, so nothing has to be released
      // here.
      if (!list || PyList_SetItem(out.get(), static_cast<Py_ssize_t>(c), list) < 0) return nullptr;
    }
    return out.release();
  });
}

// ---- neighbourhoods ----

PyObject* kg_expand(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"hops"}};
  PyObject* a[1];
  std::optional<uint64_t> hops;
  if (!parse_args("expand", params, args, nargs, kwnames, a) || !arg_opt_u64(a[0], "hops", hops)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    // The changes below go to this copy, so the object the method was called on keeps its
    // selection.
    KgState copy = s;
    // Tested before the level is dereferenced below. Having no level is an error here, while
    // degrees answers it with an empty dict.
    if (!copy.selection->current()) return raise_graph_error(GraphError::invalid("No active selection level"));
    const GraphBackend& g = copy.inner->graph;
    const SelectionLevel& level = *copy.selection->current();
    // Taken now because the plan step needs the size from before the expansion, and set_result()
    // below replaces the nodes of the level.
    const uint64_t before = level.size();
    std::vector<uint32_t> starts;
    // The groups are flattened into one list of starting nodes, so the result no longer shows
    // which group a node was reached from.
    for (const SelectionGroup& group : level.groups) starts.insert(starts.end(), group.nodes.begin(), group.nodes.end());
    // Ascending index keeps results stable.
    std::vector<uint32_t> nodes = algo::nodes_within_hops(g, starts, hops.value_or(1));
    Selection& sel = copy.selection_mut();
    // Replaces the current level in place and adds no new one. level is not read after this point.
    sel.current_mut()->set_result(std::move(nodes));
    PlanStep step;
    step.operation = "EXPAND";
    // Holds the number of nodes before the expansion, not a forecast of the result.
    step.estimated_rows = before;
    // Must be read after set_result(), otherwise it would repeat the old size.
    step.actual_rows = sel.current_size();
    sel.plan_mut().push_back(std::move(step));
    return new_knowledge_graph(std::move(copy));
  });
}

PyObject* kg_degrees(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  // The method takes no parameters, so there is no table and no array to fill. The call is there
  // to reject arguments that were passed anyway.
  if (!parse_args("degrees", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    const SelectionLevel* level = s.selection->current();
    // Without a selection level there is nothing to count, and the dict is returned empty.
    if (!level) return out.release();
    for (const SelectionGroup& grp : level->groups) {
      for (uint32_t u : grp.nodes) {
        auto info = algo::node_info(g.graph, g.interner, u);
        // A node without info has no title to serve as key, so it is passed over.
        if (!info) continue;
        uint64_t degree = 0;
        // Counts by walking the neighbours in each direction, and v only drives the loop. A
        // self-loop turns up in both passes and therefore adds 2.
        for (NodeIndex v : g.graph.neighbors_directed(u, Direction::Outgoing)) (void)v, ++degree;
        for (NodeIndex v : g.graph.neighbors_directed(u, Direction::Incoming)) (void)v, ++degree;
        // Nodes sharing a title get "{title}_2", "{title}_3", ... in the
        // order they are met, so no degree is lost.
        if (!set_unique_key(out.get(), info->title, PyLong_FromUnsignedLongLong(degree))) return nullptr;
      }
    }
    return out.release();
  });
}

PyObject* kg_are_connected(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"source_type", ParamKind::Positional, true}, {"source_id", ParamKind::Positional, true},
                                 {"target_type", ParamKind::Positional, true}, {"target_id", ParamKind::Positional, true}};
  PyObject* a[4];
  Ends ends;
  if (!parse_args("are_connected", params, args, nargs, kwnames, a) || !read_ends(a, ends)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    NodeIndex source = 0, target = 0;
    // An unknown id raises an error and does not read as False, so False means that both nodes
    // exist but no path joins them.
    if (!resolve_by_scan(g, ends, source, target)) return nullptr;
    return PyBool_FromLong(algo::are_connected(g.graph, g.interner, source, target));
  });
}

// A macro because it is joined to the neighbouring string literals at compile time, which a
// constant variable would not allow.
#define OB_ENDS_DOC                                                               \
  "source_type, target_type: node type names; source_id, target_id: the ids\n"  \
  "of the two nodes in those types.\n"

// Each signature text repeats the names and order of the function's own parameter table. The two
// are separate, so a changed parameter has to be edited in both. all_paths is the one entry
// wrapped in guard_memory, matching the memory guard inside that function.
const PyMethodDef g_methods[] = {
    fast_method("shortest_path", kg_shortest_path,
                OB_DOC("shortest_path($self, source_type, source_id, target_type, target_id, connection_types=None, "
                       "via_types=None, weight_property=None, timeout_ms=None)",
                       "Find the shortest path between two nodes.\n\n" OB_ENDS_DOC
                       "connection_types: follow only these connection types ([] follows none).\n"
                       "via_types: node types allowed between the two ends ([] allows none).\n"
                       "weight_property: the connection property holding the weight; the path\n"
                       "with the least total weight is found (missing or non-numeric weights\n"
                       "count 1.0, a negative weight raises ArgumentError).\n"
                       "timeout_ms: raise ArgumentError when the search takes longer (0: no limit).\n\n"
                       "Returns a dict with 'path' (node dicts with 'type', 'title', 'id'),\n"
                       "'connections' (the connection type of each hop) and 'length' (hops),\n"
                       "plus 'weight' when weighted; None if no path exists.")),
    fast_method("shortest_path_ids", kg_shortest_path_ids,
                OB_DOC("shortest_path_ids($self, source_type, source_id, target_type, target_id, "
                       "connection_types=None, via_types=None, timeout_ms=None)",
                       "Get just the node IDs along the shortest path between two nodes.\n\n"
                       "A lighter shortest_path without titles, types or connection info: the\n"
                       "list of ids from source to target, or None if no path exists.")),
    fast_method("shortest_path_indices", kg_shortest_path_indices,
                OB_DOC("shortest_path_indices($self, source_type, source_id, target_type, target_id, "
                       "connection_types=None, via_types=None, timeout_ms=None)",
                       "Get just the raw graph indices along the shortest path between two nodes.\n\n"
                       "The fastest path query: integer node indices without node data lookup,\n"
                       "or None if no path exists.")),
    fast_method("shortest_path_length", kg_shortest_path_length,
                OB_DOC("shortest_path_length($self, source_type, source_id, target_type, target_id, "
                       "weight_property=None)",
                       "Get just the length (hop count) of the shortest path between two nodes.\n\n"
                       "Returns the hop count as an int, or with weight_property the least total\n"
                       "weight as a float; None when no path exists.")),
    fast_method("shortest_path_lengths_batch", kg_shortest_path_lengths_batch,
                OB_DOC("shortest_path_lengths_batch($self, node_type, pairs)",
                       "Batch shortest path lengths \xE2\x80\x94 computes distances for multiple pairs at once.\n\n"
                       "The adjacency list is built once for all pairs and the visited-tracking\n"
                       "allocation is reused. pairs: a list of (source_id, target_id) tuples of\n"
                       "node_type. Returns the distances in input order, None where no path exists.")),
    fast_method("all_paths", guard_memory<kg_all_paths>,
                OB_DOC("all_paths($self, source_type, source_id, target_type, target_id, max_hops=None, "
                       "max_results=None, connection_types=None, via_types=None, timeout_ms=None)",
                       "Find all paths between two nodes up to a maximum number of hops.\n\n"
                       "max_hops: the longest path in hops (default: 5).\n"
                       "max_results: stop after this many paths (default: unlimited); set it on\n"
                       "dense graphs to avoid running out of memory.\n"
                       "timeout_ms: raise ArgumentError when the search takes longer (0: no limit).\n\n"
                       "Returns path dicts with 'path', 'connections' and 'length', in ascending\n"
                       "order of their node index sequences.")),
    fast_method("connected_components", kg_connected_components,
                OB_DOC("connected_components($self, weak=None, titles_only=None)",
                       "Find all connected components in the graph.\n\n"
                       "weak (default True): ignore connection direction, largest component\n"
                       "first; False: strongly connected components.\n"
                       "titles_only: lists of titles instead of dicts with 'type', 'title', 'id'.")),
    fast_method("expand", kg_expand,
                OB_DOC("expand($self, hops=None)",
                       "Expand the current selection by N hops.\n\n"
                       "Adds every node within hops (default 1) connections of the selection, in\n"
                       "either direction and of any type; returns a new object.")),
    fast_method("degrees", kg_degrees,
                OB_DOC("degrees($self)",
                       "Get the degree (number of connections) for nodes in the current selection.\n\n"
                       "A dict from title to degree (a self-loop counts twice); nodes sharing a\n"
                       "title are keyed '{title}_2', '{title}_3', ...")),
    fast_method("are_connected", kg_are_connected,
                OB_DOC("are_connected($self, source_type, source_id, target_type, target_id)",
                       "Check if two nodes are connected (directly or indirectly).\n\n"
                       "Any path counts, in either direction and over every connection type.")),
};

}  // namespace

// The span points at a table with static lifetime, so the caller may keep it for as long as the
// program runs.
std::span<const PyMethodDef> kg_algorithm_methods() { return g_methods; }

}  // namespace ombrix::py
