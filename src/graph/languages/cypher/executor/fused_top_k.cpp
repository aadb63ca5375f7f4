// The top-k operators: the k first rows of a one-key ORDER BY kept in a
// bounded heap (the streaming top-k, which orders, places Null and breaks
// ties exactly as ORDER BY with its stable sort does) instead of sorting
// every row.
#include "graph/languages/cypher/executor/fused_top_k.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph/core/pattern_matching/matcher.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/order_compare.h"
#include "graph/languages/cypher/executor/stream/aggregate.h"
#include "graph/languages/cypher/executor/vector_scoring.h"
#include "graph/languages/cypher/executor/where_fast_paths.h"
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

// The one node pattern of a MATCH whose rows are exactly that pattern's
// nodes (no row cap, distinct variable or path); none otherwise.
const NodePattern* lone_node_pattern(const MatchClause& m) {
  if (m.limit_hint || m.distinct_variable || m.patterns.size() != 1 || !m.path_assignments.empty() ||
      m.patterns[0].elements.size() != 1)
    return nullptr;
  return std::get_if<NodePattern>(&m.patterns[0].elements[0]);
}

// The nodes of a leading MATCH of one node pattern, in the matcher's order.
MatchResult<std::vector<uint32_t>> leading_candidates(const CypherExecutor& ex, const NodePattern& node) {
  MatchContext ctx;
  ctx.graph = &ex.graph();
  ctx.params = &ex.params();
  ctx.deadline = ex.deadline();
  ctx.refs_only = true;
  return node_candidates(ctx, node);
}

// The arrival numbers of the k first scores as the stable ORDER BY on
// `key` puts them: Null (no vector) first or last as the NULLS rule says,
// equal scores in arrival order. Plain float comparisons, unless a score is
// NaN, whose place only the general ordering knows.
std::vector<size_t> top_by_score(std::span<const RowScore> scores, const OrderItem& key, size_t k) {
  const bool has_nan = std::any_of(scores.begin(), scores.end(),
                                   [](const RowScore& s) { return s.kind == RowScore::Scored && std::isnan(s.score); });
  if (has_nan) {
    OrderedTopK heap(key, k, scores.size());
    for (size_t i = 0; i < scores.size(); ++i)
      heap.push(scores[i].kind == RowScore::Scored ? Value::float64(static_cast<double>(scores[i].score))
                                                   : Value::null(),
                i);
    return std::move(heap).into_sorted();
  }
  std::vector<size_t> nulls;
  for (size_t i = 0; i < scores.size() && nulls.size() < k; ++i)
    if (scores[i].kind != RowScore::Scored) nulls.push_back(i);
  const bool nulls_last = nulls_last_of(key);
  const size_t room = nulls_last ? k : k - nulls.size();
  // A max-heap by `before` holds the `room` first scores seen, the one that
  // comes last at its front; arrivals come in order, so an equal later score
  // never displaces a kept one.
  struct Entry {
    float score;
    size_t seq;
  };
  const bool descending = !key.ascending;
  auto before = [descending](const Entry& a, const Entry& b) {
    if (a.score != b.score) return descending ? a.score > b.score : a.score < b.score;
    return a.seq < b.seq;
  };
  std::vector<Entry> heap;
  heap.reserve(std::min(room, scores.size()));
  for (size_t i = 0; i < scores.size() && room > 0; ++i) {
    if (scores[i].kind != RowScore::Scored) continue;
    const Entry e{scores[i].score, i};
    if (heap.size() < room) {
      heap.push_back(e);
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (before(e, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = e;
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  std::vector<size_t> out;
  out.reserve(k);
  if (!nulls_last) out = nulls;
  for (const Entry& e : heap) out.push_back(e.seq);
  for (size_t i = 0; nulls_last && out.size() < k && i < nulls.size(); ++i) out.push_back(nulls[i]);
  return out;
}

// The score call of a top-k whose rows can be scored straight from the
// stores: its arguments are the same on every row and no other item can
// fail, so projecting only the kept rows reports every error the plain
// RETURN would.
std::optional<VectorScoreCall> direct_score_call(const CypherExecutor& ex, const clause::FusedVectorScoreTopK& c) {
  const auto& items = c.projection.items;
  for (size_t j = 0; j < items.size(); ++j)
    if (j != c.score_item && !never_fails(items[j].expression)) return std::nullopt;
  return vector_score_call(ex.fold_constant_expression(items[c.score_item].expression));
}

// The kept rows of `rows` (by arrival number, in order), projected.
ExecResult<ResultSet> project_kept(const CypherExecutor& ex, const clause::FusedVectorScoreTopK& c,
                                   std::vector<BindingRow>& rows, std::span<const RowScore> scores) {
  std::vector<BindingRow> top;
  OrderItem key = order_item(item_key(c.projection.items[c.score_item]), c.descending, c.nulls);
  for (size_t i : top_by_score(scores, key, c.k)) top.push_back(std::move(rows[i]));
  ResultSet rs;
  rs.rows = std::move(top);
  return project_now(ex, c.projection, std::move(rs));
}

// The score column read straight from the stores: every row scored by the
// kernel (as the WHERE score filter scores it, in parallel from
// kParallelRowThreshold rows on), the k first kept as the stable ORDER BY
// puts them, and only those rows projected. Nothing when the rows must take
// the plain path: a score call whose arguments depend on the row, another
// item that can fail, or a row the function would fail on.
std::optional<ExecResult<ResultSet>> scored_top_k(const CypherExecutor& ex, const clause::FusedVectorScoreTopK& c,
                                                  ResultSet& rs) {
  auto call = direct_score_call(ex, c);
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
  return project_kept(ex, c, rs.rows, scores);
}

}  // namespace

ExecResult<ResultSet> execute_vector_score_top_k(const CypherExecutor& ex, const clause::FusedVectorScoreTopK& c,
                                                 ResultSet rs) {
  if (auto fast = scored_top_k(ex, c, rs)) return std::move(*fast);
  return project_then_top_k(ex, c.projection, std::move(rs), item_key(c.projection.items[c.score_item]),
                            c.descending, c.nulls, c.k);
}

std::optional<ExecResult<ResultSet>> scan_vector_score_top_k(const CypherExecutor& ex, const MatchClause& m,
                                                             const Predicate* where,
                                                             const clause::FusedVectorScoreTopK& c) {
  const NodePattern* node = lone_node_pattern(m);
  if (!node || !node->variable || !node->node_type) return std::nullopt;
  auto call = direct_score_call(ex, c);
  if (!call || call->variable != *node->variable) return std::nullopt;
  using Out = ExecResult<ResultSet>;

  auto candidates = leading_candidates(ex, *node);
  if (!candidates) return Out(unexpected(std::move(candidates).error()));
  std::vector<uint32_t>& nodes = *candidates;
  // The rows of the MATCH are its candidates in order, as many as pass the
  // absorbed WHERE (tested on one working row).
  if (where) {
    const FastCondition condition(ex.fold_constant_predicate(*where));
    BindingRow work;
    size_t kept = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (i % 10000 == 0)
        if (auto late = ex.check_deadline()) return Out(unexpected(std::move(*late)));
      work.nodes.insert(*node->variable, nodes[i]);
      auto t = condition.evaluate(ex, work);
      if (!t) return Out(unexpected(std::move(t).error()));
      if (*t == Truth::True) nodes[kept++] = nodes[i];
    }
    nodes.resize(kept);
  }
  if (ex.max_rows && nodes.size() > *ex.max_rows) return Out(unexpected(max_rows_message(nodes.size(), *ex.max_rows)));
  if (auto late = ex.check_deadline()) return Out(unexpected(std::move(*late)));

  // Every candidate is of the pattern's type, so one store and one metric
  // score them all; without them (or with a query of another length) the
  // rows go the plain way, which reports what the function reports.
  const DirGraph& g = ex.graph();
  const EmbeddingStore* store = vector_score_store(g, *node->node_type, call->store_key, call->property);
  auto metric = vector_metric_from_name(vector_score_metric(call->metric ? &*call->metric : nullptr, store));
  const NodeData* first = nodes.empty() ? nullptr : g.graph.node_weight(nodes.front());
  const std::string* first_type = first ? g.interner.try_resolve(first->node_type) : nullptr;
  const bool direct = store && metric && store->dimension() == call->query.size() && first_type &&
                      *first_type == *node->node_type;
  std::vector<BindingRow> rows;
  auto row_of = [&](uint32_t n) {
    BindingRow row;
    row.nodes.insert(*node->variable, n);
    return row;
  };
  if (!direct) {
    rows.reserve(nodes.size());
    for (uint32_t n : nodes) rows.push_back(row_of(n));
    ResultSet rs;
    rs.rows = std::move(rows);
    return execute_vector_score_top_k(ex, c, std::move(rs));
  }
  const std::vector<RowScore> scores = score_nodes(*store, *metric, call->query, nodes);
  OrderItem key = order_item(item_key(c.projection.items[c.score_item]), c.descending, c.nulls);
  ResultSet top;
  for (size_t i : top_by_score(scores, key, c.k)) top.rows.push_back(row_of(nodes[i]));
  return project_now(ex, c.projection, std::move(top));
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
  const NodePattern* node = lone_node_pattern(c.match_clause);
  if (!rs.rows.empty() || !node) return std::nullopt;
  for (const ProjectionItem& item : c.projection.items)
    if (!never_fails(item.expression)) return std::nullopt;

  auto candidates = leading_candidates(ex, *node);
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
