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

#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/stream/aggregate.h"
#include "graph/languages/cypher/executor/unavailable.h"
#include "graph/languages/cypher/planner/explain.h"

namespace ombrix::cypher {
namespace {

using Clock = std::chrono::steady_clock;

bool is_seedable(ClauseTag tag) {
  return tag == ClauseTag::Return || tag == ClauseTag::With || tag == ClauseTag::Unwind;
}

bool is_match(ClauseTag tag) { return tag == ClauseTag::Match || tag == ClauseTag::OptionalMatch; }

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
};

// The streaming path for an aggregating RETURN or WITH at `index`: its
// outcome when the clause has the simple form (the table moved out of `rs`),
// nothing (with `rs` untouched) when it does not apply.
std::optional<ExecResult<StreamedStep>> try_streaming_aggregate(const CypherExecutor& ex, const Query& query,
                                                                size_t index, ResultSet& rs) {
  const Clause& clause = query.clauses[index];
  const std::vector<ReturnItem>* items = nullptr;
  bool distinct = false;
  const Predicate* where = nullptr;
  if (const auto* r = clause.as<clause::Return>()) {
    if (r->body.having) return std::nullopt;
    items = &r->body.items;
    distinct = r->body.distinct;
  } else if (const auto* w = clause.as<clause::With>()) {
    items = &w->body.items;
    distinct = w->body.distinct;
    if (w->body.where_clause) where = &**w->body.where_clause;
  } else {
    return std::nullopt;
  }
  auto specs = streaming_specs(*items);
  if (!specs) return std::nullopt;
  std::vector<size_t> group_positions;
  std::vector<size_t> aggregate_positions;
  for (size_t p = 0; p < items->size(); ++p) {
    (contains_aggregate((*items)[p].expression) ? aggregate_positions : group_positions).push_back(p);
  }

  // ORDER BY + LIMIT of a literal count become a bounded top-k.
  const std::vector<OrderItem>* order = nullptr;
  size_t limit = 0;
  const auto& clauses = query.clauses;
  if (index + 2 < clauses.size()) {
    const auto* ob = clauses[index + 1].as<clause::OrderBy>();
    const auto* lim = clauses[index + 2].as<clause::Limit>();
    const auto* lit = lim ? lim->count.as<expr::Literal>() : nullptr;
    if (ob && lit && lit->value.is(ValueTag::Int64) && lit->value.as_int64() >= 0) {
      order = &ob->items;
      limit = static_cast<size_t>(lit->value.as_int64());
    }
  }

  RowStream input(std::move(rs.columns), std::move(rs.rows));
  rs = ResultSet{};
  auto grouped = stream_aggregate(ex, std::move(input), *items, distinct, group_positions, aggregate_positions, *specs);
  if (!grouped) return ExecResult<StreamedStep>(unexpected(std::move(grouped).error()));
  RowStream out = std::move(*grouped);
  if (where) {
    auto kept = ex.filter_rows(*where, collect_stream(std::move(out)));
    if (!kept) return ExecResult<StreamedStep>(unexpected(std::move(kept).error()));
    out = RowStream(std::move(kept->columns), std::move(kept->rows));
  }
  StreamedStep step;
  if (order) {
    auto top = stream_top_k(ex, std::move(out), *order, limit);
    if (!top) return ExecResult<StreamedStep>(unexpected(std::move(top).error()));
    out = std::move(*top);
    step.clauses_covered = 3;
  }
  step.rows = collect_stream(std::move(out));
  return ExecResult<StreamedStep>(std::move(step));
}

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

std::optional<std::string> CypherExecutor::check_deadline() const {
  if (deadline_ && Clock::now() > *deadline_) return std::string(kQueryTimedOut);
  return std::nullopt;
}

ExecResult<CypherResult> CypherExecutor::execute(const Query& query) const {
  graph().graph.reset_arenas();

  const std::vector<Clause>& clauses = query.clauses;
  ResultSet rs;
  std::vector<bool> consumed(clauses.size(), false);
  std::vector<ClauseProfile> profile;

  for (size_t i = 0; i < clauses.size(); ++i) {
    if (consumed[i]) continue;
    const Clause& clause = clauses[i];
    const ClauseTag tag = clause.tag();

    if (auto timed_out = check_deadline()) return unexpected(std::move(*timed_out));

    // RETURN 1 and UNWIND [1, 2] AS x need one row to evaluate against.
    if (i == 0 && rs.rows.empty() && is_seedable(tag)) rs.rows.emplace_back();

    // A later MATCH on an empty table cannot find anything to join with.
    if (i > 0 && rs.rows.empty() && is_match(tag)) {
      if (query.profile) profile.push_back(ClauseProfile{display_name(clause), 0, 0, 0});
      continue;
    }

    // A leading single-pattern MATCH filters with the WHERE that follows it.
    const Predicate* absorbed = nullptr;
    const clause::Match* match = clause.as<clause::Match>();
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
    auto run_plain = [&](ResultSet input) -> ExecResult<ResultSet> {
      if (optional) {
        if (auto refused = unavailable_match_feature(optional->body)) return unexpected(std::move(*refused));
        return execute_optional_match(optional->body, std::move(input), optional_where);
      }
      if (match) {
        if (auto refused = unavailable_match_feature(match->body)) return unexpected(std::move(*refused));
        return execute_match(match->body, std::move(input), absorbed);
      }
      return execute_clause(clause, std::move(input));
    };

    if (query.profile) {
      const Clock::time_point start = Clock::now();
      auto out = run_plain(std::move(rs));
      const Clock::time_point end = Clock::now();
      if (!out) return unexpected(std::move(out.error()));
      rs = std::move(*out);
      std::string name = display_name(clause);
      if (absorbed || optional_where) name += " + Where (fused)";
      profile.push_back(ClauseProfile{std::move(name), rows_in, rs.rows.size(), elapsed_micros(start, end)});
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

  auto result = finish_result(std::move(rs));
  if (!result) return result;
  if (query.profile) {
    result->profile = std::move(profile);
  } else {
    result->profile.reset();
  }
  return result;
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
