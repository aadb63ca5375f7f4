// KnowledgeGraph.cypher and KnowledgeGraph.sample.
//
// cypher() parses through the shared cache, checks inline property names,
// optimises and runs a read on a snapshot handle of the graph with the
// interpreter lock released, so Python threads can query one graph at once;
// a write elsewhere copies the graph first and leaves the snapshot alone.
// A write runs in place on the object's own graph (copied first when
// shared) with the interpreter lock held; it is not all or nothing: a
// failing statement keeps what it changed before the failure (a
// transaction gives all-or-nothing writes).
#include <algorithm>
#include <chrono>
#include <new>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/query_memory.h"
#include "datatypes/dataframe.h"
#include "datatypes/py_in.h"
#include "error_py.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/plan.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/write/mod.h"
#include "graph/languages/cypher/parse_cache.h"
#include "graph/languages/cypher/planner/explain.h"
#include "graph/languages/cypher/planner/mod.h"
#include "graph/languages/cypher/planner/property_check.h"
#include "graph/languages/cypher/planner/text_score.h"
#include "graph/pyapi/cypher_output.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/query_frame.h"
#include "graph/pyapi/result_view.h"
#include "graph/pyapi/transaction.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

using cypher::Clause;
using cypher::ClauseTag;
using cypher::Query;

constexpr uint64_t kBuiltinTimeoutMs = 180000;

bool is_write_clause(const Clause& c) {
  switch (c.tag()) {
    case ClauseTag::Create: case ClauseTag::Set: case ClauseTag::Delete:
    case ClauseTag::Remove: case ClauseTag::Merge:
      return true;
    default:
      return false;
  }
}

// A plain read whose only RETURN projects property accesses can hand back
// its binding rows and let the view project each row when it is read.
void mark_lazy_return(Query& q) {
  size_t returns = 0, return_at = 0;
  for (size_t i = 0; i < q.clauses.size(); ++i) {
    switch (q.clauses[i].tag()) {
      case ClauseTag::Match: case ClauseTag::OptionalMatch: case ClauseTag::Skip: case ClauseTag::Limit:
        break;
      case ClauseTag::Return:
        ++returns;
        return_at = i;
        break;
      default:
        return;
    }
  }
  if (returns != 1) return;
  for (size_t i = return_at + 1; i < q.clauses.size(); ++i) {
    ClauseTag t = q.clauses[i].tag();
    if (t != ClauseTag::Skip && t != ClauseTag::Limit) return;
  }
  auto& ret = q.clauses[return_at].as<cypher::clause::Return>()->body;
  if (ret.distinct || ret.having) return;
  for (const auto& item : ret.items)
    if (item.expression.tag() != cypher::ExprTag::PropertyAccess) return;
  ret.lazy_eligible = true;
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// disabled_passes: a list or tuple of str; a str itself is refused.
bool read_pass_names(PyObject* o, std::vector<std::string>& out) {
  if (!PyList_Check(o) && !PyTuple_Check(o)) {
    // A str is a sequence too, of one-letter names: refused by name.
    raise_arg_type_error("disabled_passes", PyUnicode_Check(o) ? "expected a list or tuple of str, not a single 'str'"
                                                                : not_instance_reason(o, "Sequence"));
    return false;
  }
  Ref seq = Ref::steal(PySequence_List(o));
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PyList_Size(seq.get()); ++i) {
    std::string name;
    if (!arg_str(PyList_GetItem(seq.get(), i), "disabled_passes", name)) return false;
    out.push_back(std::move(name));
  }
  return true;
}

PyObject* kg_cypher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {
      {"query", ParamKind::Positional, true}, {"to_df", ParamKind::KeywordOnly},
      {"params", ParamKind::KeywordOnly},     {"timeout_ms", ParamKind::KeywordOnly},
      {"max_rows", ParamKind::KeywordOnly},   {"streaming", ParamKind::KeywordOnly},
      {"disable_optimizer", ParamKind::KeywordOnly}, {"disabled_passes", ParamKind::KeywordOnly},
      {"query_memory_limit", ParamKind::KeywordOnly}};
  PyObject* slot[9];
  if (!parse_args("cypher", params, args, nargs, kwnames, slot)) return nullptr;
  std::string text;
  bool to_df = false, streaming = true, disable_optimizer = false;
  std::optional<uint64_t> timeout_arg, max_rows_arg, memory_arg;
  std::optional<std::vector<std::string>> disabled_names;
  if (!arg_str(slot[0], "query", text)) return nullptr;
  if (slot[1] && !arg_bool(slot[1], "to_df", to_df)) return nullptr;
  if (slot[2] && slot[2] != Py_None && !PyDict_Check(slot[2])) {
    raise_arg_type_error("params", not_instance_reason(slot[2], "dict"));
    return nullptr;
  }
  if (!arg_opt_u64(slot[3], "timeout_ms", timeout_arg) || !arg_opt_u64(slot[4], "max_rows", max_rows_arg))
    return nullptr;
  if (!arg_opt_u64(slot[8], "query_memory_limit", memory_arg)) return nullptr;
  if (slot[5] && !arg_bool(slot[5], "streaming", streaming)) return nullptr;
  if (slot[6] && !arg_bool(slot[6], "disable_optimizer", disable_optimizer)) return nullptr;
  if (slot[7] && slot[7] != Py_None) {
    disabled_names.emplace();
    if (!read_pass_names(slot[7], *disabled_names)) return nullptr;
  }

  KgObject* o = as_knowledge_graph(self);
  if (!o) return nullptr;

  // 1. Limits, and the snapshot every later step reads. The deadline starts
  // now, so parsing and optimising count against it.
  std::shared_ptr<const DirGraph> graph;
  SharedEmbedder model;
  uint64_t timeout_ms;
  std::optional<uint64_t> max_rows, memory_limit;
  {
    SharedClaim claim(o->claim);
    if (!claim.ok()) return nullptr;
    const KgState& s = *o->state;
    graph = s.inner;
    model = s.embedder;
    timeout_ms = timeout_arg ? *timeout_arg : s.default_timeout_ms.value_or(kBuiltinTimeoutMs);
    max_rows = max_rows_arg ? max_rows_arg : s.default_max_rows;
    memory_limit = memory_arg ? memory_arg : s.query_memory_limit;
  }
  // Everything the call builds from here on counts against its budget.
  query_memory::Guard memory_guard(memory_limit, "intermediate results of the query");
  // Disk records materialised by this query live until it returns.
  const DiskReadScope read_scope = graph->graph.read_scope();
  Deadline deadline;
  if (timeout_ms != 0) deadline = deadline_after(std::chrono::steady_clock::now(), timeout_ms);

  // 2. Parse (a private copy; the rewriting below never reaches the cache).
  auto parsed = cypher::parse_cypher_cached(text);
  if (!parsed) return raise_graph_error(parsed.error());
  Query query = std::move(*parsed);

  // 3. Inline property names, unless the graph knows no node type at all.
  if (!graph->node_type_metadata.empty() || graph->type_indices.type_count() > 0) {
    if (auto msg = cypher::validate_pattern_properties(query, *graph))
      return raise_graph_error(graph_error::Schema{std::move(*msg)});
  }

  // 4. Parameters.
  cypher::QueryParams qparams;
  if (!convert_cypher_params(slot[2], qparams)) return nullptr;

  // 5-6. text_score() calls become vector_score() over generated
  // parameters; the texts are embedded in one call of the model, loaded for
  // it and unloaded whatever the outcome, with the interpreter lock
  // released. EXPLAIN embeds nothing and needs no model.
  {
    auto texts = cypher::rewrite_text_scores(query, qparams);
    if (!texts) return raise_graph_error(cypher::cypher_error(std::move(texts).error()));
    if (!texts->empty() && !query.explain) {
      if (!model)
        return raise_graph_error(cypher::cypher_error(
            "text_score() requires a registered embedding model. Call g.set_embedder(model) first."));
      std::vector<std::string> batch;
      batch.reserve(texts->size());
      for (const auto& entry : *texts) batch.push_back(entry.second);
      std::optional<std::string> failure;
      std::vector<std::vector<float>> vectors;
      Py_BEGIN_ALLOW_THREADS
      if (auto loaded = model->load(); !loaded) {
        failure = loaded.error();
      } else {
        auto embedded = model->embed(batch);
        model->unload();
        if (embedded) vectors = std::move(*embedded);
        else failure = std::move(embedded).error();
      }
      Py_END_ALLOW_THREADS
      if (failure) return raise_graph_error(cypher::cypher_error(std::move(*failure)));
      if (vectors.size() != batch.size())
        return raise_graph_error(cypher::cypher_error("text_score: model.embed() returned " +
                                                      std::to_string(vectors.size()) + " vectors for " +
                                                      std::to_string(batch.size()) + " texts"));
      for (size_t i = 0; i < vectors.size(); ++i)
        qparams[(*texts)[i].first] = Value::string(cypher::vector_text(vectors[i]));
    }
  }

  // 7. Disabled passes: every given name is checked, also when the whole
  // optimiser is off.
  cypher::PassNameSet disabled_set;
  bool use_disabled = disable_optimizer || disabled_names.has_value();
  if (disable_optimizer)
    for (auto& name : cypher::optimizer_pass_names()) disabled_set.insert(std::move(name));
  if (disabled_names) {
    for (const auto& name : *disabled_names) {
      if (cypher::check_pass_name(name)) {
        std::string msg = "Unknown optimizer pass: " + quoted_name(name) +
                          ". See `ombrix.cypher_pass_names()` for valid names.";
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        return nullptr;
      }
      disabled_set.insert(name);
    }
  }

  // 8. Optimise.
  cypher::optimize_query(query, *graph, qparams, use_disabled ? disabled_set : cypher::no_disabled_passes());

  // 9. Lazy RETURN.
  mark_lazy_return(query);

  // 10. EXPLAIN: the plan, nothing executed; to_df and FORMAT CSV are ignored.
  if (query.explain) {
    cypher::ExplainResult plan = cypher::explain_plan(query, *graph, qparams, streaming, has_write_clause(query));
    cypher::CypherResult r;
    r.columns = std::move(plan.columns);
    r.rows = std::move(plan.rows);
    return result_view_from_materialised(std::move(r));
  }

  // 11. Writes: refused on a read-only graph, else run in place on the
  // object's own graph under the exclusive claim.
  if (has_write_clause(query)) {
    if (graph->read_only) return raise_graph_error(cypher::cypher_error(std::string(kReadOnlyCypherMessage)));
    // The snapshot handle must go first, or it alone would force a copy.
    graph.reset();
    ExclusiveClaim claim(o->claim);
    if (!claim.ok()) return nullptr;
    KgState& s = *o->state;
    DirGraph& g = s.graph_for_write();
    auto outcome = cypher::execute_mutation_query(g, query, qparams, deadline);
    if (!outcome) return raise_write_error(std::move(outcome).error());
    cypher::CypherResult result = std::move(*outcome);
    if (result.stats) {
      const MutationStats& st = *result.stats;
      // A vacuum renumbers the nodes, so the selection's indices are void.
      if ((st.nodes_deleted != 0 || st.relationships_deleted != 0) && g.check_auto_vacuum())
        s.selection = std::make_shared<Selection>();
      s.last_mutation_stats = st;
    }
    cypher::node_refs_to_ids(g, result.rows);
    return materialised_output(std::move(result), query.output_csv, to_df);
  }

  // 12. The read, on the snapshot, without the interpreter lock. Nothing in
  // this block may touch a Python object.
  auto start = std::chrono::steady_clock::now();
  std::optional<cypher::ExecResult<cypher::CypherResult>> outcome;
  Py_BEGIN_ALLOW_THREADS
  {
    cypher::CypherExecutor ex(*graph, qparams, deadline);
    if (max_rows) ex.max_rows = static_cast<size_t>(*max_rows);
    ex.streaming = streaming;
    ex.columnar_result = true;
    try {
      outcome.emplace(ex.execute(query));
      if (outcome->has_value()) {
        cypher::CypherResult& r = **outcome;
        cypher::node_refs_to_ids(*graph, r.by_column ? *r.by_column : r.rows);
      }
    } catch (const std::bad_alloc&) {
      outcome.reset();
    }
  }
  Py_END_ALLOW_THREADS
  if (!outcome) {
    if (memory_guard.tripped()) PyErr_SetString(PyExc_MemoryError, memory_guard.message().c_str());
    else PyErr_SetString(PyExc_MemoryError, kOutOfMemoryMessage);
    return nullptr;
  }
  if (!outcome->has_value()) return raise_graph_error(cypher::cypher_error(std::move(*outcome).error()));
  cypher::CypherResult result = std::move(**outcome);
  auto elapsed = std::chrono::steady_clock::now() - start;
  cypher::Diagnostics diag;
  diag.elapsed_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  diag.timed_out = false;
  if (timeout_ms != 0) diag.timeout_ms = timeout_ms;
  result.diagnostics = diag;
  result.stats.reset();

  // 13. Output.
  auto flat_rows = [&]() {
    if (!result.lazy) return result.take_rows();
    auto rows = materialise_lazy_rows(*graph, *result.lazy);
    cypher::node_refs_to_ids(*graph, rows);
    return rows;
  };
  if (query.output_csv) {
    auto rows = flat_rows();
    std::string csv = cypher_result_to_csv(result.columns, rows);
    return PyUnicode_FromStringAndSize(csv.data(), static_cast<Py_ssize_t>(csv.size()));
  }
  if (to_df) {
    auto rows = flat_rows();
    return cypher_result_to_dataframe(result.columns, rows);
  }
  return result_view_from_cypher(std::move(result), std::move(graph));
}

// ---- sample ------------------------------------------------------------------

constexpr const char* kSampleFirstArg = "sample() first argument must be a node type (str) or count (int)";

PyObject* kg_sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type_or_n"}, {"n"}};
  PyObject* slot[2];
  if (!parse_args("sample", params, args, nargs, kwnames, slot)) return nullptr;
  std::optional<uint64_t> n;
  if (!arg_opt_u64(slot[1], "n", n)) return nullptr;
  uint64_t count = n.value_or(5);
  std::optional<std::string> type_name;
  PyObject* first = slot[0];
  if (first && first != Py_None) {
    if (PyUnicode_Check(first)) {
      std::string name;
      if (!arg_str(first, "node_type_or_n", name)) return nullptr;
      type_name = std::move(name);
    } else {
      // Only a non-negative int is a count; floats, negatives and anything
      // else are refused with one message.
      unsigned long long v = 0;
      bool ok = PyLong_Check(first);
      if (ok) {
        v = PyLong_AsUnsignedLongLong(first);
        if (PyErr_Occurred()) {
          PyErr_Clear();
          ok = false;
        }
      }
      if (!ok) return raise_graph_error(GraphError::invalid(kSampleFirstArg));
      count = v;
    }
  }
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    std::vector<uint32_t> nodes;
    if (type_name) {
      auto list = s.inner->type_indices.get(*type_name);
      if (!list) return raise_graph_error(GraphError::invalid("Node type '" + *type_name + "' not found"));
      size_t take = static_cast<size_t>(std::min<uint64_t>(count, list->size()));
      nodes.assign(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(take));
    } else if (!s.selection->levels().empty()) {
      // A selection without levels is the state of a fresh object here, so
      // it samples nothing instead of failing.
      nodes = flatten_group_nodes(s.selection->levels().back().groups);
      if (nodes.size() > count) nodes.resize(static_cast<size_t>(count));
    }
    return result_view_from_nodes(*s.inner, nodes);
  });
}

const PyMethodDef g_methods[] = {
    fast_method(
        "cypher", guard_memory<kg_cypher>,
        OB_DOC("cypher($self, query, *, to_df=False, params=None, timeout_ms=None, max_rows=None, "
               "streaming=True, disable_optimizer=False, disabled_passes=None, query_memory_limit=None)",
               "Run a Cypher query against the graph.\n\n"
               "Supported clauses: MATCH, OPTIONAL MATCH, WHERE, RETURN [DISTINCT], WITH, ORDER BY,\n"
               "SKIP, LIMIT, UNWIND, UNION [ALL], CALL, and the write clauses CREATE, SET, DELETE,\n"
               "REMOVE and MERGE. Operators: comparisons, AND/OR/XOR/NOT, IN, STARTS WITH,\n"
               "ENDS WITH, CONTAINS, =~, IS [NOT] NULL, arithmetic and string concatenation.\n"
               "Prefix EXPLAIN for the plan or PROFILE for per-clause statistics; end the query\n"
               "with FORMAT CSV to get CSV text.\n\n"
               "Limits: timeout_ms is the deadline of this call (0 disables it; None uses\n"
               "set_default_timeout(), else 180000 ms). max_rows caps intermediate rows (None uses\n"
               "set_default_max_rows(), else no limit). query_memory_limit is the memory budget of\n"
               "this call's work in bytes (None uses set_query_memory_limit(), else what the machine\n"
               "can spare); past it the call raises MemoryError. disabled_passes names optimiser passes to\n"
               "skip (see ombrix.cypher_pass_names()); disable_optimizer skips them all but\n"
               "mark_fast_var_length_paths, which picks the walk a hop range's reads call for.\n\n"
               "Returns a result with 'columns' and 'rows' (r[\"columns\"], r[\"rows\"]), a pandas\n"
               "DataFrame with to_df=True, or a str for FORMAT CSV.\n\n"
               "Example:\n"
               "    r = g.cypher(\"MATCH (p:Person) WHERE p.age > $min RETURN p.name\", params={\"min\": 30})\n"
               "    for row in r:\n"
               "        print(row[\"p.name\"])")),
    fast_method("sample", kg_sample,
                OB_DOC("sample($self, node_type_or_n=None, n=None)",
                       "The first nodes of a type or of the current selection, in stored order.\n\n"
                       "    sample(\"Person\")      5 nodes of the type\n"
                       "    sample(\"Person\", 10)  10 nodes of the type\n"
                       "    sample(3)             3 nodes of the current selection\n"
                       "    sample()              5 nodes of the current selection")),
    fast_method("begin", kg_begin, kBeginDoc),
    fast_method("begin_read", kg_begin_read, kBeginReadDoc),
};

}  // namespace

const std::string_view kReadOnlyCypherMessage =
    "Graph is in read-only mode — CREATE, SET, DELETE, REMOVE, and MERGE are disabled. "
    "Use ob.read_only(False) to re-enable mutations.";

Deadline deadline_after(std::chrono::steady_clock::time_point start, uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  if (room.count() < 0 || timeout_ms > static_cast<uint64_t>(room.count())) return std::nullopt;
  return start + std::chrono::milliseconds(static_cast<int64_t>(timeout_ms));
}

bool has_write_clause(const Query& query) {
  return std::any_of(query.clauses.begin(), query.clauses.end(), is_write_clause);
}

// The params dict as values, in dict order (cypher_param_to_value: a value
// that cannot be represented raises TypeError naming its parameter).
// Conversions may run Python code; a dict that changes meanwhile fails the
// call.
bool convert_cypher_params(PyObject* params, cypher::QueryParams& out) {
  if (!params || params == Py_None) return true;
  if (!PyDict_Check(params)) {
    raise_arg_type_error("params", not_instance_reason(params, "dict"));
    return false;
  }
  Py_ssize_t size = PyDict_Size(params);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(params, &pos, &key, &value)) {
    Ref k = Ref::borrow(key), v = Ref::borrow(value);
    std::string name;
    if (!arg_str(k.get(), "params", name)) return false;
    Value converted;
    if (!cypher_param_to_value(v.get(), name, converted)) return false;
    if (PyDict_Size(params) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
    int present = PyDict_Contains(params, k.get());
    if (present < 0) return false;
    if (!present) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return false;
    }
    out.insert_or_assign(std::move(name), std::move(converted));
  }
  return true;
}


PyObject* raise_write_error(std::string message) {
  return raise_graph_error(graph_error::CypherExecution{std::nullopt, std::move(message)});
}

// A node a query returns (`RETURN a`) stands for its id, as a node
// reference does.
static void node_values_to_ids(const DirGraph& g, std::vector<std::vector<Value>>& rows) {
  for (auto& row : rows) {
    for (Value& v : row) {
      if (!v.is(ValueTag::Node)) continue;
      const uint32_t n = v.as_node().id;
      const NodeData* node = g.node_weight(n);
      v = node ? cypher::node_id_value(g, n, *node) : Value::null();
    }
  }
}

std::optional<DataFrame> connection_query_frame(std::shared_ptr<const DirGraph> graph, const std::string& text) {
  auto parsed = cypher::parse_cypher_cached(text);
  if (!parsed) {
    raise_graph_error(GraphError::invalid("Cypher syntax error in query: " + parsed.error().message()));
    return std::nullopt;
  }
  cypher::Query query = std::move(*parsed);
  if (has_write_clause(query)) {
    PyErr_SetString(PyExc_ValueError,
                    "The 'query' parameter must be a read-only query (MATCH...RETURN). "
                    "CREATE/SET/DELETE/MERGE are not allowed here.");
    return std::nullopt;
  }
  const cypher::QueryParams no_params;
  cypher::optimize_query_default(query, *graph, no_params);
  cypher::CypherExecutor ex(*graph, no_params, std::nullopt);
  auto outcome = ex.execute(query);
  if (!outcome) {
    raise_graph_error(graph_error::CypherExecution{
        std::nullopt, "Cypher execution error in add_connections query: " + outcome.error()});
    return std::nullopt;
  }
  cypher::CypherResult result = std::move(*outcome);
  if (result.lazy) {
    result.rows = materialise_lazy_rows(*graph, *result.lazy);
    result.lazy.reset();
  }
  cypher::node_refs_to_ids(*graph, result.rows);
  node_values_to_ids(*graph, result.rows);
  auto built = DataFrame::from_rows(std::move(result.columns), result.take_rows());
  if (!built) {
    raise_graph_error(GraphError::invalid("Failed to convert query results to DataFrame: " + built.error()));
    return std::nullopt;
  }
  return std::move(*built);
}

PyObject* materialised_output(cypher::CypherResult result, bool csv, bool to_df) {
  if (csv) {
    std::string text = cypher_result_to_csv(result.columns, result.rows);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }
  if (to_df) {
    auto rows = result.take_rows();
    return cypher_result_to_dataframe(result.columns, rows);
  }
  return result_view_from_materialised(std::move(result));
}

std::span<const PyMethodDef> kg_cypher_methods() { return g_methods; }

}  // namespace ombrix::py
