// The top-k operators: the k first rows of a one-key ORDER BY kept in a
// bounded heap (the streaming top-k, which orders, places Null and breaks
// ties exactly as ORDER BY with its stable sort does) instead of sorting
// every row.
#include "graph/languages/cypher/executor/fused_top_k.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/order_compare.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/scope.h"
#include "graph/languages/cypher/executor/stream/aggregate.h"
#include "graph/languages/cypher/executor/stream/group_nodes.h"
#include "graph/storage/node_columns.h"
#include "graph/languages/cypher/executor/vector_scoring.h"
#include "graph/languages/cypher/executor/where_fast_paths.h"
#include "graph/languages/cypher/planner/infallible.h"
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

// A number read from a kept column, or worked out from one.
struct ColumnNumber {
  bool is_int = true;
  int64_t i = 0;
  double f = 0.0;
  double as_double() const { return is_int ? static_cast<double>(i) : f; }
  Value value() const { return is_int ? Value::int64(i) : Value::float64(f); }
};

// An ORDER BY key that is arithmetic (+, -, *, /, unary minus) over one
// property of the matched node and number literals, worked out from the
// property's kept column by the rules of the value operations: two
// integers exactly, any other pair as doubles. What those rules answer
// otherwise (an overflow error, the Null of a division by zero) is left to
// the general evaluator: eval gives nothing then.
class ColumnArithmetic {
 public:
  // The key's program and the property it reads; nothing for another shape.
  static std::optional<ColumnArithmetic> compile(const Expression& e, const std::string& variable,
                                                 std::string& property) {
    ColumnArithmetic out;
    if (!out.emit(e, variable, property) || property.empty()) return std::nullopt;
    return out;
  }
  // A bare property: the column's number as it is.
  bool bare() const { return code_.size() == 1; }
  // Every operation has the property's value on one side at least, so over
  // a float column every step is a float operation.
  bool float_steps() const { return float_steps_; }
  size_t depth() const { return max_depth_; }

  // eval over floats (float_steps), `n` at a time: out[i] for x[i], NaN
  // where eval would give nothing (a division by zero), so that the caller
  // leaves those to eval. `stack` holds depth() * n doubles.
  void eval_floats(const double* x, size_t n, double* stack, double* out) const {
    size_t top = 0;
    for (const Step& s : code_) {
      double* at = stack + top * n;
      switch (s.op) {
        case Op::Load: std::copy(x, x + n, at); ++top; continue;
        case Op::Const: std::fill(at, at + n, s.constant.as_double()); ++top; continue;
        case Op::Negate: {
          double* v = stack + (top - 1) * n;
          for (size_t i = 0; i < n; ++i) v[i] = -v[i];
          continue;
        }
        default: break;
      }
      double* a = stack + (top - 2) * n;
      const double* b = stack + (top - 1) * n;
      switch (s.op) {
        case Op::Add: for (size_t i = 0; i < n; ++i) a[i] += b[i]; break;
        case Op::Subtract: for (size_t i = 0; i < n; ++i) a[i] -= b[i]; break;
        case Op::Multiply: for (size_t i = 0; i < n; ++i) a[i] *= b[i]; break;
        default:
          for (size_t i = 0; i < n; ++i) a[i] = b[i] == 0.0 ? std::numeric_limits<double>::quiet_NaN() : a[i] / b[i];
      }
      --top;
    }
    std::copy(stack, stack + n, out);
  }

  std::optional<ColumnNumber> eval(ColumnNumber x) const {
    ColumnNumber stack[kDepth];
    size_t top = 0;
    for (const Step& s : code_) {
      if (s.op == Op::Load || s.op == Op::Const) {
        stack[top++] = s.op == Op::Load ? x : s.constant;
        continue;
      }
      if (s.op == Op::Negate) {
        ColumnNumber& a = stack[top - 1];
        if (a.is_int) {
          if (a.i == std::numeric_limits<int64_t>::min()) return std::nullopt;
          a.i = -a.i;
        } else {
          a.f = -a.f;
        }
        continue;
      }
      const ColumnNumber b = stack[--top];
      ColumnNumber& a = stack[top - 1];
      if (a.is_int && b.is_int) {
        int64_t r = 0;
        bool overflow = false;
        switch (s.op) {
          case Op::Add: overflow = __builtin_add_overflow(a.i, b.i, &r); break;
          case Op::Subtract: overflow = __builtin_sub_overflow(a.i, b.i, &r); break;
          case Op::Multiply: overflow = __builtin_mul_overflow(a.i, b.i, &r); break;
          default:
            overflow = b.i == 0 || (a.i == std::numeric_limits<int64_t>::min() && b.i == -1);
            if (!overflow) r = a.i / b.i;
        }
        if (overflow) return std::nullopt;
        a.i = r;
        continue;
      }
      const double l = a.as_double(), r = b.as_double();
      double out = 0.0;
      switch (s.op) {
        case Op::Add: out = l + r; break;
        case Op::Subtract: out = l - r; break;
        case Op::Multiply: out = l * r; break;
        default:
          if (r == 0.0) return std::nullopt;
          out = l / r;
      }
      a = ColumnNumber{false, 0, out};
    }
    return stack[0];
  }

 private:
  enum class Op : uint8_t { Load, Const, Add, Subtract, Multiply, Divide, Negate };
  struct Step {
    Op op = Op::Load;
    ColumnNumber constant;
  };
  static constexpr size_t kDepth = 16;

  bool emit(const Expression& e, const std::string& variable, std::string& property) {
    if (depth_ >= kDepth || code_.size() > 64) return false;
    if (const auto* pa = e.as<expr::PropertyAccess>()) {
      if (pa->variable != variable || (!property.empty() && property != pa->property)) return false;
      property = pa->property;
      push(Step{Op::Load, {}}, true);
      return true;
    }
    if (const auto* lit = e.as<expr::Literal>()) {
      if (lit->value.is(ValueTag::Int64)) push(Step{Op::Const, ColumnNumber{true, lit->value.as_int64(), 0.0}}, false);
      else if (lit->value.is(ValueTag::Float64))
        push(Step{Op::Const, ColumnNumber{false, 0, lit->value.as_float64()}}, false);
      else return false;
      return true;
    }
    if (const auto* neg = e.as<expr::Negate>()) {
      if (!emit(*neg->operand, variable, property)) return false;
      code_.push_back(Step{Op::Negate, {}});
      if (!reads_.back()) float_steps_ = false;
      return true;
    }
    auto binary = [&](const auto& x, Op op) {
      if (!emit(*x.left, variable, property) || !emit(*x.right, variable, property)) return false;
      code_.push_back(Step{op, {}});
      const bool reads = reads_[reads_.size() - 2] || reads_.back();
      if (!reads) float_steps_ = false;
      reads_.pop_back();
      reads_.back() = reads;
      --depth_;
      return true;
    };
    switch (e.tag()) {
      case ExprTag::Add: return binary(*e.as<expr::Add>(), Op::Add);
      case ExprTag::Subtract: return binary(*e.as<expr::Subtract>(), Op::Subtract);
      case ExprTag::Multiply: return binary(*e.as<expr::Multiply>(), Op::Multiply);
      case ExprTag::Divide: return binary(*e.as<expr::Divide>(), Op::Divide);
      default: return false;
    }
  }
  void push(Step s, bool reads) {
    code_.push_back(s);
    reads_.push_back(reads);
    max_depth_ = std::max(max_depth_, ++depth_);
  }

  std::vector<Step> code_;  // postfix
  size_t depth_ = 0;        // values on the stack after the code so far
  size_t max_depth_ = 0;
  std::vector<bool> reads_;  // per value on the stack: it depends on the property
  bool float_steps_ = true;
};

// The k first of a stream of keyed entries by the ORDER BY keys, equal
// keys in arrival order as the stable ORDER BY keeps them: a max-heap by
// the order, the entry that comes last at its front. Entries are known by
// their arrival number; heaps over parts of one stream merge into the heap
// of the whole stream.
class OrderedTopK {
 public:
  OrderedTopK(std::vector<OrderItem> order, size_t k, size_t reserve) : order_(std::move(order)), k_(k) {
    for (const OrderItem& item : order_) nulls_last_.push_back(nulls_last_of(item));
    if (!order_.empty()) {
      first_order_.push_back(order_.front());
      first_nulls_.push_back(nulls_last_.front());
    }
    heap_.reserve(std::min(k, reserve));
  }
  // Keeps the entry when it is among the k first so far; `keys` (one per
  // ORDER BY item) is taken only then, and left as it was otherwise.
  void offer(std::vector<Value>& keys, size_t seq) {
    if (heap_.size() < k_) {
      heap_.push_back(Kept{std::move(keys), seq});
      std::push_heap(heap_.begin(), heap_.end(), less());
    } else if (k_ > 0 && before(keys.data(), seq, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), less());
      heap_.back() = Kept{std::move(keys), seq};
      std::push_heap(heap_.begin(), heap_.end(), less());
    } else {
      return;
    }
    keys.assign(order_.size(), Value::null());
  }
  // Whether an entry whose first key is `first` comes after every kept
  // one by that key alone (the heap full): it cannot be kept, whatever its
  // other keys.
  bool rejects_first(const Value& first) const {
    if (k_ == 0 || heap_.size() < k_) return false;
    return order_keys_less(heap_.front().keys.data(), &first, first_order_, first_nulls_);
  }
  // rejects_first for a number read from a column: none when the kept
  // entry it is compared with holds a number of the other kind there, or
  // either is NaN (the value comparison then decides).
  std::optional<bool> rejects_first_number(const ColumnNumber& first) const {
    if (k_ == 0 || heap_.size() < k_) return false;
    const Value& last = heap_.front().keys.front();
    const bool ascending = first_order_.front().ascending;
    if (first.is_int) {
      if (!last.is(ValueTag::Int64)) return std::nullopt;
      return ascending ? first.i > last.as_int64() : first.i < last.as_int64();
    }
    if (!last.is(ValueTag::Float64) || std::isnan(first.f) || std::isnan(last.as_float64())) return std::nullopt;
    return ascending ? first.f > last.as_float64() : first.f < last.as_float64();
  }
  // The first key of the entry that comes last, as a number, once k are
  // kept: a later entry whose first key comes after it cannot be kept.
  // None before, or when that key is no number or is NaN.
  std::optional<ColumnNumber> first_bound() const {
    if (k_ == 0 || heap_.size() < k_) return std::nullopt;
    const Value& last = heap_.front().keys.front();
    if (last.is(ValueTag::Int64)) return ColumnNumber{true, last.as_int64(), 0.0};
    if (last.is(ValueTag::Float64) && !std::isnan(last.as_float64())) return ColumnNumber{false, 0, last.as_float64()};
    return std::nullopt;
  }
  bool first_ascending() const { return first_order_.front().ascending; }
  void push(Value key, size_t seq) {
    std::vector<Value> keys;
    keys.push_back(std::move(key));
    offer(keys, seq);
  }
  void merge(OrderedTopK&& other) {
    for (Kept& kept : other.heap_) offer(kept.keys, kept.seq);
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
    std::vector<Value> keys;
    size_t seq;
  };
  bool before(const Value* keys, size_t seq, const Kept& b) const {
    if (order_keys_less(keys, b.keys.data(), order_, nulls_last_)) return true;
    if (order_keys_less(b.keys.data(), keys, order_, nulls_last_)) return false;
    return seq < b.seq;
  }
  struct Less {
    const OrderedTopK* self;
    bool operator()(const Kept& a, const Kept& b) const { return self->before(a.keys.data(), a.seq, b); }
  };
  Less less() const { return Less{this}; }
  std::vector<OrderItem> order_;
  std::vector<bool> nulls_last_;
  std::vector<OrderItem> first_order_;  // the first item alone
  std::vector<bool> first_nulls_;
  std::vector<Kept> heap_;
  size_t k_;
};

// Ints and floats compare with each other; every other kind only with
// itself. Null goes where the NULLS rule puts it and mixes with anything.
int key_family(const Value& v) {
  if (v.is(ValueTag::Int64) || v.is(ValueTag::Float64)) return 1;
  return 2 + static_cast<int>(v.tag());
}

// The kinds of the keys met so far, one family per ORDER BY item (0: only
// Null yet). Two families under one item do not compare: a heap then need
// not keep the rows a full sort would put first, so the rows take the
// plain ORDER BY instead.
class KeyFamilies {
 public:
  explicit KeyFamilies(size_t keys) : family_(keys, 0) {}
  // admit() of an integer or a float.
  bool admit_number(size_t i) {
    if (family_[i] && family_[i] != 1) return false;
    family_[i] = 1;
    return true;
  }
  // False when `v` mixes kinds under item `i`, or is NaN: the ORDER BY
  // counts a NaN equal to every number, which is no order a heap can keep
  // the first k by, so the plain ORDER BY places it.
  bool admit(size_t i, const Value& v) {
    if (v.is_null()) return true;
    if (v.is(ValueTag::Float64) && std::isnan(v.as_float64())) return false;
    const int f = key_family(v);
    if (family_[i] && family_[i] != f) return false;
    family_[i] = f;
    return true;
  }
  bool admit_all(const KeyFamilies& other) {
    for (size_t i = 0; i < family_.size(); ++i) {
      if (!other.family_[i]) continue;
      if (family_[i] && family_[i] != other.family_[i]) return false;
      family_[i] = other.family_[i];
    }
    return true;
  }

 private:
  std::vector<int> family_;
};

// Whether the keys of the rows hold two kinds that do not compare. An
// evaluation error is left to the sort, which reports it.
bool keys_mix_kinds(const CypherExecutor& ex, const ResultSet& rs, const std::vector<Expression>& keys) {
  KeyFamilies families(keys.size());
  for (const BindingRow& row : rs.rows) {
    for (size_t i = 0; i < keys.size(); ++i) {
      ExecResult<Value> v = ex.evaluate_expression(keys[i], row);
      if (!v || !families.admit(i, *v)) return true;
    }
  }
  return false;
}

ExecResult<ResultSet> top_k_rows(const CypherExecutor& ex, ResultSet rs, std::vector<OrderItem> order, size_t k) {
  std::vector<Expression> folded;
  for (const OrderItem& item : order) folded.push_back(ex.fold_constant_expression(item.expression));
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

// The rows projected first, never deferred (the keys may read the
// projected columns), then the k first by `order`.
ExecResult<ResultSet> project_then_top_k(const CypherExecutor& ex, const ReturnClause& ret, ResultSet rs,
                                         std::vector<OrderItem> order, size_t k) {
  auto projected = project_now(ex, ret, std::move(rs));
  if (!projected) return projected;
  return top_k_rows(ex, std::move(*projected), std::move(order), k);
}

// The key of an item: its column when it has an alias, else its expression.
Expression item_key(const ProjectionItem& item) {
  return item.alias ? Expression::variable(*item.alias) : item.expression;
}

std::vector<OrderItem> one_key(Expression key, bool descending, std::optional<NullsOrder> nulls) {
  std::vector<OrderItem> order;
  order.push_back(order_item(std::move(key), descending, nulls));
  return order;
}

// Items whose evaluation cannot fail: projecting only the rows that are
// kept then reports every error the plain RETURN would.
bool never_fails(const Expression& e) {
  return e.as<expr::Variable>() || e.as<expr::PropertyAccess>() || e.as<expr::Literal>() || e.as<expr::Parameter>();
}

// The k first rows by keys read before the projection, and only those
// projected: every item is one that cannot fail (so projecting the kept
// rows reports every error projecting all would), and every key reads a
// column through the item's own expression or a property of a variable
// that is no column. Nothing when a key fails or mixes kinds: the rows
// then take the plain way.
std::optional<ExecResult<ResultSet>> kept_then_projected(const CypherExecutor& ex, const clause::FusedOrderByTopK& c,
                                                         ResultSet& rs) {
  absl::flat_hash_set<std::string> aliases;
  for (const ProjectionItem& item : c.projection.items) {
    if (!never_fails(item.expression)) return std::nullopt;
    if (item.alias) aliases.insert(*item.alias);
  }
  std::vector<Expression> keys;
  for (const OrderItem& key : c.order) {
    const Expression* read = nullptr;
    if (const auto* v = key.expression.as<expr::Variable>()) {
      for (const ProjectionItem& item : c.projection.items)
        if (item.alias && *item.alias == v->name) read = &item.expression;
    } else if (const auto* pa = key.expression.as<expr::PropertyAccess>(); pa && !aliases.contains(pa->variable)) {
      read = &key.expression;
    }
    if (!read) return std::nullopt;
    keys.push_back(ex.fold_constant_expression(*read));
  }
  OrderedTopK heap(c.order, c.k, rs.rows.size());
  KeyFamilies families(keys.size());
  std::vector<Value> values(keys.size(), Value::null());
  for (size_t i = 0; i < rs.rows.size(); ++i) {
    if (i % 4096 == 0)
      if (auto late = ex.check_deadline()) return ExecResult<ResultSet>(unexpected(std::move(*late)));
    for (size_t j = 0; j < keys.size(); ++j) {
      ExecResult<Value> v = ex.evaluate_expression(keys[j], rs.rows[i]);
      if (!v || !families.admit(j, *v)) return std::nullopt;
      values[j] = std::move(*v);
    }
    heap.offer(values, i);
  }
  ResultSet top;
  top.columns = rs.columns;
  for (size_t i : std::move(heap).into_sorted()) top.rows.push_back(std::move(rs.rows[i]));
  return project_now(ex, c.projection, std::move(top));
}

}  // namespace

ExecResult<ResultSet> execute_order_by_top_k(const CypherExecutor& ex, const clause::FusedOrderByTopK& c,
                                             ResultSet rs) {
  if (auto kept = kept_then_projected(ex, c, rs)) return std::move(*kept);
  return project_then_top_k(ex, c.projection, std::move(rs), c.order, c.k);
}

namespace {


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
    OrderedTopK heap({key}, k, scores.size());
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
  return project_then_top_k(ex, c.projection, std::move(rs),
                            one_key(item_key(c.projection.items[c.score_item]), c.descending, c.nulls), c.k);
}

std::optional<ExecResult<ResultSet>> scan_vector_score_top_k(const CypherExecutor& ex, const MatchClause& m,
                                                             const Predicate* where,
                                                             const clause::FusedVectorScoreTopK& c) {
  const NodePattern* node = lone_node_pattern(m);
  if (!node || !node->variable || !node->node_type) return std::nullopt;
  auto call = direct_score_call(ex, c);
  if (!call || call->variable != *node->variable) return std::nullopt;
  using Out = ExecResult<ResultSet>;
  // Deciding only: the scan is this step; nothing is scored.
  if (ex.planning) return Out(ResultSet{});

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

// Candidates per part: parts run on the worker pool, each with its own
// heap, and their heaps merge in candidate order, so the kept rows do not
// depend on scheduling.
constexpr size_t kScanPart = 8192;

// One ORDER BY key read from a node: a property of the matched node, or
// arithmetic over one, from the integer or float column the graph keeps
// for it (entry place[i] for candidate i); else a property straight from
// its record, any other expression (and what the column does not settle)
// through the working row.
struct NodeKey {
  const Expression* expression = nullptr;
  std::optional<NodePropertyReader> property;
  const NodePropertyColumn* column = nullptr;
  const ColumnArithmetic* arithmetic = nullptr;  // with a column: how the key is worked out from it
  const std::vector<uint32_t>* place = nullptr;  // none: candidate i is entry i

  // The key from the column, when the column settles it.
  std::optional<ColumnNumber> quick(size_t i) const {
    if (!column) return std::nullopt;
    const size_t at = place ? (*place)[i] : i;
    if (!column->present[at]) return std::nullopt;
    const ColumnNumber x = column->kind == NodePropertyColumn::Kind::Int ? ColumnNumber{true, column->ints[at], 0.0}
                                                                          : ColumnNumber{false, 0, column->floats[at]};
    return arithmetic->bare() ? std::optional<ColumnNumber>(x) : arithmetic->eval(x);
  }
  ExecResult<Value> read(const CypherExecutor& ex, size_t i, uint32_t node, const BindingRow& work) {
    if (auto q = quick(i)) return q->value();
    if (property) return property->read(node);
    return ex.evaluate_expression(*expression, work);
  }
};

// Per key, the kept integer or float column of the property it reads (or
// works out arithmetic over) over the node type's list, with how the key
// is worked out from it and the place of each candidate in that list
// (candidates that are the list in order, or a part of it in its order,
// as a type scan gives them), or null.
using KeyColumns = std::vector<std::shared_ptr<const NodePropertyColumn>>;
struct KeyPlaces {
  KeyColumns columns;
  std::vector<std::optional<ColumnArithmetic>> arithmetic;
  std::optional<std::vector<uint32_t>> place;
};
ExecResult<KeyPlaces> key_columns(const CypherExecutor& ex, const NodePattern& node,
                                  const std::vector<uint32_t>& nodes, const std::vector<Expression>& keys) {
  KeyPlaces out;
  out.columns.resize(keys.size());
  out.arithmetic.resize(keys.size());
  if (!node.variable || !node.node_type || nodes.empty()) return out;
  auto list = ex.graph().type_indices.get(*node.node_type);
  if (!list || list->empty()) return out;
  std::vector<std::string> names;
  std::vector<size_t> at;
  for (size_t j = 0; j < keys.size(); ++j) {
    std::string property;
    out.arithmetic[j] = ColumnArithmetic::compile(keys[j], *node.variable, property);
    if (!out.arithmetic[j]) continue;
    names.push_back(std::move(property));
    at.push_back(j);
  }
  if (names.empty()) return out;
  // Without tests the candidates are the list itself. A few candidates of
  // a tested scan read their records sooner than the list is walked for
  // their places.
  const bool tested = node.properties && !node.properties->empty();
  if (tested && nodes.size() < 2 * kScanPart) return out;
  std::vector<uint32_t> copied;
  if (tested) copied = list->to_vec();
  const std::vector<uint32_t>& whole = tested ? copied : nodes;
  const size_t key_names = names.size();
  auto cols = kept_node_columns(ex, whole, intern_key(*node.node_type), names);
  if (!cols) return unexpected(std::move(cols).error());
  if (cols->empty()) return out;
  // Where each candidate sits in the list.
  if (tested && nodes != whole) {
    std::vector<uint32_t> place;
    place.reserve(nodes.size());
    size_t w = 0;
    for (uint32_t n : nodes) {
      while (w < whole.size() && whole[w] != n) ++w;
      if (w == whole.size()) return out;
      place.push_back(static_cast<uint32_t>(w++));
    }
    out.place = std::move(place);
  }
  for (size_t c = 0; c < key_names; ++c) {
    const auto& col = (*cols)[c];
    if (col && col->kind != NodePropertyColumn::Kind::Text && *col->nodes == whole) out.columns[at[c]] = col;
  }
  return out;
}

// What one part of the candidates gives: its k first (arrival numbers are
// candidate positions) and the kinds of its keys; `fallback` when a key
// failed, a condition failed or two kinds met, `late` past the deadline.
struct ScanPart {
  OrderedTopK heap;
  KeyFamilies families;
  bool fallback = false;
  bool late = false;
};


void scan_part(const CypherExecutor& ex, const std::vector<uint32_t>& nodes, size_t lo, size_t hi,
               const std::optional<std::string>& variable, const std::vector<Expression>& keys,
               const KeyPlaces& columns, const FastCondition* where, bool where_cannot_fail, ScanPart& part) {
  std::vector<NodeKey> readers(keys.size());
  for (size_t j = 0; j < keys.size(); ++j) {
    readers[j].expression = &keys[j];
    readers[j].column = columns.columns[j].get();
    if (readers[j].column) readers[j].arithmetic = &*columns.arithmetic[j];
    readers[j].place = columns.place ? &*columns.place : nullptr;
    const auto* pa = keys[j].as<expr::PropertyAccess>();
    if (pa && variable && pa->variable == *variable) readers[j].property.emplace(ex.graph(), pa->property);
  }
  BindingRow work;
  // The working row is read only by the condition and by keys that are
  // not the node's own properties.
  const bool row_read = where || std::any_of(readers.begin(), readers.end(),
                                             [](const NodeKey& r) { return !r.property; });
  std::vector<Value> values(keys.size(), Value::null());
  // The first key's column, read straight in the loop: most nodes are
  // settled by it against the bound of the kept entries alone.
  const NodeKey& first = readers[0];
  const NodePropertyColumn* col0 = first.column;
  const uint8_t* present0 = col0 ? col0->present.data() : nullptr;
  const int64_t* ints0 = col0 ? col0->ints.data() : nullptr;
  const double* floats0 = col0 ? col0->floats.data() : nullptr;
  const uint32_t* place0 = first.place ? first.place->data() : nullptr;
  const bool int0 = col0 && col0->kind == NodePropertyColumn::Kind::Int;
  const ColumnArithmetic* arithmetic0 = col0 && !first.arithmetic->bare() ? first.arithmetic : nullptr;
  const bool ascending0 = !keys.empty() && part.heap.first_ascending();
  bool number_admitted = false;
  std::optional<ColumnNumber> bound;
  // Without a condition that must be tested first, the first keys of a
  // block of nodes are read (floats: worked out) together, so that a node
  // whose key comes after the bound costs one compare.
  constexpr size_t kBlock = 256;
  const bool blocked = present0 && (!where || where_cannot_fail) &&
                       (int0 ? !arithmetic0 : !arithmetic0 || arithmetic0->float_steps());
  std::vector<double> block_in, block_keys, stack;
  if (blocked && !int0) {
    block_in.resize(kBlock);
    block_keys.resize(kBlock);
    if (arithmetic0) stack.resize(arithmetic0->depth() * kBlock);
  }
  for (size_t b = lo; b < hi; b += kBlock) {
    if ((b - lo) % 4096 == 0 && ex.check_deadline()) {
      part.late = true;
      return;
    }
    const size_t e = std::min(hi, b + kBlock);
    if (blocked && !int0) {
      for (size_t i = b; i < e; ++i) block_in[i - b] = floats0[place0 ? place0[i] : i];
      if (arithmetic0) arithmetic0->eval_floats(block_in.data(), e - b, stack.data(), block_keys.data());
      else std::copy(block_in.begin(), block_in.begin() + static_cast<std::ptrdiff_t>(e - b), block_keys.begin());
    }
  for (size_t i = b; i < e; ++i) {
    if (blocked && bound && number_admitted) {
      // NaN compares false either way: it takes the full test below.
      const size_t at = place0 ? place0[i] : i;
      if (present0[at]) {
        if (int0) {
          if (bound->is_int && (ascending0 ? ints0[at] > bound->i : ints0[at] < bound->i)) continue;
        } else {
          const double v = block_keys[i - b];
          if (!bound->is_int && (ascending0 ? v > bound->f : v < bound->f)) continue;
        }
      }
    }
    const uint32_t n = nodes[i];
    // A first key from the column that comes after every kept entry
    // settles the node without its other keys (a full sort would put it
    // after all of them too), and without the condition when that cannot
    // fail on any node.
    bool first_read = false;
    auto rejected = [&]() {
      first_read = true;
      if (!present0) return false;
      const size_t at = place0 ? place0[i] : i;
      if (!present0[at]) return false;
      ColumnNumber raw = int0 ? ColumnNumber{true, ints0[at], 0.0} : ColumnNumber{false, 0, floats0[at]};
      if (arithmetic0) {
        const std::optional<ColumnNumber> worked = arithmetic0->eval(raw);
        if (!worked) return false;
        raw = *worked;
      }
      // A NaN is read in full, and sends the rows to the plain ORDER BY.
      if (!raw.is_int && std::isnan(raw.f)) return false;
      if (!number_admitted) {
        if (!part.families.admit_number(0)) {
          part.fallback = true;
          return true;
        }
        number_admitted = true;
      }
      if (bound && raw.is_int == bound->is_int) {
        if (raw.is_int) return ascending0 ? raw.i > bound->i : raw.i < bound->i;
        if (!std::isnan(raw.f)) return ascending0 ? raw.f > bound->f : raw.f < bound->f;
      }
      if (std::optional<bool> quick = part.heap.rejects_first_number(raw)) return *quick;
      return part.heap.rejects_first(raw.value());
    };
    if (!where || where_cannot_fail) {
      if (rejected()) {
        if (part.fallback) return;
        continue;
      }
    }
    if (variable && row_read) work.nodes.insert(*variable, n);
    if (where) {
      auto t = where->evaluate(ex, work);
      if (!t) {
        part.fallback = true;
        return;
      }
      if (*t != Truth::True) continue;
    }
    if (!first_read && rejected()) {
      if (part.fallback) return;
      continue;
    }
    for (size_t j = 0; j < keys.size(); ++j) {
      ExecResult<Value> v = readers[j].read(ex, i, n, work);
      if (!v || !part.families.admit(j, *v)) {
        part.fallback = true;
        return;
      }
      values[j] = std::move(*v);
    }
    part.heap.offer(values, i);
    bound = part.heap.first_bound();
  }
  }
}

// The k first nodes of a one-node MATCH (with its WHERE) by the keys, read
// from the candidates (a property of the node straight from its record),
// the parts on the worker pool; the kept nodes are bound and projected, no
// row is built for any other node. Nothing when the plain clauses must run
// instead: a MATCH after earlier rows or with a planner hint, items that
// can fail, keys of kinds the order cannot rank against each other, or a
// key or condition that fails to evaluate (the plain clauses then report
// it as they do).
std::optional<ExecResult<ResultSet>> scan_top_k(const CypherExecutor& ex, const clause::FusedNodeScanTopK& c,
                                                const ResultSet& rs) {
  const NodePattern* node = lone_node_pattern(c.match_clause);
  if (!rs.rows.empty() || !node) return std::nullopt;
  // The first key is read (and so found not to fail) on every node that
  // passes the condition, so an item that is that key fails on none of the
  // rows the projection would see.
  const std::string first_key = c.order.empty() ? std::string() : c.order.front().expression.debug_text();
  for (const ProjectionItem& item : c.projection.items)
    if (!never_fails(item.expression) && item.expression.debug_text() != first_key) return std::nullopt;

  auto candidates = leading_candidates(ex, *node);
  if (!candidates) return ExecResult<ResultSet>(unexpected(std::move(candidates).error()));
  const std::vector<uint32_t>& nodes = *candidates;

  std::vector<Expression> keys;
  for (const OrderItem& item : c.order) keys.push_back(ex.fold_constant_expression(item.expression));
  std::optional<FastCondition> where;
  if (c.where_clause) where.emplace(ex.fold_constant_predicate(**c.where_clause));
  auto columns = key_columns(ex, *node, nodes, keys);
  if (!columns) return ExecResult<ResultSet>(unexpected(std::move(columns).error()));
  const bool where_cannot_fail = c.where_clause && predicate_never_fails(**c.where_clause, ex.params());
  const size_t parts = std::max<size_t>(1, (nodes.size() + kScanPart - 1) / kScanPart);
  std::vector<ScanPart> scanned;
  scanned.reserve(parts);
  for (size_t p = 0; p < parts; ++p)
    scanned.push_back(ScanPart{OrderedTopK(c.order, c.k, nodes.size()), KeyFamilies(keys.size())});
  auto run = [&](size_t p) {
    const size_t lo = p * kScanPart;
    scan_part(ex, nodes, lo, std::min(nodes.size(), lo + kScanPart), node->variable, keys, *columns,
              where ? &*where : nullptr, where_cannot_fail, scanned[p]);
  };
  if (parts > 1) {
    tbb::parallel_for(size_t{0}, parts, run);
  } else {
    run(0);
  }
  if (auto late = ex.check_deadline()) return ExecResult<ResultSet>(unexpected(std::move(*late)));
  OrderedTopK heap(c.order, c.k, nodes.size());
  KeyFamilies families(keys.size());
  for (ScanPart& part : scanned) {
    if (part.fallback || part.late || !families.admit_all(part.families)) return std::nullopt;
    heap.merge(std::move(part.heap));
  }
  ResultSet top;
  for (size_t i : std::move(heap).into_sorted()) {
    BindingRow row;
    if (node->variable) row.nodes.insert(*node->variable, nodes[i]);
    top.rows.push_back(std::move(row));
  }
  return project_now(ex, c.projection, std::move(top));
}

}  // namespace

namespace {

ExecResult<ResultSet> node_scan_top_k(const CypherExecutor& ex, const clause::FusedNodeScanTopK& c, ResultSet rs) {
  if (auto fast = scan_top_k(ex, c, rs)) return std::move(*fast);
  // Every matched row is projected, so an item that fails on any row fails
  // the query as the plain RETURN does; the key reads the nodes the
  // projected rows keep.
  auto matched = ex.execute_match(c.match_clause, std::move(rs), c.where_clause ? &**c.where_clause : nullptr);
  if (!matched) return matched;
  return project_then_top_k(ex, c.projection, std::move(*matched), c.order, c.k);
}

}  // namespace

ExecResult<ResultSet> execute_node_scan_top_k(const CypherExecutor& ex, const clause::FusedNodeScanTopK& c,
                                              ResultSet rs) {
  auto top = node_scan_top_k(ex, c, std::move(rs));
  if (!top || !c.ends_scope) return top;
  // As after the WITH it stands for: the clauses after it see its columns only.
  WithClause with;
  with.items = c.projection.items;
  end_scope(with, top->rows);
  return top;
}

}  // namespace ombrix::cypher
