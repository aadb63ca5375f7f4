// The six counting operators: whole counting queries answered from the
// graph's node count, its type lists, its cached per-type connection counts
// or the edge list of one anchor node, without visiting anything else.
#include "graph/languages/cypher/executor/fused_counts.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "graph/dir_graph.h"
#include "graph/interned_key.h"
#include "graph/languages/cypher/executor/helpers.h"

namespace ombrix::cypher {
namespace {

Value count_value(uint64_t n) {
  return Value::int64(static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max())));
}

// The plain MATCH fails once its rows exceed max_rows; a count stands for
// exactly those rows, so it fails alike, with the same message.
bool over_max_rows(const CypherExecutor& ex, uint64_t matches) { return ex.max_rows && matches > *ex.max_rows; }

Unexpected<std::string> max_rows_error(const CypherExecutor& ex, uint64_t matches) {
  return unexpected(max_rows_message(static_cast<size_t>(matches), *ex.max_rows));
}

ExecResult<ResultSet> one_count(const CypherExecutor& ex, const std::string& column, uint64_t n) {
  if (over_max_rows(ex, n)) return max_rows_error(ex, n);
  ResultSet out;
  out.columns = {column};
  BindingRow row;
  row.values.insert(column, count_value(n));
  out.rows.push_back(std::move(row));
  return out;
}

ResultSet two_columns(const std::string& first, const std::string& second) {
  ResultSet out;
  out.columns = {first, second};
  return out;
}

}  // namespace

ExecResult<ResultSet> fused_count_all(const CypherExecutor& ex, const clause::FusedCountAll& c) {
  return one_count(ex, c.column, ex.graph().graph.node_count());
}

ExecResult<ResultSet> fused_count_typed_node(const CypherExecutor& ex, const clause::FusedCountTypedNode& c) {
  auto list = ex.graph().type_indices.get(c.node_type);
  return one_count(ex, c.column, list ? list->size() : 0);
}

ExecResult<ResultSet> fused_count_typed_edge(const CypherExecutor& ex, const clause::FusedCountTypedEdge& c) {
  const EdgeTypeCounts counts = ex.graph().get_edge_type_counts();
  auto it = counts.find(c.connection_type);
  return one_count(ex, c.column, it == counts.end() ? 0 : it->second);
}

ExecResult<ResultSet> fused_count_anchored_edges(const CypherExecutor& ex, const clause::FusedCountAnchoredEdges& c) {
  std::optional<InternedKey> type;
  if (c.connection_type) type = intern_key(*c.connection_type);
  auto n = ex.graph().graph.count_edges_filtered(c.anchor, c.incoming ? Direction::Incoming : Direction::Outgoing,
                                                  type, std::nullopt, ex.deadline());
  if (!n) return unexpected(std::move(n.error()));
  return one_count(ex, c.column, *n);
}

// A type whose nodes (or connections) were all deleted can keep an empty
// entry; the plain query finds no match of it and so gives it no row.
ExecResult<ResultSet> fused_count_by_type(const CypherExecutor& ex, const clause::FusedCountByType& c) {
  ResultSet out = two_columns(c.type_column, c.count_column);
  uint64_t matches = 0;
  for (const auto& entry : ex.graph().type_indices.entries()) {
    if (entry.list.size() == 0) continue;
    matches += entry.list.size();
    BindingRow row;
    ValueList names;
    names.push_back(Value::string(std::string(entry.name)));
    row.values.insert(c.type_column, Value::list(std::move(names)));
    row.values.insert(c.count_column, count_value(entry.list.size()));
    out.rows.push_back(std::move(row));
  }
  if (over_max_rows(ex, matches)) return max_rows_error(ex, matches);
  return out;
}

ExecResult<ResultSet> fused_count_edges_by_type(const CypherExecutor& ex, const clause::FusedCountEdgesByType& c) {
  ResultSet out = two_columns(c.type_column, c.count_column);
  uint64_t matches = 0;
  for (const auto& [name, n] : ex.graph().get_edge_type_counts()) {
    if (n == 0) continue;
    matches += n;
    BindingRow row;
    row.values.insert(c.type_column, Value::string(name));
    row.values.insert(c.count_column, count_value(n));
    out.rows.push_back(std::move(row));
  }
  if (over_max_rows(ex, matches)) return max_rows_error(ex, matches);
  return out;
}

}  // namespace ombrix::cypher
