// The top-k operators: the k first rows of a one-key ORDER BY kept in a
// bounded heap (the streaming top-k, which orders, places Null and breaks
// ties exactly as ORDER BY with its stable sort does) instead of sorting
// every row.
#include "graph/languages/cypher/executor/fused_top_k.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "graph/core/pattern_matching/matcher.h"
#include "graph/languages/cypher/executor/order_compare.h"
#include "graph/languages/cypher/executor/stream/aggregate.h"
#include "graph/languages/cypher/executor/vector_scoring.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix::cypher {
namespace {

OrderItem order_item(Expression key, bool descending, std::optional<NullsOrder> nulls) {
  OrderItem item;
  item.expression = std::move(key);
  item.ascending = !descending;
  item.nulls = nulls;
  return item;
}

// The k first of a stream of keyed entries by one ORDER BY key, equal keys
// in arrival order as the stable ORDER BY keeps them: a max-heap by the
// order, the entry that comes last at its front. Entries are known by
// their arrival number.
class OrderedTopK {
 public:
  OrderedTopK(OrderItem key, size_t k, size_t reserve) : k_(k) {
    order_.push_back(std::move(key));
    nulls_last_.push_back(nulls_last_of(order_[0]));
    heap_.reserve(std::min(k, reserve));
  }
  void push(Value key, size_t seq) {
    Kept kept{std::move(key), seq};
    if (heap_.size() < k_) {
      heap_.push_back(std::move(kept));
      std::push_heap(heap_.begin(), heap_.end(), less());
    } else if (less()(kept, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), less());
      heap_.back() = std::move(kept);
      std::push_heap(heap_.begin(), heap_.end(), less());
    }
  }
  // The arrival numbers of the kept entries, in order.
  std::vector<size_t> into_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), less());
    std::vector<size_t> out;
    out.reserve(heap_.size());
    for (const Kept& kept : heap_) out.push_back(kept.seq);
    return out;
  }

 private:
  struct Kept {
    Value key;
    size_t seq;
  };
  struct Less {
    const OrderedTopK* self;
    bool operator()(const Kept& a, const Kept& b) const {
      if (order_keys_less(&a.key, &b.key, self->order_, self->nulls_last_)) return true;
      if (order_keys_less(&b.key, &a.key, self->order_, self->nulls_last_)) return false;
      return a.seq < b.seq;
    }
  };
  Less less() const { return Less{this}; }
  std::vector<OrderItem> order_;
  std::vector<bool> nulls_last_;
  std::vector<Kept> heap_;
  size_t k_;
};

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

namespace {

// The projection of `rs`, never deferred.
ExecResult<ResultSet> project_now(const CypherExecutor& ex, const ReturnClause& ret, ResultSet rs) {
  ReturnClause projection = ret;
  projection.lazy_eligible = false;
  return ex.execute_projection(projection, std::move(rs));
}

// The rows projected first, never deferred (the key may read the projected
// columns), then the k first by `key`.
ExecResult<ResultSet> project_then_top_k(const CypherExecutor& ex, const ReturnClause& ret, ResultSet rs,
                                         Expression key, bool descending, std::optional<NullsOrder> nulls,
                                         size_t k) {
  auto projected = project_now(ex, ret, std::move(rs));
  if (!projected) return projected;
  return top_k_rows(ex, std::move(*projected), order_item(std::move(key), descending, nulls), k);
}

// The key of an item: its column when it has an alias, else its expression.
Expression item_key(const ProjectionItem& item) {
  return item.alias ? Expression::variable(*item.alias) : item.expression;
}

}  // namespace

ExecResult<ResultSet> execute_order_by_top_k(const CypherExecutor& ex, const clause::FusedOrderByTopK& c,
                                             ResultSet rs) {
  Expression key = c.sort_expression ? **c.sort_expression : item_key(c.projection.items[c.sort_item]);
  return project_then_top_k(ex, c.projection, std::move(rs), std::move(key), c.descending, c.nulls, c.k);
}

namespace {

// Items whose evaluation cannot fail: projecting only the rows that are
// kept then reports every error the plain RETURN would.
bool never_fails(const Expression& e) {
  return e.as<expr::Variable>() || e.as<expr::PropertyAccess>() || e.as<expr::Literal>() || e.as<expr::Parameter>();
}

// The score column read straight from the stores: every row scored by the
// kernel (as the WHERE score filter scores it, in parallel from
// kParallelRowThreshold rows on), the k first by score kept in a heap as
// the stable ORDER BY puts them (Null where it places Null, equal scores in
// row order), and only those rows projected. Nothing when the rows must
// take the plain path: a score call whose arguments depend on the row,
// another item that can fail, or a row the function would fail on.
std::optional<ExecResult<ResultSet>> scored_top_k(const CypherExecutor& ex, const clause::FusedVectorScoreTopK& c,
                                                  ResultSet& rs) {
  const auto& items = c.projection.items;
  for (size_t j = 0; j < items.size(); ++j)
    if (j != c.score_item && !never_fails(items[j].expression)) return std::nullopt;
  auto call = vector_score_call(ex.fold_constant_expression(items[c.score_item].expression));
  if (!call) return std::nullopt;
  std::vector<RowScore> scores(rs.rows.size());
  auto score = [&](size_t lo, size_t hi) {
    ScoreStoreCache cache;
    for (size_t i = lo; i < hi; ++i) scores[i] = score_row(ex, *call, rs.rows[i], cache);
  };
  if (rs.rows.size() >= kParallelRowThreshold) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rs.rows.size(), 1024),
                      [&](const tbb::blocked_range<size_t>& r) { score(r.begin(), r.end()); });
  } else {
    score(0, rs.rows.size());
  }
  if (auto late = ex.check_deadline()) return ExecResult<ResultSet>(unexpected(std::move(*late)));
  for (const RowScore& s : scores)
    if (s.kind == RowScore::Unsettled) return std::nullopt;

  OrderedTopK heap(order_item(item_key(items[c.score_item]), c.descending, c.nulls), c.k, scores.size());
  for (size_t i = 0; i < scores.size(); ++i)
    heap.push(scores[i].kind == RowScore::Scored ? Value::float64(static_cast<double>(scores[i].score)) : Value::null(),
              i);
  std::vector<BindingRow> top;
  for (size_t i : std::move(heap).into_sorted()) top.push_back(std::move(rs.rows[i]));
  rs.rows = std::move(top);
  return project_now(ex, c.projection, std::move(rs));
}

}  // namespace

ExecResult<ResultSet> execute_vector_score_top_k(const CypherExecutor& ex, const clause::FusedVectorScoreTopK& c,
                                                 ResultSet rs) {
  if (auto fast = scored_top_k(ex, c, rs)) return std::move(*fast);
  return project_then_top_k(ex, c.projection, std::move(rs), item_key(c.projection.items[c.score_item]),
                            c.descending, c.nulls, c.k);
}

namespace {

// The k first nodes of a one-node MATCH (with its WHERE) by the key, read
// from the candidates through one working row; the kept nodes are bound
// and projected, no row is built for any other node. Nothing when the
// plain clauses must run instead: a MATCH after earlier rows or with a
// planner hint, items that can fail, keys of kinds the order cannot rank
// against each other, or a key that fails to evaluate (ORDER BY then
// treats it as the plain clause does).
std::optional<ExecResult<ResultSet>> scan_top_k(const CypherExecutor& ex, const clause::FusedNodeScanTopK& c,
                                                const ResultSet& rs) {
  const MatchClause& m = c.match_clause;
  if (!rs.rows.empty() || m.limit_hint || m.distinct_variable || m.patterns.size() != 1 ||
      !m.path_assignments.empty() || m.patterns[0].elements.size() != 1)
    return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&m.patterns[0].elements[0]);
  if (!node) return std::nullopt;
  for (const ProjectionItem& item : c.projection.items)
    if (!never_fails(item.expression)) return std::nullopt;

  MatchContext ctx;
  ctx.graph = &ex.graph();
  ctx.params = &ex.params();
  ctx.deadline = ex.deadline();
  ctx.refs_only = true;
  auto candidates = node_candidates(ctx, *node);
  if (!candidates) return ExecResult<ResultSet>(unexpected(std::move(candidates).error()));

  const Expression key = ex.fold_constant_expression(c.sort_expression);
  std::optional<Predicate> where;
  if (c.where_clause) where = ex.fold_constant_predicate(**c.where_clause);
  OrderedTopK heap(order_item(c.sort_expression, c.descending, c.nulls), c.k, candidates->size());
  BindingRow work;
  int family = 0;
  for (size_t i = 0; i < candidates->size(); ++i) {
    if (i % 10000 == 0)
      if (auto late = ex.check_deadline()) return ExecResult<ResultSet>(unexpected(std::move(*late)));
    const uint32_t n = (*candidates)[i];
    if (node->variable) work.nodes.insert(*node->variable, n);
    if (where) {
      auto t = ex.evaluate_predicate(*where, work);
      if (!t) return ExecResult<ResultSet>(unexpected(std::move(t).error()));
      if (*t != Truth::True) continue;
    }
    ExecResult<Value> v = ex.evaluate_expression(key, work);
    if (!v) return std::nullopt;
    if (!v->is_null()) {
      const int f = key_family(*v);
      if (family && f != family) return std::nullopt;
      family = f;
    }
    heap.push(std::move(*v), i);
  }
  ResultSet top;
  for (size_t i : std::move(heap).into_sorted()) {
    BindingRow row;
    if (node->variable) row.nodes.insert(*node->variable, (*candidates)[i]);
    top.rows.push_back(std::move(row));
  }
  return project_now(ex, c.projection, std::move(top));
}

}  // namespace

ExecResult<ResultSet> execute_node_scan_top_k(const CypherExecutor& ex, const clause::FusedNodeScanTopK& c,
                                              ResultSet rs) {
  if (auto fast = scan_top_k(ex, c, rs)) return std::move(*fast);
  // Every matched row is projected, so an item that fails on any row fails
  // the query as the plain RETURN does; the key reads the nodes the
  // projected rows keep.
  auto matched = ex.execute_match(c.match_clause, std::move(rs), c.where_clause ? &**c.where_clause : nullptr);
  if (!matched) return matched;
  return project_then_top_k(ex, c.projection, std::move(*matched), c.sort_expression, c.descending, c.nulls, c.k);
}

}  // namespace ombrix::cypher
