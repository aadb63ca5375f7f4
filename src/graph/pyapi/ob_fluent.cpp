// KnowledgeGraph: the fluent selection methods. Each converts its arguments,
// copies the receiving object (graph, selection and embedder handles shared,
// the report ring copied), takes a private copy of the selection, changes
// only the current level and returns the copy as a new object; the receiver
// never changes. set_temporal is the one method here that writes the graph.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/query_memory.h"
#include "datatypes/py_in.h"
#include "error_py.h"
#include "graph/core/node_filter.h"
#include "graph/core/selection_engine.h"
#include "graph/core/traversal.h"
#include "graph/dates.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/validity.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Sets an "invalid" graph error and returns the null that raise_graph_error yields, so a method
// can write `return invalid(...)`. The bool helpers and the lambdas given to fluent discard that
// null and return false instead, which fluent turns back into null. Either way the Python error is
// set exactly once, at the place where the problem is found.
PyObject* invalid(std::string message) { return raise_graph_error(GraphError::invalid(std::move(message))); }

}  // namespace

// Accepts one string or a list of strings and fills `out` in list order, duplicates included. On
// false a Python error is set and `out` may hold the items converted before the bad one, so
// callers must drop it. An empty list succeeds with an empty `out`.
bool arg_target_types(PyObject* o, std::vector<std::string>& out) {
  out.clear();
  if (PyUnicode_Check(o)) {
    std::string t;
    if (!arg_str(o, "target_type", t)) return false;
    out.push_back(std::move(t));
    return true;
  }
  // A value that is not a list makes `ok` false before the loop condition is evaluated, so
  // PyList_Size never sees it. A non-list and a list holding a non-string therefore end in the
  // same message below.
  bool ok = PyList_Check(o);
  for (Py_ssize_t i = 0; ok && i < PyList_Size(o); ++i) {
    PyObject* item = PyList_GetItem(o, i);
    // The type is tested before arg_str so that a wrong item gets the list message. A failure of
    // arg_str itself returns at once, because its own error is already set and must not be
    // replaced by the one after the loop.
    if (!PyUnicode_Check(item)) ok = false;
    else {
      std::string t;
      if (!arg_str(item, "target_type", t)) return false;
      out.push_back(std::move(t));
    }
  }
  if (!ok) invalid("target_type must be a string or list of strings");
  return ok;
}

namespace {

// The common frame: `op(copy)` changes the copy (false with the error set).
// The object itself is only read, so a shared claim does: a chain started
// while another thread saves or reads the object is answered from the graph
// as it is.
template <class Op>
PyObject* fluent(PyObject* self, Op&& op) {
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    // The copy lives on this call's stack until `op` succeeds. If `op` fails halfway, the partly
    // changed copy is dropped and the receiver is untouched. This holds only while `op` changes
    // the selection through selection_mut(), which gives the copy its own selection, and never
    // through the shared handle.
    KgState copy = s;
    if (!op(copy)) return nullptr;
    return new_knowledge_graph(std::move(copy));
  });
}

// Converts an engine result; false with ArgumentError set on failure.
bool ok_or_raise(const Expected<void, std::string>& r) {
  if (r) return true;
  invalid(r.error());
  return false;
}

// An optional sort argument without an ascending flag.
bool opt_sort(PyObject* o, std::optional<SortSpec>& out) {
  // True with `out` still empty means no sort was asked for; false means parsing failed with the
  // error set. Callers must test the return value, not `out`, to tell the two apart.
  if (!o || o == Py_None) return true;
  out = parse_sort_spec(o, nullptr);
  return out.has_value();
}

// The pointer refers to the value inside the optional, so the optional must outlive the engine
// call and stay unchanged during it. Null stands for "no sort".
const SortSpec* ptr(const std::optional<SortSpec>& s) { return s ? &*s : nullptr; }

// Must run after the selection has been changed, because actual_rows is read here, while `before`
// has to be measured by the caller ahead of the change. A where() that takes a selection from 50
// nodes to 8 records estimated 50 and actual 8.
void add_plan_step(KgState& s, const char* operation, std::optional<std::string> node_type, uint64_t before) {
  PlanStep step;
  step.operation = operation;
  step.node_type = std::move(node_type);
  step.estimated_rows = before;
  step.actual_rows = s.selection->current_size();
  s.selection_mut().plan_mut().push_back(std::move(step));
}

// The date of a context point: At's date, today for the others.
Date context_date(const TemporalContext& c) {
  // A During context has no single date, so it yields today as well. That matters to valid_at()
  // called without a date on an object whose context is a range: it tests today, not the start of
  // the range.
  return c.kind == TemporalContext::Kind::At ? c.at : today_local_date();
}

bool node_in_window(const NodeData& node, const TemporalContext& c, const TemporalConfig& config) {
  // The default branch serves both At and Today. Reaching it with Today reads the clock for each
  // node, which is why kg_select turns Today into a fixed At before it filters.
  switch (c.kind) {
    case TemporalContext::Kind::All: return true;
    case TemporalContext::Kind::During: return overlaps(node, config, c.start, c.end);
    default: return is_valid_at(node, config, context_date(c));
  }
}

// ---- select, sort, limit, offset ----

PyObject* kg_select(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true}, {"sort"}, {"limit"}, {"temporal"}};
  PyObject* a[4];
  if (!parse_args("select", params, args, nargs, kwnames, a)) return nullptr;
  std::string node_type;
  std::optional<uint64_t> limit;
  std::optional<bool> temporal;
  if (!arg_str(a[0], "node_type", node_type) || !arg_opt_u64(a[2], "limit", limit) ||
      !arg_opt_bool(a[3], "temporal", temporal))
    return nullptr;
  std::optional<SortSpec> sort;
  // An absent argument is null and an explicit None is Py_None, and both mean "not given"; the
  // same double test recurs wherever raw arguments are looked at.
  if (a[1] && a[1] != Py_None) {
    // A bare field name sorts ascending. It is converted here by arg_str, while pairs and lists go
    // through opt_sort to parse_sort_spec.
    if (PyUnicode_Check(a[1])) {
      std::string field;
      if (!arg_str(a[1], "sort", field)) return nullptr;
      sort = SortSpec{SortKey{field, true}};
    } else if (!opt_sort(a[1], sort)) {
      return nullptr;
    }
  }
  return fluent(self, [&](KgState& s) {
    const DirGraph& g = *s.inner;
    // The estimate is the number of indexed nodes of the type in the whole graph, not within the
    // current selection. An unknown type is no error at this point: it counts as 0 and is passed
    // on to filter_selection.
    auto list = g.type_indices.get(node_type);
    const uint64_t estimated = list ? list->size() : 0;
    Selection& sel = s.selection_mut();
    // select starts the plan anew, so steps of earlier calls in the chain are dropped and the
    // SELECT step added at the end is the first one. The plan belongs to the private selection, so
    // the receiver keeps its own.
    sel.plan_mut().clear();
    ConditionMap conditions;
    // The type is handed to the engine as an ordinary equality condition on "type", which lets
    // select share filter_selection with where().
    conditions.insert_or_assign("type", FilterCondition::Equals{Value::string(node_type)});
    if (!ok_or_raise(filter_selection(g, sel, conditions, ptr(sort), limit))) return false;
    // The validity filter needs three things: temporal not False, a context other than All, and a
    // configuration stored by set_temporal for this node type. If one is missing, nodes are kept
    // whatever their dates.
    if (temporal.value_or(true) && s.temporal_context.kind != TemporalContext::Kind::All) {
      if (auto it = g.temporal_node_configs.find(node_type); it != g.temporal_node_configs.end()) {
        const TemporalConfig& config = it->second;
        const TemporalContext ctx = s.temporal_context;
        // The day is read once and stored in `fixed`, so all nodes are compared with the same date
        // even if midnight passes during the scan. For a During context `today` goes unused, since
        // node_in_window then takes start and end from `fixed`.
        const Date today = context_date(ctx);
        TemporalContext fixed = ctx;
        if (fixed.kind == TemporalContext::Kind::Today) {
          fixed.kind = TemporalContext::Kind::At;
          fixed.at = today;
        }
        keep_nodes_in_groups(g, sel, [&](const NodeData& d) { return node_in_window(d, fixed, config); });
      }
    }
    add_plan_step(s, "SELECT", node_type, estimated);
    return true;
  });
}

PyObject* kg_sort(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"sort", ParamKind::Positional, true}, {"ascending"}};
  PyObject* a[2];
  if (!parse_args("sort", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<bool> ascending;
  if (!arg_opt_bool(a[1], "ascending", ascending)) return nullptr;
  // The raw object is passed on, not the converted bool, because parse_sort_spec has to know
  // whether a direction was given at all: null means it was not. The arg_opt_bool call before it
  // has already rejected values of the wrong type.
  auto spec = parse_sort_spec(a[0], a[1] && a[1] != Py_None ? a[1] : nullptr);
  if (!spec) return nullptr;
  return fluent(self, [&](KgState& s) { return ok_or_raise(sort_selection(*s.inner, s.selection_mut(), *spec)); });
}

// limit and offset: one count argument, an engine call on the current level.
using CountEngine = Expected<void, std::string> (*)(const DirGraph&, Selection&, uint64_t);

// The engine is a template argument, so limit and offset differ only in the function called and
// the names used in errors. `arg` serves both as the keyword name and as the name in conversion
// errors, which keeps the two in step.
template <CountEngine Engine>
PyObject* count_method(const char* name, const char* arg, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  const Param params[] = {{arg, ParamKind::Positional, true}};
  PyObject* a[1];
  uint64_t n = 0;
  if (!parse_args(name, params, args, nargs, kwnames, a) || !arg_u64(a[0], arg, n)) return nullptr;
  // The engine's refusal arrives as text in the Expected; ok_or_raise turns it into the Python
  // error and the copy is discarded. Neither limit nor offset adds a plan step.
  return fluent(self, [&](KgState& s) { return ok_or_raise(Engine(*s.inner, s.selection_mut(), n)); });
}

PyObject* kg_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return count_method<limit_selection>("limit", "max_per_group", self, args, nargs, kwnames);
}

PyObject* kg_offset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return count_method<offset_selection>("offset", "n", self, args, nargs, kwnames);
}

// ---- filters ----

PyObject* kg_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"conditions", ParamKind::Positional, true}, {"sort"}, {"limit"}};
  PyObject* a[3];
  if (!parse_args("where", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<uint64_t> limit;
  // The dict test comes before the conversion of `limit`, so when both arguments are wrong the
  // error names `conditions`.
  if (!PyDict_Check(a[0])) {
    raise_arg_type_error("conditions", not_instance_reason(a[0], "dict"));
    return nullptr;
  }
  if (!arg_opt_u64(a[2], "limit", limit)) return nullptr;
  // Conditions and sort are parsed before fluent is entered, so a bad argument fails without
  // claiming the object or copying its state.
  auto conditions = parse_conditions(a[0]);
  if (!conditions) return nullptr;
  std::optional<SortSpec> sort;
  if (!opt_sort(a[1], sort)) return nullptr;
  return fluent(self, [&](KgState& s) {
    // Counted before selection_mut() is used, since filter_selection narrows the level and the old
    // size is gone afterwards.
    const uint64_t before = s.selection->current_size();
    if (!ok_or_raise(filter_selection(*s.inner, s.selection_mut(), *conditions, ptr(sort), limit))) return false;
    add_plan_step(s, "WHERE", std::nullopt, before);
    return true;
  });
}

// Keeps, per group (or over every live node of an unchosen level), the nodes
// that pass `keep`, then sorts and cuts them; records `text` and the sort.
template <class Keep>
bool filter_level(KgState& s, Keep&& keep, const std::optional<SortSpec>& sort, std::optional<uint64_t> limit,
                  std::string text) {
  const DirGraph& g = *s.inner;
  Selection& sel = s.selection_mut();
  // The level pointer comes from the private selection and is used for the rewrite and the log
  // entries alike. It is null when the selection has no level, which is reported as an error and
  // not treated as an empty result.
  SelectionLevel* level = sel.current_mut();
  if (!level) {
    invalid(kNoActiveLevel);
    return false;
  }
  // The lambda runs on one node list at a time, so sort and limit apply within each group. The
  // test comes first and the cut last: for nodes 4, 9, 2, 7 with a test for even numbers and limit
  // 1, the list becomes 4, 2 and then 4. Cutting first would let rejected nodes use up the limit.
  rewrite_level(g, *level, [&](std::vector<uint32_t> nodes) {
    std::erase_if(nodes, [&](uint32_t n) { return !keep(n); });
    // With null conditions filter_nodes has nothing to test and is used here for its sorting and
    // cutting alone.
    return filter_nodes(g, std::move(nodes), nullptr, ptr(sort), limit);
  });
  // The log is written after the rewrite, filter first and sort second, matching the order in
  // which they were applied.
  level->operations.push_back(SelectionOperation::custom(std::move(text)));
  if (sort) level->operations.push_back(SelectionOperation::sorted(*sort));
  return true;
}

PyObject* kg_where_any(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"conditions", ParamKind::Positional, true}, {"sort"}, {"limit"}};
  PyObject* a[3];
  if (!parse_args("where_any", params, args, nargs, kwnames, a)) return nullptr;
  if (!PyList_Check(a[0])) {
    raise_arg_type_error("conditions", not_instance_reason(a[0], "list"));
    return nullptr;
  }
  std::optional<uint64_t> limit;
  if (!arg_opt_u64(a[2], "limit", limit)) return nullptr;
  std::vector<ConditionMap> maps;
  for (Py_ssize_t i = 0; i < PyList_Size(a[0]); ++i) {
    PyObject* item = PyList_GetItem(a[0], i);  // borrowed
    // Each item is checked and parsed in turn, and the first bad one ends the call. The maps
    // parsed so far are local and vanish with it.
    if (!PyDict_Check(item)) return invalid("where_any expects a list of condition dicts");
    auto m = parse_conditions(item);
    if (!m) return nullptr;
    maps.push_back(std::move(*m));
  }
  // An empty list is refused, because "any of no conditions" would match no node and silently
  // empty the selection. An empty dict inside the list passes this check.
  if (maps.empty()) return invalid("where_any requires at least one condition set");
  std::optional<SortSpec> sort;
  if (!opt_sort(a[1], sort)) return nullptr;
  return fluent(self, [&](KgState& s) {
    // The patterns of all the condition sets are prepared once, before the scan, and the predicate
    // then uses the shared cache for each node. The cache and `maps` are captured by reference;
    // this works because filter_level finishes before the lambda returns.
    RegexCache cache;
    for (const ConditionMap& m : maps) cache.precompile(m);
    const DirGraph& g = *s.inner;
    return filter_level(s, [&](uint32_t n) { return node_matches_any(g, maps, cache, n); }, sort, limit,
                        "filter_any");
  });
}

PyObject* kg_where_orphans(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"include_orphans"}, {"sort"}, {"limit"}};
  PyObject* a[3];
  if (!parse_args("where_orphans", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<bool> include;
  std::optional<uint64_t> limit;
  if (!arg_opt_bool(a[0], "include_orphans", include) || !arg_opt_u64(a[2], "limit", limit)) return nullptr;
  // An omitted flag means true, so where_orphans() without arguments keeps the unconnected nodes.
  const bool want = include.value_or(true);
  std::optional<SortSpec> sort;
  if (!opt_sort(a[1], sort)) return nullptr;
  return fluent(self, [&](KgState& s) {
    const DirGraph& g = *s.inner;
    // `==` binds tighter than `&&`, so this reads as "the node exists and its orphan state equals
    // `want`". The existence test comes first so that a removed node is dropped for either value
    // of `want`, rather than being counted as connected or as an orphan.
    return filter_level(s, [&](uint32_t n) { return g.node_weight(n) && is_orphan_node(g, n) == want; }, sort,
                        limit, std::string("filter_orphans(include=") + (want ? "true" : "false") + ")");
  });
}

PyObject* kg_where_connected(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"connection_type", ParamKind::Positional, true}, {"direction"}};
  PyObject* a[2];
  if (!parse_args("where_connected", params, args, nargs, kwnames, a)) return nullptr;
  std::string type;
  std::optional<std::string> direction_text;
  if (!arg_str(a[0], "connection_type", type) || !arg_opt_str(a[1], "direction", direction_text)) return nullptr;
  // Without a direction argument, a connection either way counts. The accepted words are compared
  // exactly, so "Outgoing" with a capital letter is refused like an unknown word.
  ConnectionDirection direction = ConnectionDirection::Either;
  if (direction_text) {
    const std::string& d = *direction_text;
    if (d == "outgoing" || d == "out") direction = ConnectionDirection::Outgoing;
    else if (d == "incoming" || d == "in") direction = ConnectionDirection::Incoming;
    else if (d == "any" || d == "both") direction = ConnectionDirection::Either;
    else return invalid("Invalid direction '" + d + "'. Use 'outgoing', 'incoming', or 'any'");
  }
  return fluent(self, [&](KgState& s) {
    const DirGraph& g = *s.inner;
    const InternedKey key = intern_key(type);
    // Every source of the type when the storage can list them (unbounded:
    // a bound of 0 would list none).
    std::optional<absl::flat_hash_set<uint32_t>> sources;
    if (auto list = g.graph.sources_for_conn_type_bounded(key, false, 0))
      sources.emplace(list->begin(), list->end());
    // Null and an empty set mean different things here: null says the storage gave no list, so
    // has_connection must work without one, while an empty set says that the type has no sources.
    // Passing an empty set in place of null would change the answer.
    const absl::flat_hash_set<uint32_t>* set = sources ? &*sources : nullptr;
    // No sort and no limit are passed, so the order within each group is left as it was.
    return filter_level(
        s, [&](uint32_t n) { return g.node_weight(n) && has_connection(g, set, key, direction, n); },
        std::nullopt, std::nullopt, "has_connection(" + type + ")");
  });
}

// ---- traversal ----

bool parse_date_arg(const std::string& text, DateQuery& out) {
  // Parses one date text into its start and precision. On false the error is set and `out` is
  // unchanged.
  auto q = parse_date_query(text);
  if (!q) {
    invalid(q.error());
    return false;
  }
  out = *q;
  return true;
}

PyObject* kg_traverse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"connection_type", ParamKind::Positional, true},
                                 {"level_index"}, {"direction"}, {"filter_target"}, {"filter_connection"},
                                 {"sort_target"}, {"limit"}, {"new_level"}, {"at"}, {"during"}, {"temporal"},
                                 {"target_type"}, {"where"}, {"where_connection"}};
  // The code below addresses the arguments by position in `params`: 3 and 4 are the older names
  // filter_target and filter_connection, 12 and 13 the names where and where_connection. Inserting
  // a parameter anywhere but at the end shifts these numbers, and the array size must follow the
  // table.
  PyObject* a[14];
  if (!parse_args("traverse", params, args, nargs, kwnames, a)) return nullptr;
  // True only for an argument that was passed and is not None, so an explicit None behaves like
  // leaving the argument out.
  auto given = [&](int i) { return a[i] && a[i] != Py_None; };
  TraverseRequest req;
  std::optional<uint64_t> level_index, limit;
  std::optional<bool> new_level, temporal;
  std::optional<std::string> at;
  if (!arg_str(a[0], "connection_type", req.connection_type) || !arg_opt_u64(a[1], "level_index", level_index) ||
      !arg_opt_str(a[2], "direction", req.direction) || !arg_opt_u64(a[6], "limit", limit) ||
      !arg_opt_bool(a[7], "new_level", new_level) || !arg_opt_str(a[8], "at", at) ||
      !arg_opt_bool(a[10], "temporal", temporal))
    return nullptr;
  // The four dict arguments are checked together; `i` indexes both tables, so the error carries
  // the name the caller used.
  for (int i : {3, 4, 12, 13}) {
    if (given(i) && !PyDict_Check(a[i])) {
      raise_arg_type_error(params[i].name, not_instance_reason(a[i], "dict"));
      return nullptr;
    }
  }
  std::optional<std::pair<std::string, std::string>> during;
  if (given(9)) {
    // Only a tuple of exactly two items is taken; a list of two is refused. The size is checked
    // before PyTuple_GetItem reads the items.
    if (!PyTuple_Check(a[9]) || PyTuple_Size(a[9]) != 2) {
      raise_arg_type_error("during", "expected a tuple of two date strings");
      return nullptr;
    }
    std::string d0, d1;
    if (!arg_str(PyTuple_GetItem(a[9], 0), "during", d0) || !arg_str(PyTuple_GetItem(a[9], 1), "during", d1))
      return nullptr;
    during.emplace(std::move(d0), std::move(d1));
  }
  if (level_index) req.level_index = static_cast<size_t>(*level_index);
  req.limit = limit;
  req.new_level = new_level;

  return fluent(self, [&](KgState& s) {
    // The guard lasts until this lambda returns, so it covers the parsing of conditions as well as
    // the traversal itself.
    const query_memory::Guard memory_guard(s.query_memory_limit, "nodes of the traversal");
    const DirGraph& g = *s.inner;
    // This is the size of the level being left. It has to be read before traverse_selection, which
    // can add a new level and so change what the current size refers to.
    const uint64_t before = s.selection->current_size();
    if (given(3) && given(12)) {
      invalid("Cannot use both 'filter_target' and 'where' \u2014 they are aliases. Use 'where'.");
      return false;
    }
    if (given(4) && given(13)) {
      invalid("Cannot use both 'filter_connection' and 'where_connection' \u2014 they are aliases. Use "
              "'where_connection'.");
      return false;
    }
    // At most one of each alias pair is given at this point, so the order of the test does not
    // decide anything. Errors from parsing use the newer name even when the older one was passed.
    PyObject* target_obj = given(12) ? a[12] : given(3) ? a[3] : nullptr;
    PyObject* conn_obj = given(13) ? a[13] : given(4) ? a[4] : nullptr;
    std::optional<std::vector<std::string>> target_types;
    // emplace() creates the vector only when the argument is given. An empty list thus reaches the
    // engine as a pointer to an empty vector, whereas a missing argument becomes null.
    if (given(11) && !arg_target_types(a[11], target_types.emplace())) return false;
    std::optional<ConditionMap> target_conditions, connection_conditions;
    if (target_obj && !(target_conditions = parse_conditions(target_obj, "where"))) return false;
    if (conn_obj && !(connection_conditions = parse_conditions(conn_obj, "where_connection"))) return false;
    std::optional<SortSpec> sort;
    if (given(5) && !(sort = parse_sort_spec(a[5], nullptr, "sort_target"))) return false;

    // `filter` stays empty, and the engine gets null, when temporal is False, when the connection
    // type has no validity fields, or when the context is All and no date was given. Otherwise the
    // call's own dates come first: `at`, then `during`, then the object's context. With both `at`
    // and `during` present, `during` is not even parsed.
    std::optional<TemporalEdgeFilter> filter;
    if (temporal.value_or(true)) {
      auto configs = g.temporal_edge_configs.find(req.connection_type);
      const bool configured = configs != g.temporal_edge_configs.end();
      // May be called only when `configured` is true, because it dereferences `configs`. It copies
      // the list of field pairs, as a connection type can have several, and leaves the dates for
      // the caller to set.
      auto make = [&](TemporalEdgeFilter::Mode mode) {
        filter.emplace();
        filter->mode = mode;
        filter->configs = configs->second;
      };
      if (at) {
        DateQuery q;
        // The date is parsed even if the connection type has no validity fields, so a malformed
        // date raises an error regardless of how the graph is configured.
        if (!parse_date_arg(*at, q)) return false;
        if (configured) {
          make(TemporalEdgeFilter::Mode::ValidAt);
          filter->date = q.start;
        }
      } else if (during) {
        DateQuery q0, q1;
        if (!parse_date_arg(during->first, q0) || !parse_date_arg(during->second, q1)) return false;
        if (configured) {
          make(TemporalEdgeFilter::Mode::ValidDuring);
          filter->start = q0.start;
          filter->end = q1.start;
        }
      } else if (configured) {
        const TemporalContext& c = s.temporal_context;
        if (c.kind == TemporalContext::Kind::During) {
          make(TemporalEdgeFilter::Mode::ValidDuring);
          filter->start = c.start;
          filter->end = c.end;
        } else if (c.kind != TemporalContext::Kind::All) {
          make(TemporalEdgeFilter::Mode::ValidAt);
          filter->date = context_date(c);
        }
      }
    }
    // The request holds plain pointers to the optionals declared in this lambda. They must be set
    // after those optionals have their final values, and the request must not be used once the
    // lambda has returned.
    req.target_conditions = target_conditions ? &*target_conditions : nullptr;
    req.connection_conditions = connection_conditions ? &*connection_conditions : nullptr;
    req.sort = ptr(sort);
    req.temporal = filter ? &*filter : nullptr;
    req.target_types = target_types ? &*target_types : nullptr;
    if (!ok_or_raise(traverse_selection(g, s.selection_mut(), req))) return false;
    add_plan_step(s, "TRAVERSE", req.connection_type, before);
    return true;
  });
}

// ---- temporal context and validity filters ----

PyObject* kg_date(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"date_str"}, {"end_str"}};
  PyObject* a[2];
  if (!parse_args("date", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string> start, end;
  if (!arg_opt_str(a[0], "date_str", start) || !arg_opt_str(a[1], "end_str", end)) return nullptr;
  // With no arguments the context keeps its default value, which is how date() resets the object
  // to today. An end without a start is refused, since a range needs both.
  TemporalContext ctx;
  if (!start) {
    if (end) return invalid("date() end_str requires a start date_str");
  } else if (*start == "all") {
    ctx.kind = TemporalContext::Kind::All;
  } else {
    DateQuery q0;
    if (!parse_date_arg(*start, q0)) return nullptr;
    if (!end) {
      ctx.kind = TemporalContext::Kind::At;
      ctx.at = q0.start;
    } else {
      DateQuery q1;
      if (!parse_date_arg(*end, q1)) return nullptr;
      ctx.kind = TemporalContext::Kind::During;
      ctx.start = q0.start;
      // The range starts at the beginning of the first date's period and ends at the end of the
      // second one's, using the precision it was written with. date('2010', '2015') therefore
      // includes the year 2015 and does not stop at its first day.
      ctx.end = date_period_end(q1.start, q1.precision);
    }
  }
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    // Only the context differs in the new object. selection_mut() is not called, so the selection
    // remains shared and its nodes are not filtered again: the new context takes effect in later
    // calls that consult it.
    KgState copy = s;
    copy.temporal_context = ctx;
    return new_knowledge_graph(std::move(copy));
  });
}

// The interval fields of valid_at / valid_during: the arguments, else the
// current level's type configuration, else "date_from" / "date_to".
TemporalConfig interval_fields(const KgState& s, const std::optional<std::string>& from,
                               const std::optional<std::string>& to) {
  TemporalConfig out{from.value_or(""), to.value_or("")};
  // With both names given, the lookup of the level's node type is skipped, since its result could
  // not matter.
  if (from && to) return out;
  std::optional<TemporalConfig> configured;
  if (auto type = selection_node_type(*s.inner, *s.selection)) {
    auto it = s.inner->temporal_node_configs.find(*type);
    if (it != s.inner->temporal_node_configs.end()) configured = it->second;
  }
  // Each name falls back on its own. If the type is configured with "start" and "end" and the
  // caller passes only date_from_field='begin', the result is "begin" and "end"; without a
  // configuration it is "begin" and "date_to".
  if (!from) out.valid_from = configured ? configured->valid_from : "date_from";
  if (!to) out.valid_to = configured ? configured->valid_to : "date_to";
  return out;
}

PyObject* kg_valid_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"date"}, {"date_from_field"}, {"date_to_field"}};
  PyObject* a[3];
  if (!parse_args("valid_at", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string> date, from, to;
  if (!arg_opt_str(a[0], "date", date) || !arg_opt_str(a[1], "date_from_field", from) ||
      !arg_opt_str(a[2], "date_to_field", to))
    return nullptr;
  return fluent(self, [&](KgState& s) {
    // The fields are worked out before the level is filtered, because they depend on the node type
    // of the current selection.
    const TemporalConfig fields = interval_fields(s, from, to);
    Date d;
    if (date) {
      DateQuery q;
      if (!parse_date_arg(*date, q)) return false;
      d = q.start;
    } else {
      // With no date argument the object's context supplies the day, read once ahead of the scan
      // so that every node is tested against the same one.
      d = context_date(s.temporal_context);
    }
    const uint64_t before = s.selection->current_size();
    keep_nodes_in_groups(*s.inner, s.selection_mut(), [&](const NodeData& n) { return is_valid_at(n, fields, d); });
    add_plan_step(s, "VALID_AT", std::nullopt, before);
    return true;
  });
}

PyObject* kg_valid_during(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"start_date", ParamKind::Positional, true},
                                 {"end_date", ParamKind::Positional, true},
                                 {"date_from_field"}, {"date_to_field"}};
  PyObject* a[4];
  if (!parse_args("valid_during", params, args, nargs, kwnames, a)) return nullptr;
  std::string start, end;
  std::optional<std::string> from, to;
  if (!arg_str(a[0], "start_date", start) || !arg_str(a[1], "end_date", end) ||
      !arg_opt_str(a[2], "date_from_field", from) || !arg_opt_str(a[3], "date_to_field", to))
    return nullptr;
  return fluent(self, [&](KgState& s) {
    const TemporalConfig fields = interval_fields(s, from, to);
    DateQuery q0, q1;
    // Both dates are parsed before anything is filtered, and a failure in either ends the call
    // with the copy discarded.
    if (!parse_date_arg(start, q0) || !parse_date_arg(end, q1)) return false;
    const uint64_t before = s.selection->current_size();
    keep_nodes_in_groups(*s.inner, s.selection_mut(),
                         [&](const NodeData& n) { return overlaps(n, fields, q0.start, q1.start); });
    add_plan_step(s, "VALID_DURING", std::nullopt, before);
    return true;
  });
}

PyObject* kg_set_temporal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"type_name", ParamKind::Positional, true},
                                 {"valid_from", ParamKind::Positional, true},
                                 {"valid_to", ParamKind::Positional, true}};
  PyObject* a[3];
  if (!parse_args("set_temporal", params, args, nargs, kwnames, a)) return nullptr;
  std::string type, from, to;
  if (!arg_str(a[0], "type_name", type) || !arg_str(a[1], "valid_from", from) || !arg_str(a[2], "valid_to", to))
    return nullptr;
  // This takes the claim with `true` because it changes the receiver's own state, unlike the
  // shared claims of the other methods. It returns None, so it cannot be used in the middle of a
  // chain.
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "set_temporal")) return nullptr;
    // Known names are checked before anything is copied or counted, so a
    // refused call leaves the graph (and its version) as it was.
    const bool is_node_type = s.inner->type_indices.contains(type);
    // Node types are looked up first: a name that is both a node type and a connection type is
    // configured as a node type only.
    const bool is_connection_type = !is_node_type && s.inner->connection_type_metadata.contains(type);
    if (!is_node_type && !is_connection_type)
      return invalid("'" + type + "' is not a known node type or connection type");
    // Requested only after all checks have passed. The two branches differ: a node type has one
    // pair of fields, and a second call replaces it, while a connection type gathers pairs, so a
    // second call adds to the first and repeating the same call stores the pair twice.
    DirGraph& g = s.graph_for_write();
    if (is_node_type) g.temporal_node_configs.insert_or_assign(type, TemporalConfig{from, to});
    else g.temporal_edge_configs[type].push_back(TemporalConfig{from, to});
    Py_RETURN_NONE;
  });
}

// ---- set operations ----

enum class SetOp { Union, Intersection, Difference, SymmetricDifference };

template <SetOp Op>
PyObject* kg_set_op(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"other", ParamKind::Positional, true}};
  PyObject* a[1];
  // Indexed by the value of Op, so the order must match the enumerators of SetOp. Reordering one
  // without the other would put the wrong method name into argument errors.
  static const char* const names[] = {"union", "intersection", "difference", "symmetric_difference"};
  if (!parse_args(names[static_cast<int>(Op)], params, args, nargs, kwnames, a)) return nullptr;
  KgObject* other = nullptr;
  {
    PyObject* t = knowledge_graph_type();
    if (!t) return nullptr;
    // The cast to KgObject is valid only after this check, which also admits subclasses.
    if (!PyObject_TypeCheck(a[0], reinterpret_cast<PyTypeObject*>(t))) {
      raise_arg_type_error("other", not_instance_reason(a[0], "KnowledgeGraph"));
      return nullptr;
    }
    other = reinterpret_cast<KgObject*>(a[0]);
  }
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    // The second object needs its own claim, held until the lambda ends, because its state and
    // selection are read throughout.
    SharedClaim other_claim(other->claim);
    if (!other_claim.ok()) return nullptr;
    const KgState& o = *other->state;
    // Node numbers mean something only within one graph, so the handles themselves are compared,
    // not the contents. Two equal graphs held separately are refused.
    if (s.inner != o.inner) {
      PyErr_SetString(PyExc_ValueError,
                      "Both selections must view the same graph: the other object holds a different graph "
                      "(or a different version of it after a change)");
      return nullptr;
    }
    if (!s.selection->current()) {
      PyErr_SetString(PyExc_ValueError, "No valid target selection level");
      return nullptr;
    }
    if (!o.selection->current()) {
      PyErr_SetString(PyExc_ValueError, "No valid source selection level");
      return nullptr;
    }
    // The sets answer membership in constant time, while the levels are walked separately for
    // order, as hash sets have no stable one.
    absl::flat_hash_set<uint32_t> A, B;
    extend_node_set(A, *s.selection->current());
    extend_node_set(B, *o.selection->current());
    // Results in the order of the first object's level, then the second's,
    // so that they are repeatable.
    std::vector<uint32_t> out;
    absl::flat_hash_set<uint32_t> emitted;
    // Flattens all groups of a level and emits each node once, even if it sits in several groups
    // or in both levels. With groups (3, 1) and (1, 5) against (5, 7), union gives 3, 1, 5, 7,
    // intersection 5, difference 3, 1 and symmetric difference 3, 1, 7. `keep` is tested first, so
    // a rejected node is not marked as emitted.
    auto emit_from = [&](const SelectionLevel& level, auto&& keep) {
      for (const SelectionGroup& g : level.groups)
        for (uint32_t n : g.nodes)
          if (keep(n) && emitted.insert(n).second) out.push_back(n);
    };
    const SelectionLevel& la = *s.selection->current();
    const SelectionLevel& lb = *o.selection->current();
    switch (Op) {
      case SetOp::Union:
        emit_from(la, [](uint32_t) { return true; });
        emit_from(lb, [](uint32_t) { return true; });
        break;
      case SetOp::Intersection: emit_from(la, [&](uint32_t n) { return B.contains(n); }); break;
      case SetOp::Difference: emit_from(la, [&](uint32_t n) { return !B.contains(n); }); break;
      case SetOp::SymmetricDifference:
        emit_from(la, [&](uint32_t n) { return !B.contains(n); });
        emit_from(lb, [&](uint32_t n) { return !A.contains(n); });
        break;
    }
    KgState copy = s;
    // Dereferencing is allowed because the receiver's current level was checked above and the copy
    // starts from the same selection. `la` still refers to the receiver's level, which this does
    // not alter.
    SelectionLevel& level = *copy.selection_mut().current_mut();
    level.groups.clear();
    // The old grouping is lost: the result is one group without a parent.
    level.groups.push_back(SelectionGroup{std::nullopt, std::move(out)});
    // Marks the level as chosen even when `out` is empty. Otherwise an empty intersection would
    // look like a level where nothing has been picked yet, and a following filter would run over
    // the whole graph.
    level.chosen = true;
    level.cut_whole_graph = false;
    return new_knowledge_graph(std::move(copy));
  });
}

// The name and signature text here are separate from the strings and `params` tables in the
// functions. Adding or renaming a parameter means changing the table, the size of `a`, the indices
// that read it and the text here together.
const PyMethodDef g_methods[] = {
    fast_method("select", kg_select,
                OB_DOC("select($self, node_type, sort=None, limit=None, temporal=None)",
                       "Select the nodes of a type (within the current selection when there is one).\n\n"
                       "sort: a field name, a (field, ascending) pair or a list of those; limit: at most\n"
                       "that many nodes per group; temporal=False keeps nodes outside their validity\n"
                       "interval (see set_temporal and date).")),
    fast_method("where", kg_where,
                OB_DOC("where($self, conditions, sort=None, limit=None)",
                       "Keep the nodes meeting every condition of a dict: {'age': 30},\n"
                       "{'age': {'>': 30}}, {'name': {'regex': '^A'}}, {'x': {'in': [1, 2]}}.")),
    fast_method("where_any", kg_where_any,
                OB_DOC("where_any($self, conditions, sort=None, limit=None)",
                       "Filter nodes matching ANY of the given condition sets (OR logic).\n"
                       "Each item in the list is a condition dict (same format as where()).\n"
                       "A node is kept if it matches at least one condition set.")),
    fast_method("where_orphans", kg_where_orphans,
                OB_DOC("where_orphans($self, include_orphans=None, sort=None, limit=None)",
                       "Keep the nodes without any connection (include_orphans=False: with one).")),
    fast_method("where_connected", kg_where_connected,
                OB_DOC("where_connected($self, connection_type, direction=None)",
                       "Filter current selection to nodes that have at least one connection\n"
                       "of the given type. Equivalent to Cypher's WHERE EXISTS {(n)-[:TYPE]->()}.")),
    fast_method("sort", kg_sort,
                OB_DOC("sort($self, sort, ascending=None)",
                       "Order each group: a field name, a (field, ascending) pair or a list of those.\n"
                       "With ascending given, sort must be a single field name.")),
    fast_method("limit", kg_limit,
                OB_DOC("limit($self, max_per_group)", "Keep the first max_per_group nodes of each group.")),
    fast_method("offset", kg_offset,
                OB_DOC("offset($self, n)",
                       "Skip the first N nodes per group (for pagination).\n"
                       "Use with sort() + limit() for paged results:\n"
                       "  graph.sort('name').offset(20).limit(10)")),
    fast_method("traverse", guard_memory<kg_traverse>,
                OB_DOC("traverse($self, connection_type, level_index=None, direction=None, filter_target=None, "
                       "filter_connection=None, sort_target=None, limit=None, new_level=None, at=None, "
                       "during=None, temporal=None, target_type=None, where=None, where_connection=None)",
                       "Traverse connections to discover related nodes.\n\n"
                       "The targets form a new level grouped by the node they were reached from.\n"
                       "direction: 'outgoing', 'incoming' or None for both; where / where_connection:\n"
                       "conditions on the targets and on the connections; sort_target and limit order\n"
                       "and cut each group; at='2005' or during=('2000', '2010') filter connection types\n"
                       "with validity fields (the object's date() context otherwise).\n\n"
                       "    g.select('Field').traverse('HAS_WELL', direction='outgoing', limit=5)")),
    fast_method("date", kg_date,
                OB_DOC("date($self, date_str=None, end_str=None)",
                       "Set the temporal context for auto-filtering.\n\n"
                       "Returns a new KnowledgeGraph. All subsequent `select()` and `traverse()`\n"
                       "calls on the returned graph use this context for temporal filtering.\n\n"
                       "    date('2013')          point in time (2013-01-01)\n"
                       "    date('2010', '2015')  anything valid during 2010 to 2015\n"
                       "    date('all')           no temporal filtering\n"
                       "    date()                reset to today")),
    fast_method("valid_at", kg_valid_at,
                OB_DOC("valid_at($self, date=None, date_from_field=None, date_to_field=None)",
                       "Filter nodes that are valid at a specific date.\n\n"
                       "If field names are not specified, auto-detects from set_temporal() config.\n"
                       "If date is not specified, uses the reference date from date() or today.")),
    fast_method("valid_during", kg_valid_during,
                OB_DOC("valid_during($self, start_date, end_date, date_from_field=None, date_to_field=None)",
                       "Filter nodes that are valid during a date range:\n"
                       "date_from_field <= end_date AND date_to_field >= start_date.")),
    fast_method("set_temporal", kg_set_temporal,
                OB_DOC("set_temporal($self, type_name, valid_from, valid_to)",
                       "Configure temporal validity for a node type or connection type.\n\n"
                       "Afterwards select() keeps only the nodes of the type, and traverse() only the\n"
                       "connections of the type, that are valid in the object's date() context\n"
                       "(today by default).")),
    fast_method("union", kg_set_op<SetOp::Union>,
                OB_DOC("union($self, other)",
                       "Perform union of two selections - combines all nodes from both selections\n\n"
                       "Returns a new KnowledgeGraph with the union of both selections")),
    fast_method("intersection", kg_set_op<SetOp::Intersection>,
                OB_DOC("intersection($self, other)",
                       "Perform intersection of two selections - keeps only nodes present in both\n\n"
                       "Returns a new KnowledgeGraph with only nodes that exist in both selections")),
    fast_method("difference", kg_set_op<SetOp::Difference>,
                OB_DOC("difference($self, other)",
                       "Perform difference of two selections - keeps nodes in self but not in other\n\n"
                       "Returns a new KnowledgeGraph with nodes from self that are not in other")),
    fast_method("symmetric_difference", kg_set_op<SetOp::SymmetricDifference>,
                OB_DOC("symmetric_difference($self, other)",
                       "Perform symmetric difference of two selections - keeps nodes in either but not both\n\n"
                       "Returns a new KnowledgeGraph with nodes that are in exactly one of the selections")),
};

}  // namespace

// The span carries the length, and the table has static storage, so the result stays valid for the
// life of the program. There is no null entry at the end, so a user that needs a terminated table
// must add one.
std::span<const PyMethodDef> kg_fluent_methods() { return g_methods; }

}  // namespace ombrix::py
