/*
 * Recognises a condition between properties of two different variables and answers it from values
 * held per node index. pair_comparison splits the predicate into two sides, NodeValues loads one
 * property into a table of kinds and integers with every other value in a side store, and PairTest
 * looks up one node on each side and compares. Integer pairs are settled in the header; general()
 * here takes what is left, such as texts, floats, Nulls and sums that overflow. A table must be
 * filled before several threads read it, because a lazy table changes itself while being read.
 */
#include "graph/languages/cypher/executor/pair_tests.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/stream/group_nodes.h"
#include "graph/storage/node_columns.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix::cypher {
namespace {

// A parameter missing from the map gives none, which makes pair_side refuse the whole side. A
// constant that is Null is still a constant and comes back as a value.
std::optional<Value> constant_of(const Expression& e, const PatternParams* params) {
  if (const auto* l = e.as<expr::Literal>()) return l->value;
  if (const auto* p = e.as<expr::Parameter>()) {
    if (!params) return std::nullopt;
    auto it = params->find(p->name);
    if (it == params->end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

// Takes a bare property, or a property and a constant in either order. An operator with a property
// on both sides (a.x + a.y) or on neither gives none. For 10 - a.age the constant is 10 and
// constant_first is true.
std::optional<PairSide> pair_side(const Expression& e, const PatternParams* params) {
  if (const auto* p = e.as<expr::PropertyAccess>()) return PairSide{p->variable, p->property, nullptr, Value::null(), false};
  const std::optional<ArithmeticParts> x = arithmetic_parts(e);
  if (!x) return std::nullopt;
  const auto* l = x->left->as<expr::PropertyAccess>();
  const auto* r = x->right->as<expr::PropertyAccess>();
  if (l && !r) {
    std::optional<Value> c = constant_of(*x->right, params);
    if (!c) return std::nullopt;
    return PairSide{l->variable, l->property, x->join, std::move(*c), false};
  }
  if (r && !l) {
    std::optional<Value> c = constant_of(*x->left, params);
    if (!c) return std::nullopt;
    return PairSide{r->variable, r->property, x->join, std::move(*c), true};
  }
  return std::nullopt;
}

bool int_compare(int64_t a, ComparisonOp op, int64_t b) {
  switch (op) {
    case ComparisonOp::Equals: return a == b;
    case ComparisonOp::NotEquals: return a != b;
    case ComparisonOp::LessThan: return a < b;
    case ComparisonOp::LessThanEq: return a <= b;
    case ComparisonOp::GreaterThan: return a > b;
    case ComparisonOp::GreaterThanEq: return a >= b;
    default: return false;
  }
}

// A side's value from its node's read: the integer when it stays one
// (`is_int`), else in `out`. An error of the join is the query's.
ExecResult<bool> side_value(const PairSide& s, const NodeValues::Read& r, int64_t& i, Value& out) {
  if (!s.join) {
    if (r.is_int) {
      i = r.i;
      return true;
    }
    out = r.v ? *r.v : Value::null();
    return false;
  }
  // The common + and - of an integer constant stay integers while exact.
  if (r.is_int && s.constant.is(ValueTag::Int64) && (s.join == add_values || s.join == subtract_values)) {
    const int64_t c = s.constant.as_int64();
    bool overflow = false;
    if (s.join == add_values) {
      overflow = __builtin_add_overflow(r.i, c, &i);
    } else {
      // Subtraction depends on the order: with a property of 3 and a constant of 10, constant
      // first gives 7 and constant last gives -7.
      overflow = s.constant_first ? __builtin_sub_overflow(c, r.i, &i) : __builtin_sub_overflow(r.i, c, &i);
    }
    // After an overflow `i` holds a wrapped number. The join below starts again from r.i, and
    // returning false tells the caller to use `out` instead.
    if (!overflow) return true;
  }
  const Value own = r.is_int ? Value::int64(r.i) : (r.v ? *r.v : Value::null());
  auto joined = s.constant_first ? s.join(s.constant, own) : s.join(own, s.constant);
  if (!joined) return unexpected(std::move(joined).error());
  out = std::move(*joined);
  return false;
}

}  // namespace

// The right side is only looked at once the left has been accepted. For b.age > a.age + 40 the
// left is b.age without a join and the right is a.age joined with 40.
std::optional<PairComparison> pair_comparison(const Predicate& p, const PatternParams* params) {
  const auto* c = p.as<pred::Comparison>();
  if (!c || c->op == ComparisonOp::RegexMatch) return std::nullopt;
  std::optional<PairSide> l = pair_side(*c->left, params);
  std::optional<PairSide> r = l ? pair_side(*c->right, params) : std::nullopt;
  if (!l || !r || l->variable == r->variable) return std::nullopt;
  return PairComparison{std::move(*l), std::move(*r), c->op};
}

// ---- NodeValues ----

NodeValues::Read NodeValues::slot_read(uint8_t kind, int64_t i) const {
  // `i` is the number itself for kInt but a position in others_ for kOther. Any other kind gives
  // the empty Read, which stands for Null.
  switch (kind) {
    case kInt: return Read{true, i, nullptr};
    case kOther: return Read{false, 0, &others_[static_cast<size_t>(i)]};
    default: return Read{};
  }
}

// For Null `i` is left as it was, since slot_read ignores it there. The method is const so that
// read() can call it, yet it appends to others_, so two calls must not overlap.
void NodeValues::put(Value v, uint8_t& kind, int64_t& i) const {
  if (v.is_null()) {
    kind = kNull;
  } else if (v.is(ValueTag::Int64)) {
    kind = kInt;
    i = v.as_int64();
  } else {
    kind = kOther;
    i = static_cast<int64_t>(others_.size());
    others_.push_back(std::move(v));
  }
}

ExecResult<void> NodeValues::fill(const CypherExecutor& ex, const std::vector<uint32_t>& nodes,
                                  std::optional<InternedKey> type, bool pooled) {
  filled_ = true;
  size_t bound = 0;
  // The tables are indexed by node, not by place in the list: nodes 3 and 7 need 8 slots, six of
  // which stay kUnread. The addition is done in size_t so that the highest 32-bit index does not
  // wrap to 0.
  for (uint32_t n : nodes) bound = std::max(bound, size_t{n} + 1);
  kinds_.assign(bound, kUnread);
  ints_.assign(bound, 0);
  // The kept column answers the integers and texts it holds (a column of
  // floats is left to the records); what it
  // lacks (absent cells: other kinds, Null, a virtual name) is read from
  // the record.
  const NodePropertyColumn* column = nullptr;
  // Shares ownership of the column, so the bare pointer beside it stays valid through the loop
  // below.
  std::shared_ptr<const NodePropertyColumn> kept;
  if (type && nodes.size() >= 4096) {
    auto cols = kept_node_columns(ex, nodes, *type, {property_});
    if (!cols) return unexpected(std::move(cols).error());
    // The loop below reads the column by position in `nodes`, so a column over a list of another
    // length would give values to the wrong nodes.
    if (!cols->empty() && (*cols)[0] && (*cols)[0]->kind != NodePropertyColumn::Kind::Float &&
        (*cols)[0]->nodes->size() == nodes.size()) {
      kept = (*cols)[0];
      column = kept.get();
    }
  }
  std::vector<uint32_t> from_records;
  if (column) {
    for (size_t at = 0; at < nodes.size(); ++at) {
      // `at` is the place in the column and `n` the slot in the tables: when nodes[5] is 42, cell
      // 5 fills slot 42.
      const uint32_t n = nodes[at];
      if (column->kind == NodePropertyColumn::Kind::Int) {
        if (column->present[at]) {
          kinds_[n] = kInt;
          ints_[n] = column->ints[at];
          continue;
        }
      } else if (column->codes[at] != NodePropertyColumn::kAbsent) {
        kinds_[n] = kOther;
        ints_[n] = static_cast<int64_t>(others_.size());
        others_.push_back(Value::string(column->texts[column->codes[at]]));
        continue;
      }
      from_records.push_back(n);
    }
  }
  const std::vector<uint32_t>& reads = column ? from_records : nodes;
  if (!pooled || reads.size() < 4096) {
    for (size_t at = 0; at < reads.size(); ++at) {
      // The deadline is looked at once per 4096 reads, first at index 4095, so a shorter list
      // never asks.
      if (at % 4096 == 4095)
        if (auto late = ex.check_deadline()) return unexpected(std::move(*late));
      put(node_component(g_, reads[at], property_), kinds_[reads[at]], ints_[reads[at]]);
    }
    return {};
  }
  // Read on the pool, then kept in node order.
  std::vector<Value> values(reads.size());
  std::atomic<bool> late{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, reads.size(), 2048), [&](const tbb::blocked_range<size_t>& r) {
    if (late.load(std::memory_order_relaxed)) return;
    if (ex.check_deadline()) {
      late.store(true, std::memory_order_relaxed);
      return;
    }
    // Each range writes only its own places in `values`, which needs no lock. put() has to wait
    // until the pool is done, because it appends to the shared others_.
    for (size_t at = r.begin(); at < r.end(); ++at) values[at] = node_component(g_, reads[at], property_);
  });
  // Ranges that gave up left places unread, so the fill fails as a whole rather than keep them.
  if (late.load()) return unexpected(std::string(kQueryTimedOut));
  for (size_t at = 0; at < reads.size(); ++at) put(std::move(values[at]), kinds_[reads[at]], ints_[reads[at]]);
  return {};
}

// A type without a list leaves the tables empty. Without a type the list is every index below the
// graph's bound, and fill() gets no type and so goes straight to the records.
ExecResult<void> NodeValues::fill_type_of(const CypherExecutor& ex, const NodePattern& node) {
  const DirGraph& g = ex.graph();
  std::vector<uint32_t> list;
  std::optional<InternedKey> type;
  if (node.node_type) {
    if (auto l = g.type_indices.get(*node.node_type)) list = l->to_vec();
    type = intern_key(*node.node_type);
  } else {
    list.resize(g.graph.node_bound());
    for (size_t v = 0; v < list.size(); ++v) list[v] = static_cast<uint32_t>(v);
  }
  return fill(ex, list, type, g.graph.has_stable_graph());
}

// Tries the filled slot, then the lazy store, then the record. In the last case the result may
// point into `scratch`, which must stay alive and unchanged while the Read is in use.
NodeValues::Read NodeValues::read(uint32_t node, Value& scratch) const {
  if (node < kinds_.size() && kinds_[node] != kUnread) return slot_read(kinds_[node], ints_[node]);
  if (lazy_) {
    if (auto it = kept_.find(node); it != kept_.end()) return slot_read(it->second.first, it->second.second);
    std::pair<uint8_t, int64_t> slot{kNull, 0};
    put(node_component(g_, node, property_), slot.first, slot.second);
    kept_.emplace(node, slot);
    return slot_read(slot.first, slot.second);
  }
  scratch = node_component(g_, node, property_);
  if (scratch.is_null()) return Read{};
  if (scratch.is(ValueTag::Int64)) return Read{true, scratch.as_int64(), nullptr};
  return Read{false, 0, &scratch};
}

// ---- PairTest ----

namespace {

// The integer a side adds to its property's integer: 0 without a join, c
// for + c (either order) and - c; none for c - x and the other rules.
std::optional<int64_t> integer_shift(const PairSide& s) {
  if (!s.join) return 0;
  if (!s.constant.is(ValueTag::Int64)) return std::nullopt;
  const int64_t c = s.constant.as_int64();
  if (s.join == add_values) return c;
  // x - 3 becomes a shift of -3. The lowest int64 has no positive counterpart to negate to, and c
  // - x flips the property's sign, which no shift can express.
  if (s.join == subtract_values && !s.constant_first && c != std::numeric_limits<int64_t>::min()) return -c;
  return std::nullopt;
}

}  // namespace

// Both tables are held by bare pointer and must outlive the test.
PairTest::PairTest(PairComparison c, const NodeValues* left, const NodeValues* right)
    : c_(std::move(c)), left_(left), right_(right) {
  const std::optional<int64_t> l = integer_shift(c_.left), r = integer_shift(c_.right);
  // One side without a shift rules out the integer path for both. The zeros stored in its place
  // are then not used, since holds() asks ints_ first.
  ints_ = l && r;
  left_shift_ = l.value_or(0);
  right_shift_ = r.value_or(0);
}

// Each side has its own scratch value, because both Reads may point into theirs at the same time.
ExecResult<bool> PairTest::general(uint32_t x, uint32_t y, const CypherExecutor* ex) const {
  Value xs, ys, xv, yv;
  const NodeValues::Read xr = left_->read(x, xs);
  const NodeValues::Read yr = right_->read(y, ys);
  int64_t xi = 0, yi = 0;
  auto xint = side_value(c_.left, xr, xi, xv);
  if (!xint) return unexpected(std::move(xint).error());
  auto yint = side_value(c_.right, yr, yi, yv);
  if (!yint) return unexpected(std::move(yint).error());
  if (*xint && *yint) return int_compare(xi, c_.op, yi);
  // Only one side is an integer here, so it is wrapped to let two Values be compared: 50 against
  // 9.5 + 40 compares Int64 50 with the 49.5 that the join returned.
  if (*xint) xv = Value::int64(xi);
  if (*yint) yv = Value::int64(yi);
  // As the WHERE over a row: a Null side makes the comparison unknown,
  // which keeps nothing.
  if (xv.is_null() || yv.is_null()) return false;
  return evaluate_comparison(xv, c_.op, yv, ex);
}

}  // namespace ombrix::cypher
