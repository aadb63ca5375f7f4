// The read-query driver: runs the clauses of a query in order over one table
// of binding rows, under the deadline, and turns the last table into the
// query's result.
#include "graph/languages/cypher/executor/mod.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/query_memory.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/call_clause/registry.h"
#include "graph/languages/cypher/executor/columnar/pipeline.h"
#include "graph/languages/cypher/executor/scope.h"
#include "graph/languages/cypher/executor/fused_aggregates.h"
#include "graph/languages/cypher/executor/fused_counts.h"
#include "graph/languages/cypher/executor/fused_top_k.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/stream/aggregate.h"
#include "graph/languages/cypher/executor/stream/count_cycles.h"
#include "graph/languages/cypher/executor/stream/count_paths.h"
#include "graph/languages/cypher/executor/stream/distinct_reach.h"
#include "graph/languages/cypher/executor/stream/group_nodes.h"
#include "graph/languages/cypher/planner/explain.h"

namespace ombrix::cypher {
namespace {

using Clock = std::chrono::steady_clock;

bool is_seedable(ClauseTag tag) {
  return tag == ClauseTag::Return || tag == ClauseTag::With || tag == ClauseTag::Unwind;
}

// Input rows up to which a MATCH after earlier clauses is counted row by
// row on the fused path; each row pays for its own per-node tables.
constexpr size_t kFusedInputRows = 256;

bool is_match(ClauseTag tag) { return tag == ClauseTag::Match || tag == ClauseTag::OptionalMatch; }

bool is_empty_row(const BindingRow& row) {
  return row.nodes.empty() && row.edges.empty() && row.paths.empty() && row.values.empty();
}

uint64_t elapsed_micros(Clock::time_point start, Clock::time_point end) {
  if (end < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
}

// What the streaming-aggregation path did with a RETURN or WITH: the table
// it produced and how many clauses (the clause itself, or it with the
// ORDER BY and LIMIT after it) that table covers.
struct StreamedStep {
  ResultSet rows;
  size_t clauses_covered = 1;
  const char* fused_name = "FusedMatchCount";  // the step's name in a profile, when fused with a MATCH
};

// An aggregating RETURN or WITH of the simple form, with the ORDER BY and
// literal LIMIT after it when there are both.
struct AggregateShape {
  const std::vector<ReturnItem>* items = nullptr;
  bool distinct = false;
  const Predicate* where = nullptr;  // the WHERE of a WITH
  std::vector<AggregateSpec> specs;
  std::vector<size_t> group_positions;
  std::vector<size_t> aggregate_positions;
  std::optional<std::vector<OrderItem>> order;
  size_t limit = 0;
  // The ORDER BY and LIMIT (or their top-k) come after a RETURN that only passes the
  // clause's columns on: they bound which groups can matter (the cut), and
  // run in their own turn.
  bool order_after_return = false;
};

// A RETURN that passes on columns of the clause before it unchanged: not
// DISTINCT, no HAVING, every item a bare variable under its own name.
bool passes_columns_on(const ReturnClause& r, const std::vector<ReturnItem>& before) {
  if (r.distinct || r.having || r.items.empty()) return false;
  for (const ReturnItem& item : r.items) {
    const auto* v = item.expression.as<expr::Variable>();
    if (!v || (item.alias && *item.alias != v->name)) return false;
    if (std::none_of(before.begin(), before.end(), [&](const ReturnItem& b) { return item_name(b) == v->name; }))
      return false;
  }
  return true;
}

std::optional<AggregateShape> aggregate_shape(const Query& query, size_t index) {
  const Clause& clause = query.clauses[index];
  AggregateShape shape;
  if (const auto* r = clause.as<clause::Return>()) {
    if (r->body.having) return std::nullopt;
    shape.items = &r->body.items;
    shape.distinct = r->body.distinct;
  } else if (const auto* w = clause.as<clause::With>()) {
    shape.items = &w->body.items;
    shape.distinct = w->body.distinct;
    if (w->body.where_clause) shape.where = &**w->body.where_clause;
  } else {
    return std::nullopt;
  }
  auto specs = streaming_specs(*shape.items);
  if (!specs) return std::nullopt;
  shape.specs = std::move(*specs);
  for (size_t p = 0; p < shape.items->size(); ++p) {
    (contains_aggregate((*shape.items)[p].expression) ? shape.aggregate_positions : shape.group_positions)
        .push_back(p);
  }

  // ORDER BY + LIMIT of a literal count become a bounded top-k.
  const auto& clauses = query.clauses;
  size_t at = index;
  if (clause.as<clause::With>() && index + 1 < clauses.size()) {
    if (const auto* r = clauses[index + 1].as<clause::Return>(); r && passes_columns_on(r->body, *shape.items)) {
      at = index + 1;
      shape.order_after_return = true;
    }
    if (const auto* top = clauses[index + 1].as<clause::FusedOrderByTopK>();
        top && passes_columns_on(top->projection, *shape.items)) {
      // Its keys read the projected columns, the clause's own.
      shape.order = top->order;
      shape.limit = top->k;
      shape.order_after_return = true;
      return shape;
    }
  }
  if (at + 2 < clauses.size()) {
    const auto* ob = clauses[at + 1].as<clause::OrderBy>();
    const auto* lim = clauses[at + 2].as<clause::Limit>();
    const auto* lit = lim ? lim->count.as<expr::Literal>() : nullptr;
    if (ob && lit && lit->value.is(ValueTag::Int64) && lit->value.as_int64() >= 0) {
      shape.order = ob->items;
      shape.limit = static_cast<size_t>(lit->value.as_int64());
    }
  }
  if (!shape.order) shape.order_after_return = false;
  return shape;
}

// The cut of the groups that the shape's top-k allows: its first key names
// a count item and each later key names an item or reads a property of a
// bare-variable item, so leaving a group out changes no answer or error.
std::optional<CountCut> count_cut(const AggregateShape& shape) {
  if (!shape.order || shape.order->empty() || shape.where || shape.distinct) return std::nullopt;
  const std::vector<ReturnItem>& items = *shape.items;
  auto named = [&](const std::string& name) -> const ReturnItem* {
    for (const ReturnItem& item : items)
      if (item_name(item) == name) return &item;
    return nullptr;
  };
  const std::vector<OrderItem>& order = *shape.order;
  const auto* first = order[0].expression.as<expr::Variable>();
  const ReturnItem* ranked = first ? named(first->name) : nullptr;
  if (!ranked || !contains_aggregate(ranked->expression)) return std::nullopt;
  for (size_t o = 1; o < order.size(); ++o) {
    const Expression& e = order[o].expression;
    if (const auto* v = e.as<expr::Variable>()) {
      if (!named(v->name)) return std::nullopt;
      continue;
    }
    const auto* p = e.as<expr::PropertyAccess>();
    const ReturnItem* of = p ? named(p->variable) : nullptr;
    if (!of || !of->expression.as<expr::Variable>()) return std::nullopt;
  }
  return CountCut{static_cast<size_t>(ranked - items.data()), !order[0].ascending, shape.limit};
}

// The WITH's WHERE and the top-k over the groups of an aggregating clause.
ExecResult<StreamedStep> finish_groups(const CypherExecutor& ex, const AggregateShape& shape, RowStream out) {
  if (shape.where) {
    auto kept = ex.filter_rows(*shape.where, collect_stream(std::move(out)));
    if (!kept) return unexpected(std::move(kept).error());
    out = RowStream(std::move(kept->columns), std::move(kept->rows));
  }
  StreamedStep step;
  if (shape.order && !shape.order_after_return) {
    auto top = stream_top_k(ex, std::move(out), *shape.order, shape.limit);
    if (!top) return unexpected(std::move(top).error());
    out = std::move(*top);
    step.clauses_covered = 3;
  }
  step.rows = collect_stream(std::move(out));
  return step;
}

// The streaming path for an aggregating RETURN or WITH at `index`: its
// outcome when the clause has the simple form (the table moved out of `rs`),
// nothing (with `rs` untouched) when it does not apply.
std::optional<ExecResult<StreamedStep>> try_streaming_aggregate(const CypherExecutor& ex, const Query& query,
                                                                size_t index, ResultSet& rs) {
  auto shape = aggregate_shape(query, index);
  if (!shape) return std::nullopt;
  RowStream input(std::move(rs.columns), std::move(rs.rows));
  rs = ResultSet{};
  auto grouped = stream_aggregate(ex, std::move(input), *shape->items, shape->distinct, shape->group_positions,
                                  shape->aggregate_positions, shape->specs);
  if (!grouped) return ExecResult<StreamedStep>(unexpected(std::move(grouped).error()));
  return finish_groups(ex, *shape, std::move(*grouped));
}

// A MATCH (with its WHERE) whose matches only feed the counts and sums of
// the aggregating clause after it: the counts without the rows, over the
// `input` rows of earlier clauses when there are any. The step covers the
// MATCH, its WHERE, the aggregating clause and its top-k.
// With `many_rows` only the distinct reach is tried: it walks each distinct
// start once however many rows name it, where the counts work per row.
std::optional<ExecResult<StreamedStep>> try_fused_count(const CypherExecutor& ex, const Query& query,
                                                        size_t index, const std::vector<BindingRow>* input,
                                                        bool many_rows) {
  const auto* match = query.clauses[index].as<clause::Match>();
  if (!match) return std::nullopt;
  size_t next = index + 1;
  const Predicate* where = nullptr;
  if (next < query.clauses.size()) {
    if (const auto* w = query.clauses[next].as<clause::Where>()) {
      where = &w->predicate;
      ++next;
    }
  }
  if (next >= query.clauses.size()) return std::nullopt;
  auto shape = aggregate_shape(query, next);
  if (!shape) return std::nullopt;
  // A leading one-node MATCH is grouped straight from its nodes; longer
  // paths, and patterns joined to earlier rows, have their matches counted.
  const char* fused_name = "FusedMatchGroup";
  std::optional<ExecResult<CountedMatch>> counted;
  if (!input && !many_rows)
    counted = group_match_nodes(ex, match->body, where, *shape->items, shape->distinct, shape->group_positions,
                                shape->aggregate_positions, shape->specs);
  // One connection counted per node of one end: the storage's per-node
  // counts, as the fused RETURN of that shape reads them.
  if (!counted && !input && !many_rows && !where && !shape->distinct) {
    std::optional<ItemTopK> hint;
    if (auto cut = count_cut(*shape)) hint = ItemTopK{cut->item, cut->descending, cut->k};
    if (auto groups = storage_count_groups(ex, match->body, *shape->items, hint)) {
      fused_name = "FusedMatchCount";
      if (!*groups) {
        counted = ExecResult<CountedMatch>(unexpected(std::move(groups->error())));
      } else {
        CountedMatch c;
        c.groups = RowStream(std::move((*groups)->columns), std::move((*groups)->rows));
        counted = std::move(c);
      }
    }
  }
  if (!counted && !many_rows) {
    fused_name = "FusedMatchCount";
    counted = count_match_groups(ex, match->body, where, *shape->items, shape->distinct, shape->group_positions,
                                 shape->aggregate_positions, shape->specs, input, count_cut(*shape));
  }
  if (!counted) {
    fused_name = "FusedDistinctReach";
    counted = count_distinct_reach(ex, match->body, where, *shape->items, shape->distinct, shape->group_positions,
                                   shape->aggregate_positions, shape->specs, input);
  }
  if (!counted) return std::nullopt;
  if (!*counted) return ExecResult<StreamedStep>(unexpected(std::move(counted->error())));
  if (ex.max_rows && (*counted)->matches > *ex.max_rows)
    return ExecResult<StreamedStep>(unexpected(max_rows_message((*counted)->matches, *ex.max_rows)));
  auto step = finish_groups(ex, *shape, std::move((*counted)->groups));
  if (step) {
    step->clauses_covered += next - index;
    step->fused_name = fused_name;
  }
  return step;
}

// A MATCH and its aggregate that the planner fused for the storage's
// per-node connection counts, where those do not answer it, or into a
// one-node scan with a top-k after it: the clauses it
// replaced, counted by the fused count paths together with the ORDER BY
// and literal LIMIT after it (so only the top groups become rows). The
// step covers the fused clause and that ORDER BY and LIMIT.
std::optional<ExecResult<StreamedStep>> try_replaced_count(const CypherExecutor& ex, const Query& query,
                                                           size_t index) {
  const Clause& c = query.clauses[index];
  Query plain;
  if (const auto* f = c.as<clause::FusedMatchReturnAggregate>()) {
    if (f->distinct_count || f->projection.having || storage_counts_apply(ex, f->match_clause, f->projection.items))
      return std::nullopt;
    plain = replaced_clauses(*f);
  } else if (const auto* f = c.as<clause::FusedMatchWithAggregate>()) {
    if (f->next_match || f->distinct_count || storage_counts_apply(ex, f->match_clause, f->projection.items))
      return std::nullopt;
    plain.clauses.push_back(Clause(clause::Match{f->match_clause}));
    plain.clauses.push_back(Clause(clause::With{f->projection}));
  } else if (const auto* f = c.as<clause::FusedNodeScanAggregate>()) {
    // Alone, the node scan runs its clauses through the same path; here
    // only for the top-k after it, which then keeps k groups, not all.
    if (!(index + 2 < query.clauses.size() && query.clauses[index + 1].as<clause::OrderBy>() &&
          query.clauses[index + 2].as<clause::Limit>()))
      return std::nullopt;
    plain.clauses.push_back(Clause(clause::Match{f->match_clause}));
    if (f->where_clause) plain.clauses.push_back(Clause(clause::Where{**f->where_clause}));
    plain.clauses.push_back(Clause(clause::Return{f->projection}));
  } else {
    return std::nullopt;
  }
  const size_t own = plain.clauses.size();
  const bool scan = c.as<clause::FusedNodeScanAggregate>() != nullptr;
  if ((own == 2 || scan) && index + 2 < query.clauses.size() && query.clauses[index + 1].as<clause::OrderBy>() &&
      query.clauses[index + 2].as<clause::Limit>()) {
    plain.clauses.push_back(query.clauses[index + 1]);
    plain.clauses.push_back(query.clauses[index + 2]);
  }
  auto step = try_fused_count(ex, plain, 0, nullptr, false);
  if (!step || !*step) return step;
  // The replaced clauses are covered whole or the fused clause runs as it is.
  const size_t covered = (*step)->clauses_covered;
  if (covered < own) return std::nullopt;
  (*step)->clauses_covered = 1 + (covered - own);
  return step;
}

// A leading MATCH (with its WHERE) followed by the vector-score top-k: the
// nodes scored from their store without a row each. The step covers the
// MATCH, its WHERE and the top-k.
std::optional<ExecResult<StreamedStep>> try_vector_scan(const CypherExecutor& ex, const Query& query,
                                                        size_t index) {
  const auto* match = query.clauses[index].as<clause::Match>();
  size_t next = index + 1;
  const Predicate* where = nullptr;
  if (next < query.clauses.size())
    if (const auto* w = query.clauses[next].as<clause::Where>()) {
      where = &w->predicate;
      ++next;
    }
  if (!match || next >= query.clauses.size()) return std::nullopt;
  const auto* top = query.clauses[next].as<clause::FusedVectorScoreTopK>();
  if (!top) return std::nullopt;
  auto scanned = scan_vector_score_top_k(ex, match->body, where, *top);
  if (!scanned) return std::nullopt;
  if (!*scanned) return ExecResult<StreamedStep>(unexpected(std::move(scanned->error())));
  StreamedStep step;
  step.rows = std::move(**scanned);
  step.clauses_covered = next - index + 1;
  step.fused_name = "VectorScoreScan";
  return step;
}

}  // namespace

// The one-node scan folds through the same engines as the plain MATCH and
// RETURN it replaced (so its groups, sums and errors are theirs).
ExecResult<ResultSet> execute_node_scan_aggregate(const CypherExecutor& ex, const clause::FusedNodeScanAggregate& c,
                                                  ResultSet rs) {
  Query scan;
  scan.clauses.push_back(Clause(clause::Match{c.match_clause}));
  if (c.where_clause) scan.clauses.push_back(Clause(clause::Where{**c.where_clause}));
  scan.clauses.push_back(Clause(clause::Return{c.projection}));
  return ex.run_clauses(scan, std::move(rs), true);
}

namespace {

// One result row from the value bindings named by `columns`. Values are
// moved out unless a name occurs twice among the columns, where the second
// occurrence would otherwise read a moved-from value.
std::vector<Value> row_values(BindingRow& row, const std::vector<std::string>& columns, bool copy) {
  std::vector<Value> out;
  out.reserve(columns.size());
  for (const std::string& name : columns) {
    Value* v = row.values.get_mut(name);
    if (!v) {
      out.push_back(Value::null());
    } else if (copy) {
      out.push_back(*v);
    } else {
      out.push_back(std::move(*v));
    }
  }
  return out;
}

bool has_repeated_name(const std::vector<std::string>& columns) {
  for (size_t i = 0; i < columns.size(); ++i) {
    for (size_t j = i + 1; j < columns.size(); ++j) {
      if (columns[i] == columns[j]) return true;
    }
  }
  return false;
}

// The columns of a table that no RETURN or WITH named: the first row's node,
// relationship and value variables (paths are not listed), sorted by bytes.
// A name bound in more than one map is listed once.
std::vector<std::string> unprojected_columns(const BindingRow& first) {
  std::vector<std::string> names;
  names.reserve(first.nodes.size() + first.edges.size() + first.values.size());
  for (const auto& e : first.nodes) names.push_back(e.first);
  for (const auto& e : first.edges) names.push_back(e.first);
  for (const auto& e : first.values) names.push_back(e.first);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A column of an unprojected row: its value binding, else the id of the
// node bound to the name (Null for a node that is gone), else Null. A
// relationship variable therefore reads as Null.
Value unprojected_value(const DirGraph& graph, const BindingRow& row, const std::string& name) {
  if (const Value* v = row.values.get(name)) return *v;
  if (const uint32_t* n = row.nodes.get(name)) {
    const NodeData* node = graph.graph.node_weight(*n);
    if (!node) return Value::null();
    return node_id_value(graph, *n, *node);
  }
  return Value::null();
}

}  // namespace

std::vector<std::vector<Value>> rows_of_columns(std::vector<std::vector<Value>> columns) {
  const size_t n = columns.empty() ? 0 : columns.front().size();
  std::vector<std::vector<Value>> rows(n);
  for (size_t i = 0; i < n; ++i) {
    rows[i].reserve(columns.size());
    for (std::vector<Value>& column : columns) rows[i].push_back(std::move(column[i]));
  }
  return rows;
}

std::vector<std::vector<Value>> CypherResult::take_rows() {
  if (!by_column) return std::move(rows);
  std::vector<std::vector<Value>> out = rows_of_columns(std::move(*by_column));
  by_column.reset();
  return out;
}

std::optional<std::string> CypherExecutor::check_deadline() const {
  if (deadline_ && Clock::now() > *deadline_) return std::string(kQueryTimedOut);
  return std::nullopt;
}

ExecResult<std::vector<ClauseProfile>> CypherExecutor::plan_steps(const Query& query) const {
  std::vector<ClauseProfile> steps;
  auto rs = run_clauses(query, ResultSet{}, true, &steps);
  if (!rs) return unexpected(std::move(rs.error()));
  return steps;
}

ExecResult<CypherResult> CypherExecutor::execute(const Query& query) const {
  graph().graph.reset_arenas();
  graph_fixed_ = true;
  if (streaming && !query.profile)
    if (auto direct = direct_procedure_result(*this, query)) return std::move(*direct);

  std::vector<ClauseProfile> profile;
  auto rs = run_clauses(query, ResultSet{}, true, query.profile ? &profile : nullptr);
  if (!rs) return unexpected(std::move(rs.error()));
  auto result = finish_result(std::move(*rs));
  if (!result) return result;
  if (query.profile) {
    result->profile = std::move(profile);
  } else {
    result->profile.reset();
  }
  return result;
}

namespace {

template <class Body>
const char* projection_stage(const Body& body) {
  bool aggregates = false;
  for (const ReturnItem& item : body.items) {
    const auto* call = item.expression.template as<expr::FunctionCall>();
    if (call && call->name == "collect") return "lists of collect()";
    aggregates = aggregates || contains_aggregate(item.expression);
  }
  if (aggregates) return "groups of the aggregate";
  return body.distinct ? "rows of the DISTINCT" : "rows of the projection";
}

// The one row a plain clause stands for while steps are only decided: the
// names the clause binds are bound (a node name to node 0, any other name
// to Null), so that the steps after it see which names the rows of earlier
// clauses bind, as they would on real rows.
void bind_placeholders(const Clause& clause, ResultSet& rs) {
  if (rs.rows.empty()) rs.rows.emplace_back();
  rs.rows.resize(1);
  BindingRow& row = rs.rows[0];
  auto bind_value = [&](const std::string& name) {
    if (!row.nodes.get(name) && !row.values.get(name)) row.values.insert(name, Value::null());
  };
  const MatchClause* m = nullptr;
  if (const auto* x = clause.as<clause::Match>()) m = &x->body;
  if (const auto* x = clause.as<clause::OptionalMatch>()) m = &x->body;
  if (m) {
    for (const Pattern& p : m->patterns)
      for (const PatternElement& el : p.elements) {
        if (const auto* n = std::get_if<NodePattern>(&el); n && n->variable) {
          if (!row.nodes.get(*n->variable)) row.nodes.insert(*n->variable, 0);
        } else if (const auto* e = std::get_if<EdgePattern>(&el); e && e->variable) {
          bind_value(*e->variable);
        }
      }
    for (const PathAssignment& pa : m->path_assignments) bind_value(pa.variable);
  } else if (const auto* u = clause.as<clause::Unwind>()) {
    bind_value(u->alias);
  } else if (const auto* w = clause.as<clause::With>()) {
    // A WITH ends the scope of what it does not pass on.
    BindingRow next;
    for (const ProjectionItem& it : w->body.items) {
      const std::string name = item_name(it);
      const auto* v = it.expression.as<expr::Variable>();
      if (const uint32_t* n = v ? row.nodes.get(v->name) : nullptr) {
        next.nodes.insert(name, *n);
      } else {
        next.values.insert(name, Value::null());
      }
    }
    row = std::move(next);
  } else if (const auto* call = clause.as<clause::Call>()) {
    for (const YieldColumn& y : call->yield_columns) bind_value(y.alias ? *y.alias : y.name);
  }
}

}  // namespace

const char* memory_stage(const Clause& clause) {
  if (const auto* r = clause.as<clause::Return>()) return projection_stage(r->body);
  if (const auto* w = clause.as<clause::With>()) return projection_stage(w->body);
  switch (clause.tag()) {
    case ClauseTag::Match:
    case ClauseTag::OptionalMatch:
    case ClauseTag::SpatialJoin:
    case ClauseTag::FusedOptionalMatchAggregate:
    case ClauseTag::FusedMatchReturnAggregate:
    case ClauseTag::FusedMatchWithAggregate:
      return "rows of the MATCH";
    case ClauseTag::OrderBy:
    case ClauseTag::FusedOrderByTopK:
      return "rows of the ORDER BY";
    case ClauseTag::Unwind: return "rows of the UNWIND";
    case ClauseTag::Union: return "rows of the UNION";
    case ClauseTag::Call: return "rows of the CALL";
    case ClauseTag::Create:
    case ClauseTag::Merge:
    case ClauseTag::Set:
    case ClauseTag::Delete:
    case ClauseTag::Remove:
      return "rows of the write";
    default: return "intermediate results of the query";
  }
}

ExecResult<ResultSet> CypherExecutor::run_clauses(const Query& query, ResultSet rs, bool leading,
                                                  std::vector<ClauseProfile>* profile_out) const {
  const std::vector<Clause>& clauses = query.clauses;
  std::vector<bool> consumed(clauses.size(), false);
  std::vector<ClauseProfile> scratch;
  std::vector<ClauseProfile>& profile = profile_out ? *profile_out : scratch;
  const bool profiling = profile_out != nullptr;

  for (size_t i = 0; i < clauses.size(); ++i) {
    if (consumed[i]) continue;
    const Clause& clause = clauses[i];
    const ClauseTag tag = clause.tag();
    const bool first = leading && i == 0;
    if (const WithClause* closed = scope_closed_before(clauses, i)) end_scope(*closed, rs.rows);

    if (auto timed_out = check_deadline()) return unexpected(std::move(*timed_out));
    const query_memory::Stage stage(memory_stage(clause));

    // RETURN 1 and UNWIND [1, 2] AS x need one row to evaluate against.
    if (first && rs.rows.empty() && is_seedable(tag)) rs.rows.emplace_back();

    // A leading UNWIND of numbers and the projections and aggregate after
    // it, over columns when the chain allows.
    if (streaming && first && tag == ClauseTag::Unwind && rs.rows.size() == 1 && is_empty_row(rs.rows[0])) {
      const Clock::time_point start = Clock::now();
      if (auto chain = run_columnar_chain(*this, query)) {
        if (!*chain) return unexpected(std::move(chain->error()));
        const size_t covered = (*chain)->clauses_covered;
        for (size_t k = 1; k < covered; ++k) consumed[k] = true;
        rs = std::move((*chain)->rows);
        if (profiling) {
          std::string name = "Columnar (" + display_name(clause);
          for (size_t k = 1; k < covered; ++k) name += " + " + display_name(clauses[k]);
          name += ")";
          profile.push_back(
              ClauseProfile{std::move(name), 1, rs.rows.size(), elapsed_micros(start, Clock::now()), i, covered});
        }
        continue;
      }
    }

    // A later MATCH on an empty table cannot find anything to join with.
    if (!first && rs.rows.empty() && is_match(tag)) {
      if (profiling) profile.push_back(ClauseProfile{display_name(clause), 0, 0, 0, i, 1});
      continue;
    }

    // A fused step's rows replace the table; the clauses it covers are done.
    // In a profile a step that runs for an optimiser's clause keeps that
    // clause's name first.
    auto take_fused = [&](StreamedStep step, Clock::time_point start, bool for_clause = false) {
      const size_t covered = step.clauses_covered;
      for (size_t k = 1; k < covered && i + k < clauses.size(); ++k) consumed[i + k] = true;
      rs = std::move(step.rows);
      if (!profiling) return;
      std::string name = for_clause ? display_name(clause) + " (" + step.fused_name
                                    : std::string(step.fused_name) + " (" + display_name(clause);
      size_t count = 1;
      for (size_t k = 1; k < covered && i + k < clauses.size(); ++k, ++count)
        name += " + " + display_name(clauses[i + k]);
      name += ")";
      profile.push_back(ClauseProfile{std::move(name), 0, rs.rows.size(), elapsed_micros(start, Clock::now()), i, count});
    };
    if (streaming && first && rs.rows.empty() &&
        (tag == ClauseTag::FusedMatchReturnAggregate || tag == ClauseTag::FusedMatchWithAggregate ||
         tag == ClauseTag::FusedNodeScanAggregate)) {
      const Clock::time_point start = Clock::now();
      if (auto fused = try_replaced_count(*this, query, i)) {
        if (!*fused) return unexpected(std::move(fused->error()));
        take_fused(std::move(**fused), start, true);
        continue;
      }
    }

    const clause::Match* match = clause.as<clause::Match>();
    // A closed path of three nodes read only by count(*): counted by
    // lookups on the pair that closes it, without its rows.
    if (streaming && match && first && rs.rows.empty()) {
      const Clock::time_point start = Clock::now();
      if (auto counted = count_closed_triples(*this, query, i)) {
        if (!*counted) return unexpected(std::move(counted->error()));
        StreamedStep step{std::move((*counted)->rows), (*counted)->clauses_covered, "FusedCycleCount"};
        take_fused(std::move(step), start);
        continue;
      }
    }
    // A MATCH that only feeds counts, or one node grouped by its
    // properties: aggregated without its rows; after earlier clauses once
    // per input row, for a few rows.
    if (streaming && match) {
      const Clock::time_point start = Clock::now();
      const bool many_rows = !first && rs.rows.size() > kFusedInputRows;
      if (auto fused = try_fused_count(*this, query, i, first ? nullptr : &rs.rows, many_rows)) {
        if (!*fused) return unexpected(std::move(fused->error()));
        take_fused(std::move(**fused), start);
        continue;
      }
    }
    if (match && first && rs.rows.empty()) {
      const Clock::time_point start = Clock::now();
      if (auto scanned = try_vector_scan(*this, query, i)) {
        if (!*scanned) return unexpected(std::move(scanned->error()));
        const size_t covered = (*scanned)->clauses_covered;
        for (size_t k = 1; k < covered; ++k) consumed[i + k] = true;
        rs = std::move((*scanned)->rows);
        if (profiling) {
          std::string name = std::string((*scanned)->fused_name) + " (" + display_name(clause);
          for (size_t k = 1; k < covered; ++k) name += " + " + display_name(clauses[i + k]);
          name += ")";
          profile.push_back(
              ClauseProfile{std::move(name), 0, rs.rows.size(), elapsed_micros(start, Clock::now()), i, covered});
        }
        continue;
      }
    }
    // A leading single-pattern MATCH filters with the WHERE that follows it.
    const Predicate* absorbed = nullptr;
    if (match && rs.rows.empty() && match->body.patterns.size() == 1 && i + 1 < clauses.size()) {
      if (const auto* where = clauses[i + 1].as<clause::Where>()) {
        absorbed = &where->predicate;
        consumed[i + 1] = true;
      }
    }

    // The WHERE after an OPTIONAL MATCH is part of it: it decides which
    // matches extend a row, never which input rows survive.
    const clause::OptionalMatch* optional = clause.as<clause::OptionalMatch>();
    const Predicate* optional_where = nullptr;
    if (optional && i + 1 < clauses.size()) {
      if (const auto* where = clauses[i + 1].as<clause::Where>()) {
        optional_where = &where->predicate;
        consumed[i + 1] = true;
      }
    }

    const uint64_t rows_in = rs.rows.size();
    const size_t plain_count = absorbed || optional_where ? 2 : 1;
    // Deciding only: the plain clause is named, not run. The table it
    // stands for holds a row, so the steps after it are decided as after a
    // clause that found something.
    if (planning) {
      std::string name = display_name(clause);
      if (absorbed || optional_where) name += " + Where (fused)";
      profile.push_back(ClauseProfile{std::move(name), 0, 0, 0, i, plain_count});
      bind_placeholders(clause, rs);
      continue;
    }
    auto run_plain = [&](ResultSet input) -> ExecResult<ResultSet> {
      if (optional) {
        return execute_optional_match(optional->body, std::move(input), optional_where);
      }
      if (match) {
        return execute_match(match->body, std::move(input), absorbed);
      }
      return execute_clause(clause, std::move(input));
    };

    if (profiling) {
      const Clock::time_point start = Clock::now();
      auto out = run_plain(std::move(rs));
      const Clock::time_point end = Clock::now();
      if (!out) return unexpected(std::move(out.error()));
      rs = std::move(*out);
      std::string name = display_name(clause);
      if (absorbed || optional_where) name += " + Where (fused)";
      profile.push_back(ClauseProfile{std::move(name), rows_in, rs.rows.size(), elapsed_micros(start, end), i, plain_count});
      continue;
    }

    if (streaming && (tag == ClauseTag::Return || tag == ClauseTag::With)) {
      if (auto streamed = try_streaming_aggregate(*this, query, i, rs)) {
        if (!*streamed) return unexpected(std::move(streamed->error()));
        for (size_t k = 1; k < (*streamed)->clauses_covered && i + k < clauses.size(); ++k) consumed[i + k] = true;
        rs = std::move((*streamed)->rows);
        continue;
      }
    }

    auto out = run_plain(std::move(rs));
    if (!out) return unexpected(std::move(out.error()));
    rs = std::move(*out);
  }

  return rs;
}

ExecResult<CypherResult> CypherExecutor::finish_result(ResultSet rs) const {
  CypherResult result;

  if (!rs.columns.empty() && rs.lazy) {
    result.columns = std::move(rs.columns);
    result.lazy = LazyBacking{std::move(rs.rows), std::move(*rs.lazy)};
    return result;
  }

  if (!rs.columns.empty()) {
    const bool copy = has_repeated_name(rs.columns);
    const size_t n = rs.rows.size();
    result.rows.resize(n);
    if (n < kParallelRowThreshold) {
      for (size_t i = 0; i < n; ++i) result.rows[i] = row_values(rs.rows[i], rs.columns, copy);
    } else {
      // Each row is written to its own slot, so the input order is kept.
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i < range.end(); ++i) result.rows[i] = row_values(rs.rows[i], rs.columns, copy);
      });
    }
    result.columns = std::move(rs.columns);
    return result;
  }

  if (rs.rows.empty()) return result;

  result.columns = unprojected_columns(rs.rows.front());
  result.rows.reserve(rs.rows.size());
  for (const BindingRow& row : rs.rows) {
    std::vector<Value> values;
    values.reserve(result.columns.size());
    for (const std::string& name : result.columns) values.push_back(unprojected_value(graph(), row, name));
    result.rows.push_back(std::move(values));
  }
  return result;
}

}  // namespace ombrix::cypher
