#include "graph/languages/cypher/executor/write/mod.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/query_memory.h"
#include "graph/dir_graph.h"
#include "graph/disk_mode.h"
#include "graph/languages/cypher/executor/scope.h"
#include "graph/languages/cypher/executor/write/clauses.h"
#include "graph/languages/cypher/planner/explain.h"
#include "graph/storage/disk/graph.h"

namespace ombrix::cypher {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_micros(Clock::time_point start, Clock::time_point end) {
  if (end < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
}


bool writes_records(ClauseTag tag) { return tag == ClauseTag::Set || tag == ClauseTag::Remove || tag == ClauseTag::Merge; }

bool is_match(ClauseTag tag) { return tag == ClauseTag::Match || tag == ClauseTag::OptionalMatch; }

bool takes_implicit_row(ClauseTag tag) {
  return tag == ClauseTag::Unwind || tag == ClauseTag::With || tag == ClauseTag::Create || tag == ClauseTag::Merge;
}

// A RETURN, or an optimiser operator that stands for one: only these give a
// write query its columns and rows.
bool is_return(ClauseTag tag) {
  switch (tag) {
    case ClauseTag::Return:
    case ClauseTag::FusedVectorScoreTopK:
    case ClauseTag::FusedMatchReturnAggregate:
    case ClauseTag::FusedOrderByTopK:
    case ClauseTag::FusedCountAll:
    case ClauseTag::FusedCountByType:
    case ClauseTag::FusedCountEdgesByType:
    case ClauseTag::FusedCountTypedNode:
    case ClauseTag::FusedCountTypedEdge:
    case ClauseTag::FusedCountAnchoredEdges:
    case ClauseTag::FusedNodeScanAggregate:
    case ClauseTag::FusedNodeScanTopK: return true;
    default: return false;
  }
}

// One clause of the query: the write clauses here, every other through a
// read executor built for this clause alone.
ExecResult<ResultSet> run_clause(write::WriteContext& cx, const Clause& clause, const Predicate* optional_where,
                                 ResultSet rs, Deadline deadline) {
  switch (clause.tag()) {
    case ClauseTag::Create: return write::execute_create(cx, clause.as<clause::Create>()->patterns, std::move(rs));
    case ClauseTag::Merge: return write::execute_merge(cx, *clause.as<clause::Merge>(), std::move(rs));
    case ClauseTag::Set: {
      auto ok = write::execute_set(cx, clause.as<clause::Set>()->items, rs.rows);
      if (!ok) return unexpected(std::move(ok.error()));
      return rs;
    }
    case ClauseTag::Remove: {
      auto ok = write::execute_remove(cx, clause.as<clause::Remove>()->items, rs.rows);
      if (!ok) return unexpected(std::move(ok.error()));
      return rs;
    }
    case ClauseTag::Delete: {
      auto ok = write::execute_delete(cx, *clause.as<clause::Delete>(), rs.rows);
      if (!ok) return unexpected(std::move(ok.error()));
      return rs;
    }
    default: break;
  }
  CypherExecutor ex(cx.graph, cx.params, deadline);
  if (optional_where) {
    return ex.execute_optional_match(clause.as<clause::OptionalMatch>()->body, std::move(rs), optional_where);
  }
  return ex.execute_clause(clause, std::move(rs));
}

}  // namespace

ExecResult<CypherResult> execute_mutation_query(DirGraph& graph, const Query& query, const PatternParams& params,
                                                Deadline deadline) {
  graph.graph.reset_arenas();
  MutationStats stats;
  write::WriteContext cx{graph, params, stats};
  const std::vector<Clause>& clauses = query.clauses;
  ResultSet rs;
  std::vector<ClauseProfile> profile;
  bool has_return = false;

  for (size_t i = 0; i < clauses.size(); ++i) {
    const Clause& clause = clauses[i];
    const ClauseTag tag = clause.tag();
    has_return = has_return || is_return(tag);
    if (const WithClause* closed = scope_closed_before(clauses, i)) end_scope(*closed, rs.rows);
    if (deadline && Clock::now() > *deadline) return unexpected(std::string(ombrix::kQueryTimedOut));
    // Every clause runs once per input row. Only the first clause has the
    // one implicit row: a write after clauses that found nothing writes nothing.
    if (i == 0 && rs.rows.empty() && takes_implicit_row(tag)) rs.rows.emplace_back();

    const Clock::time_point start = Clock::now();
    const uint64_t rows_in = rs.rows.size();
    if (i > 0 && rs.rows.empty() && is_match(tag)) {
      if (query.profile) profile.push_back(ClauseProfile{display_name(clause), 0, 0, elapsed_micros(start, Clock::now())});
      // The WHERE of a skipped OPTIONAL MATCH goes with it.
      if (tag == ClauseTag::OptionalMatch && i + 1 < clauses.size() && clauses[i + 1].tag() == ClauseTag::Where) ++i;
      continue;
    }

    // The WHERE after an OPTIONAL MATCH decides which matches extend a row,
    // never which rows survive, so it runs inside the OPTIONAL MATCH.
    const Predicate* optional_where = nullptr;
    if (tag == ClauseTag::OptionalMatch && i + 1 < clauses.size()) {
      if (const auto* w = clauses[i + 1].as<clause::Where>()) optional_where = &w->predicate;
    }

    const query_memory::Stage stage(memory_stage(clause));
    auto out = run_clause(cx, clause, optional_where, std::move(rs), deadline);
    if (!out) {
      // A failed query keeps what it changed, so reads and the next save
      // must see those changes too.
      flush_disk_writes(graph);
      return unexpected(std::move(out.error()));
    }
    rs = std::move(*out);
    if (writes_records(tag)) flush_disk_writes(graph);
    if (query.profile) {
      std::string name = display_name(clause);
      if (optional_where) name += " + Where (fused)";
      profile.push_back(ClauseProfile{std::move(name), rows_in, rs.rows.size(), elapsed_micros(start, Clock::now())});
    }
    if (optional_where) ++i;
  }
  flush_disk_writes(graph);

  // Without a RETURN the query answers with its statistics only, also when
  // a WITH before its last write clauses named columns.
  CypherResult result;
  if (has_return) {
    CypherExecutor ex(graph, params, deadline);
    auto finished = ex.finish_result(std::move(rs));
    if (!finished) return unexpected(std::move(finished.error()));
    result = std::move(*finished);
  }
  result.stats = stats;
  result.diagnostics.reset();
  if (query.profile) {
    result.profile = std::move(profile);
  } else {
    result.profile.reset();
  }
  return result;
}

}  // namespace ombrix::cypher
