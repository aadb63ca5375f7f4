// The top-k operators: the k first rows of a one-key ORDER BY kept in a
// bounded heap (the streaming top-k, which orders, places Null and breaks
// ties exactly as ORDER BY with its stable sort does) instead of sorting
// every row.
#include "graph/languages/cypher/executor/fused_top_k.h"

#include <string>
#include <utility>
#include <vector>

#include "graph/languages/cypher/executor/stream/aggregate.h"

namespace ombrix::cypher {
namespace {

OrderItem order_item(Expression key, bool descending, std::optional<NullsOrder> nulls) {
  OrderItem item;
  item.expression = std::move(key);
  item.ascending = !descending;
  item.nulls = nulls;
  return item;
}

// Ints and floats compare with each other; every other kind only with
// itself. Null goes where the NULLS rule puts it and mixes with anything.
int key_family(const Value& v) {
  if (v.is(ValueTag::Int64) || v.is(ValueTag::Float64)) return 1;
  return 2 + static_cast<int>(v.tag());
}

// Whether the keys of the rows hold two kinds that do not compare: a heap
// then need not keep the rows a full sort would put first, so the rows
// take the plain ORDER BY instead. An evaluation error is left to the sort,
// which reports it.
bool keys_mix_kinds(const CypherExecutor& ex, const ResultSet& rs, const Expression& key) {
  int family = 0;
  for (const BindingRow& row : rs.rows) {
    ExecResult<Value> v = ex.evaluate_expression(key, row);
    if (!v) return true;
    if (v->is_null()) continue;
    const int f = key_family(*v);
    if (family && f != family) return true;
    family = f;
  }
  return false;
}

ExecResult<ResultSet> top_k_rows(const CypherExecutor& ex, ResultSet rs, OrderItem key, size_t k) {
  std::vector<OrderItem> order;
  order.push_back(std::move(key));
  const Expression folded = ex.fold_constant_expression(order[0].expression);
  if (keys_mix_kinds(ex, rs, folded)) {
    auto sorted = ex.execute_order_by(order, std::move(rs));
    if (!sorted) return sorted;
    if (sorted->rows.size() > k) sorted->rows.resize(k);
    return sorted;
  }
  auto top = stream_top_k(ex, RowStream(std::move(rs.columns), std::move(rs.rows)), order, k);
  if (!top) return unexpected(std::move(top).error());
  return collect_stream(std::move(*top));
}

}  // namespace

ExecResult<ResultSet> execute_order_by_top_k(const CypherExecutor& ex, const clause::FusedOrderByTopK& c,
                                             ResultSet rs) {
  // The key may read the projected columns, so the rows are projected
  // first, never deferred.
  ReturnClause projection = c.projection;
  projection.lazy_eligible = false;
  auto projected = ex.execute_projection(projection, std::move(rs));
  if (!projected) return projected;
  Expression key;
  if (c.sort_expression) {
    key = **c.sort_expression;
  } else {
    const ProjectionItem& item = c.projection.items[c.sort_item];
    key = item.alias ? Expression::variable(*item.alias) : item.expression;
  }
  return top_k_rows(ex, std::move(*projected), order_item(std::move(key), c.descending, c.nulls), c.k);
}

ExecResult<ResultSet> execute_node_scan_top_k(const CypherExecutor& ex, const clause::FusedNodeScanTopK& c,
                                              ResultSet rs) {
  // The key reads no column of the RETURN: the k first nodes are chosen on
  // the matched rows and only those are projected.
  auto matched = ex.execute_match(c.match_clause, std::move(rs), c.where_clause ? &**c.where_clause : nullptr);
  if (!matched) return matched;
  auto top = top_k_rows(ex, std::move(*matched), order_item(c.sort_expression, c.descending, c.nulls), c.k);
  if (!top) return top;
  ReturnClause projection = c.projection;
  projection.lazy_eligible = false;
  return ex.execute_projection(projection, std::move(*top));
}

}  // namespace ombrix::cypher
