// Grouping and aggregate functions of RETURN and WITH, clause by clause:
// forming the groups (by node identity first, then by value), the fast
// accumulator walk for simple aggregates and the general evaluation of
// aggregate expressions.
#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/core/value_operations.h"
#include "graph/languages/cypher/executor/aggregate_support.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/where_clause.h"

namespace ombrix::cypher {

namespace {

using Rows = std::span<const BindingRow* const>;

// Row numbers index rs.rows in execute_grouped_aggregation, so they stay usable while that table
// is left unchanged. After groups merge, the numbers run group by group and need not ascend.
struct Members {
  std::vector<uint32_t> rows;
};

// Stands in for "the row" where an expression beside an aggregate needs a single row: a
// percentile's p, a slice bound, a list index. An empty group yields one shared empty row, so
// constants still evaluate there; the static lifetime keeps the returned reference valid.
const BindingRow& first_or_empty(Rows rows) {
  static const BindingRow empty;
  return rows.empty() ? empty : *rows.front();
}

// ---- aggregate functions ----------------------------------------------------------

// The numbers of the first argument over the group (UniqueId, Int64 and
// Float64 as doubles; other values skipped), DISTINCT honoured.
ExecResult<std::vector<double>> collect_numbers(const CypherExecutor& ex, const expr::FunctionCall& call, Rows rows) {
  std::vector<double> out;
  out.reserve(rows.size());
  DistinctNumbers seen;
  for (const BindingRow* row : rows) {
    ExecResult<Value> v = ex.evaluate_expression(call.args[0], *row);
    if (!v) return unexpected(std::move(v).error());
    if (!is_numeric_value(*v)) continue;
    // Comes after the numeric test, so DistinctNumbers is offered numbers and nothing else.
    if (call.distinct && !seen.take(*v)) continue;
    out.push_back(numeric_as_double(*v));
  }
  return out;
}

// Ascending; NaNs (which order against nothing) go to the end so the sort
// stays well defined.
void sort_numbers(std::vector<double>& xs) {
  auto nan_start = std::partition(xs.begin(), xs.end(), [](double x) { return !std::isnan(x); });
  std::sort(xs.begin(), nan_start);
}

// Sum and average share one walk and differ just in which total is read at the end. Rows holding
// other kinds of value add nothing, but they are still shown to the total through note().
ExecResult<Value> sum_or_average(const CypherExecutor& ex, const expr::FunctionCall& call, Rows rows,
                                 bool average) {
  NumericTotal total;
  DistinctNumbers seen;
  for (const BindingRow* row : rows) {
    ExecResult<Value> v = ex.evaluate_expression(call.args[0], *row);
    if (!v) return unexpected(std::move(v).error());
    // Must stay ahead of the two skips below; moved after them, a first row with a non-numeric
    // value would no longer be noted.
    total.note(*v);  // a sum's kind follows the first row's value, taken or not
    if (!is_numeric_value(*v)) continue;
    if (call.distinct && !seen.take(*v)) continue;
    total.add(*v);
  }
  if (average) return total.average();
  return total.sum();
}

// Counts distinct non-null values in three separate sets. A variable bound to a node or an edge is
// counted by its id without evaluating it; everything else goes through the evaluator and is
// compared as a value.
ExecResult<Value> count_distinct(const CypherExecutor& ex, const Expression& arg, Rows rows) {
  const auto* var = arg.as<expr::Variable>();
  // Nodes and edges need separate sets because their ids are plain numbers: node 4 and edge 4 in
  // one set would count as one.
  absl::flat_hash_set<uint32_t> nodes;
  absl::flat_hash_set<uint32_t> edges;
  absl::flat_hash_set<Value> values;
  int64_t unmatched_nan = 0;  // values holding a NaN equal nothing, not even themselves
  for (const BindingRow* row : rows) {
    // A value stored under the variable's name takes precedence over a node or edge binding of the
    // same name, so the id shortcut applies only when there is no such value.
    if (var && !row->values.get(var->name)) {
      if (const uint32_t* n = row->nodes.get(var->name)) {
        nodes.insert(*n);
        continue;
      }
      if (const EdgeBinding* e = row->edges.get(var->name)) {
        edges.insert(e->edge);
        continue;
      }
    }
    ExecResult<Value> v = ex.evaluate_expression(arg, *row);
    if (!v) return unexpected(std::move(v).error());
    if (v->is_null()) continue;
    // Each such value counts on its own and stays out of the set. The values 1, 1, NaN, NaN and
    // null give 1 from the set plus 2 here, so 3.
    if (value_holds_nan(*v)) {
      ++unmatched_nan;
      continue;
    }
    values.insert(std::move(*v));
  }
  return Value::int64(static_cast<int64_t>(nodes.size() + edges.size() + values.size()) + unmatched_nan);
}

// Uses the same Accumulator as the fast walk, so a min or max follows the same rules on either
// path. DISTINCT is not passed in, since repeated values cannot change an extreme.
ExecResult<Value> min_or_max(const CypherExecutor& ex, const Expression& arg, Rows rows, bool min) {
  Accumulator acc;
  const AggregateKind kind = min ? AggregateKind::Min : AggregateKind::Max;
  for (const BindingRow* row : rows) {
    ExecResult<Value> v = ex.evaluate_expression(arg, *row);
    if (!v) return unexpected(std::move(v).error());
    acc.add(*v, kind);
  }
  return acc.result(kind);
}

// Keeps the values in row order and leaves out nulls. With no rows, or nulls alone, the result is
// an empty list and not null.
ExecResult<Value> collect(const CypherExecutor& ex, const expr::FunctionCall& call, Rows rows) {
  ValueList out;
  absl::flat_hash_set<Value> seen;
  for (const BindingRow* row : rows) {
    ExecResult<Value> v = ex.evaluate_expression(call.args[0], *row);
    if (!v) return unexpected(std::move(v).error());
    if (v->is_null()) continue;
    // DISTINCT compares values (1 and "1" differ); a NaN equals nothing.
    if (call.distinct && !value_holds_nan(*v) && !seen.insert(*v).second) continue;
    // The set above was given an lvalue and keeps its own copy, so this value is still intact and
    // can be moved into the list.
    out.push_back(std::move(*v));
  }
  return Value::list(std::move(out));
}

// Sample variance in two passes, first the mean and then the squared distances from it; root turns
// it into the standard deviation. For 2, 4, 6 the mean is 4, the squares add up to 8, the variance
// is 8 / 2 = 4 and the deviation 2.
ExecResult<Value> spread(const CypherExecutor& ex, const expr::FunctionCall& call, Rows rows, bool root) {
  auto xs = collect_numbers(ex, call, rows);
  if (!xs) return unexpected(std::move(xs).error());
  const size_t n = xs->size();
  // The divisor is n - 1, so a single number would divide by zero, and no numbers would already
  // divide by zero in the mean.
  if (n <= 1) return Value::null();
  double mean = 0.0;
  for (double x : *xs) mean += x;
  mean /= static_cast<double>(n);
  double squares = 0.0;
  for (double x : *xs) squares += (x - mean) * (x - mean);
  const double variance = squares / static_cast<double>(n - 1);
  return Value::float64(root ? std::sqrt(variance) : variance);
}

// Returns a Float64 even when the inputs are integers, and null when the group holds no numbers.
ExecResult<Value> median(const CypherExecutor& ex, const expr::FunctionCall& call, Rows rows) {
  auto xs = collect_numbers(ex, call, rows);
  if (!xs) return unexpected(std::move(xs).error());
  const size_t n = xs->size();
  if (n == 0) return Value::null();
  sort_numbers(*xs);
  // With an even count the two middle elements are averaged: for 1, 3, 5, 9 n / 2 is 2, so indexes
  // 1 and 2 give (3 + 5) / 2 = 4.
  if (n % 2 == 1) return Value::float64((*xs)[n / 2]);
  return Value::float64(((*xs)[n / 2 - 1] + (*xs)[n / 2]) / 2.0);
}

// The continuous form interpolates between two neighbours, while the discrete form returns a
// number that occurs in the group. Both p and its range are checked before the empty test, so a
// bad p is an error even for a group without numbers.
ExecResult<Value> percentile(const CypherExecutor& ex, const expr::FunctionCall& call, Rows rows, bool cont) {
  const std::string name = cont ? "percentile_cont" : "percentile_disc";
  if (call.args.size() != 2)
    return unexpected(name + "() requires 2 arguments: " + name + "(expr, p)");
  auto xs = collect_numbers(ex, call, rows);
  if (!xs) return unexpected(std::move(xs).error());
  // p is evaluated once, against the first row, and not per row; a p that varies between rows
  // takes the first row's value.
  ExecResult<Value> p = ex.evaluate_expression(call.args[1], first_or_empty(rows));
  if (!p) return unexpected(std::move(p).error());
  if (!is_numeric_value(*p)) return unexpected(name + "(): p must be numeric");
  const double q = numeric_as_double(*p);
  // Written as a negated range because a NaN fails both comparisons and so ends up in the error;
  // testing q < 0 || q > 1 would let it through to the index arithmetic.
  if (!(q >= 0.0 && q <= 1.0)) return unexpected(name + "(): p must be between 0 and 1");
  const size_t n = xs->size();
  if (n == 0) return Value::null();
  sort_numbers(*xs);
  const std::vector<double>& v = *xs;
  if (cont) {
    if (n == 1) return Value::float64(v[0]);
    // d is a fractional index into the sorted numbers. For 10, 20, 30, 40 and q = 0.5, d is 1.5,
    // lo is 1 and hi is 2, giving 20 + 0.5 * 10 = 25. At q = 1, d is n - 1, so hi stays on the
    // last element.
    const double d = static_cast<double>(n - 1) * q;
    const size_t lo = static_cast<size_t>(std::floor(d));
    const size_t hi = static_cast<size_t>(std::ceil(d));
    return Value::float64(v[lo] + (d - std::floor(d)) * (v[hi] - v[lo]));
  }
  // i is a rank counted from 1: four numbers and q = 0.5 give rank 2, the element at index 1.
  size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(n)));
  // q = 0 gives rank 0, and i - 1 would then wrap round in the unsigned type, so the lowest rank
  // is raised to 1.
  i = std::clamp<size_t>(i, 1, n);
  return Value::float64(v[i - 1]);
}

// Computes one aggregate call over the group by its exact name. A name that is_aggregate_name
// accepts needs a branch here too, or the call ends in the error at the bottom.
ExecResult<Value> aggregate_call(const CypherExecutor& ex, const expr::FunctionCall& call, Rows rows) {
  const std::string& name = call.name;
  // The branches below read args[0] without checking, so a call without arguments has to stop
  // here.
  if (call.args.empty()) return unexpected(name + "() requires an argument");
  if (name == "count") {
    // Counts rows without evaluating anything, so rows full of nulls count as well; count(expr)
    // below skips the nulls.
    if (call.args.size() == 1 && is_star(call.args[0])) return Value::int64(static_cast<int64_t>(rows.size()));
    if (call.distinct) return count_distinct(ex, call.args[0], rows);
    int64_t n = 0;
    for (const BindingRow* row : rows) {
      ExecResult<Value> v = ex.evaluate_expression(call.args[0], *row);
      if (!v) return unexpected(std::move(v).error());
      if (!v->is_null()) ++n;
    }
    return Value::int64(n);
  }
  if (name == "sum") return sum_or_average(ex, call, rows, false);
  if (name == "avg" || name == "mean" || name == "average") return sum_or_average(ex, call, rows, true);
  if (name == "min" || name == "max") return min_or_max(ex, call.args[0], rows, name == "min");
  if (name == "collect") return collect(ex, call, rows);
  if (name == "stdev" || name == "std") return spread(ex, call, rows, true);
  if (name == "variance" || name == "var_samp") return spread(ex, call, rows, false);
  if (name == "median") return median(ex, call, rows);
  if (name == "percentile_cont") return percentile(ex, call, rows, true);
  if (name == "percentile_disc") return percentile(ex, call, rows, false);
  return unexpected("Unknown aggregate function: " + name);
}

// ---- aggregate expressions ----------------------------------------------------------

ExecResult<Value> evaluate_aggregate(const CypherExecutor& ex, const Expression& e, Rows rows);

// Evaluates both operands over the same rows and then joins the two results, as in sum(a) /
// count(b). The left side goes first, so its error is the one reported when both would fail.
template <class Combine>
ExecResult<Value> combine_aggregates(const CypherExecutor& ex, const Expression& l, const Expression& r, Rows rows,
                                     Combine combine) {
  ExecResult<Value> a = evaluate_aggregate(ex, l, rows);
  if (!a) return a;
  ExecResult<Value> b = evaluate_aggregate(ex, r, rows);
  if (!b) return b;
  return combine(*a, *b);
}

// A list element as the text of a sliced aggregate shows it.
void append_list_element_text(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::String:
      out += '"';
      for (char c : v.as_string()) {
        // Backslash and quote are escaped so that a quote inside the text cannot be taken for its
        // end: a"b is written as "a\"b".
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
      }
      out += '"';
      return;
    case ValueTag::Boolean: out += v.as_boolean() ? "true" : "false"; return;
    case ValueTag::Null: out += "null"; return;
    // A node is written as its id inside a quoted marker, so node 7 appears as "__nref:7" and not
    // as a bare number.
    case ValueTag::NodeRef: out += "\"__nref:" + std::to_string(v.as_node_ref()) + "\""; return;
    default: out += value_to_string(v); return;
  }
}

// Reads one bound against the group's first row. Integers pass as they are and floats are
// truncated; any other kind, null included, is an error naming the bound through which.
ExecResult<int64_t> slice_bound(const CypherExecutor& ex, const Expression& e, Rows rows, const char* which) {
  ExecResult<Value> v = ex.evaluate_expression(e, first_or_empty(rows));
  if (!v) return unexpected(std::move(v).error());
  if (v->is(ValueTag::Int64)) return v->as_int64();
  if (v->is(ValueTag::Float64)) return truncate_to_int64(v->as_float64());
  return unexpected(std::string("Slice ") + which + " must be integer, got " + v->debug_text());
}

// The result is a string that looks like a list, not a list value. Bounds that meet or cross, such
// as [3..1], leave the loop without a turn and give "[]".
ExecResult<Value> slice_aggregate(const CypherExecutor& ex, const expr::ListSlice& s, Rows rows) {
  ExecResult<Value> base = evaluate_aggregate(ex, *s.expr, rows);
  if (!base) return base;
  const ValueList items = value_as_list(*base);
  const int64_t len = static_cast<int64_t>(items.size());
  // Negative bounds count from the end, and the clamp keeps the result within 0 to len so the loop
  // cannot index outside the items. With len 5, -2 becomes 3, -9 becomes -4 and then 0, and 9
  // becomes 5.
  auto resolve = [len](int64_t b) { return std::clamp<int64_t>(b < 0 ? b + len : b, 0, len); };
  int64_t start = 0;
  int64_t end = len;
  if (s.start) {
    auto b = slice_bound(ex, **s.start, rows, "start");
    if (!b) return unexpected(std::move(b).error());
    start = resolve(*b);
  }
  if (s.end) {
    auto b = slice_bound(ex, **s.end, rows, "end");
    if (!b) return unexpected(std::move(b).error());
    end = resolve(*b);
  }
  std::string out = "[";
  for (int64_t i = start; i < end; ++i) {
    if (i > start) out += ", ";
    append_list_element_text(out, items[static_cast<size_t>(i)]);
  }
  out += "]";
  return Value::string(std::move(out));
}

// Computes the list over the group, then picks one element with an index read from the first row.
// An index that is no Int64 gives null here, unlike a slice bound, which gives an error.
ExecResult<Value> index_aggregate(const CypherExecutor& ex, const expr::IndexAccess& ia, Rows rows) {
  ExecResult<Value> base = evaluate_aggregate(ex, *ia.expr, rows);
  if (!base) return base;
  ValueList items = value_as_list(*base);
  ExecResult<Value> index = ex.evaluate_expression(*ia.index, first_or_empty(rows));
  if (!index) return index;
  if (!index->is(ValueTag::Int64)) return Value::null();
  int64_t i = index->as_int64();
  const int64_t len = static_cast<int64_t>(items.size());
  // Negative indexes count from the end: in a list of 3, -1 becomes 2, while -4 becomes -1 and
  // falls to the null below.
  if (i < 0) i += len;
  if (i < 0 || i >= len) return Value::null();
  // items is a local list that is not used again, so the element can be moved out instead of
  // copied.
  return std::move(items[static_cast<size_t>(i)]);
}

// A scalar function over aggregate results, e.g. round(avg(x), 2): the
// arguments are computed first and handed to the function under hidden names.
ExecResult<Value> scalar_over_aggregates(const CypherExecutor& ex, const expr::FunctionCall& call, Rows rows) {
  // Holds the computed arguments and nothing else, so the group's own variables cannot clash with
  // the hidden names. For round(avg(x), 2) the evaluator sees round(__agg_arg_0, __agg_arg_1).
  BindingRow hidden;
  expr::FunctionCall copy{call.name, {}, call.distinct};
  copy.args.reserve(call.args.size());
  for (size_t i = 0; i < call.args.size(); ++i) {
    const Expression& arg = call.args[i];
    // An argument without an aggregate has no group-wide meaning and is read from the first row,
    // or from the empty row when there is none.
    ExecResult<Value> v = contains_aggregate(arg) ? evaluate_aggregate(ex, arg, rows)
                                                  : ex.evaluate_expression(arg, first_or_empty(rows));
    if (!v) return v;
    std::string name = "__agg_arg_" + std::to_string(i);
    hidden.values.insert(name, std::move(*v));
    copy.args.push_back(Expression::variable(std::move(name)));
  }
  return ex.evaluate_expression(Expression(std::move(copy)), hidden);
}

// Every aggregate call inside `e` that contains_aggregate sees, outermost
// first, not descending into the calls themselves.
void find_aggregate_calls(const Expression& e, std::vector<const Expression*>& out);

// Walks a predicate for find_aggregate_calls, left operand before right. Predicate kinds not named
// here contribute no calls.
void find_in_predicate(const Predicate& p, std::vector<const Expression*>& out) {
  using namespace pred;
  auto both = [&](const Expression& a, const Expression& b) {
    find_aggregate_calls(a, out);
    find_aggregate_calls(b, out);
  };
  if (const auto* c = p.as<Comparison>()) return both(*c->left, *c->right);
  if (const auto* a = p.as<And>()) {
    find_in_predicate(*a->left, out);
    find_in_predicate(*a->right, out);
    return;
  }
  if (const auto* o = p.as<Or>()) {
    find_in_predicate(*o->left, out);
    find_in_predicate(*o->right, out);
    return;
  }
  if (const auto* x = p.as<Xor>()) {
    find_in_predicate(*x->left, out);
    find_in_predicate(*x->right, out);
    return;
  }
  if (const auto* n = p.as<Not>()) return find_in_predicate(*n->operand, out);
  if (const auto* s = p.as<StartsWith>()) return both(*s->expr, *s->pattern);
  if (const auto* s = p.as<EndsWith>()) return both(*s->expr, *s->pattern);
  if (const auto* s = p.as<Contains>()) return both(*s->expr, *s->pattern);
  if (const auto* s = p.as<InExpression>()) return both(*s->expr, *s->list_expr);
  // Both the tested expression and the members of a literal list can hold aggregates, so each is
  // searched.
  if (const auto* s = p.as<In>()) {
    find_aggregate_calls(*s->expr, out);
    for (const Expression& x : s->list) find_aggregate_calls(x, out);
  }
}

// The collected pointers lead into the expression tree of e, which must outlive them. A further
// expression kind that contains_aggregate looks into needs a branch here as well; otherwise its
// calls would not be computed and bound before the final evaluation.
void find_aggregate_calls(const Expression& e, std::vector<const Expression*>& out) {
  using namespace expr;
  if (!contains_aggregate(e)) return;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, FunctionCall>) {
          if (is_aggregate_name(x.name)) {
            // Stops at the aggregate itself, since aggregate_call evaluates the arguments row by
            // row. Other functions are searched through their arguments.
            out.push_back(&e);
          } else {
            for (const Expression& a : x.args) find_aggregate_calls(a, out);
          }
        } else if constexpr (std::is_same_v<T, Add> || std::is_same_v<T, Subtract> || std::is_same_v<T, Multiply> ||
                             std::is_same_v<T, Divide> || std::is_same_v<T, Modulo> || std::is_same_v<T, Concat>) {
          find_aggregate_calls(*x.left, out);
          find_aggregate_calls(*x.right, out);
        } else if constexpr (std::is_same_v<T, IndexAccess>) {
          find_aggregate_calls(*x.expr, out);
          find_aggregate_calls(*x.index, out);
        } else if constexpr (std::is_same_v<T, Negate>) {
          find_aggregate_calls(*x.operand, out);
        } else if constexpr (std::is_same_v<T, ExprPropertyAccess>) {
          find_aggregate_calls(*x.expr, out);
        } else if constexpr (std::is_same_v<T, ListSlice>) {
          find_aggregate_calls(*x.expr, out);
          if (x.start) find_aggregate_calls(**x.start, out);
          if (x.end) find_aggregate_calls(**x.end, out);
        } else if constexpr (std::is_same_v<T, Case>) {
          if (x.operand) find_aggregate_calls(**x.operand, out);
          for (const WhenClause& w : x.when_clauses) {
            // A WHEN condition is either a predicate or an expression, so at most one of these two
            // tests matches.
            if (const auto* pb = std::get_if<PredBox>(&w.condition.v)) find_in_predicate(**pb, out);
            if (const auto* eb = std::get_if<ExprBox>(&w.condition.v)) find_aggregate_calls(**eb, out);
            find_aggregate_calls(w.result, out);
          }
          if (x.else_expr) find_aggregate_calls(**x.else_expr, out);
        } else if constexpr (std::is_same_v<T, ListComprehension>) {
          find_aggregate_calls(*x.list_expr, out);
          if (x.map_expr) find_aggregate_calls(**x.map_expr, out);
        } else if constexpr (std::is_same_v<T, MapProjection>) {
          for (const MapProjectionItem& item : x.items)
            if (const auto* a = std::get_if<MapProjectionItem::Alias>(&item.v)) find_aggregate_calls(a->expr, out);
        } else if constexpr (std::is_same_v<T, MapLiteral>) {
          for (const auto& [k, v] : x.entries) find_aggregate_calls(v, out);
        } else if constexpr (std::is_same_v<T, PredicateExpr>) {
          find_in_predicate(*x.predicate, out);
        }
      },
      e.v);
}

// Any other expression holding aggregates (CASE, negation, comparisons...):
// each aggregate call is computed over the group and bound under its
// rendered text, where the evaluator looks aggregate results up.
ExecResult<Value> expression_over_aggregates(const CypherExecutor& ex, const Expression& e, Rows rows) {
  // A clone, because the aggregate results are added to it. The parts of e outside the aggregates
  // read their variables from this copy of the first row.
  BindingRow row = first_or_empty(rows).clone();
  std::vector<const Expression*> calls;
  find_aggregate_calls(e, calls);
  // The calls are computed before e is evaluated, also those in CASE branches that will not be
  // taken, so an error in such a branch still fails the expression.
  for (const Expression* c : calls) {
    ExecResult<Value> v = aggregate_call(ex, *c->as<expr::FunctionCall>(), rows);
    if (!v) return v;
    // The key must be the text the evaluator renders for the same call; if the two differ, the
    // result is not found.
    row.values.insert(expression_to_string(*c), std::move(*v));
  }
  return ex.evaluate_expression(e, row);
}

// The recursive entry point for any expression over a group. Arithmetic is split first, so both
// operands come back through here; calls, indexes and slices have their own paths, and other
// shapes holding aggregates are handled by binding results into a row.
ExecResult<Value> evaluate_aggregate(const CypherExecutor& ex, const Expression& e, Rows rows) {
  if (const std::optional<ArithmeticParts> x = arithmetic_parts(e))
    return combine_aggregates(ex, *x->left, *x->right, rows, x->join);
  switch (e.tag()) {
    case ExprTag::FunctionCall: {
      const auto& call = *e.as<expr::FunctionCall>();
      if (is_aggregate_name(call.name)) return aggregate_call(ex, call, rows);
      return scalar_over_aggregates(ex, call, rows);
    }
    case ExprTag::IndexAccess: {
      const auto& ia = *e.as<expr::IndexAccess>();
      // If just the index holds an aggregate, as in xs[count(y)], the case breaks out to the
      // general path below.
      if (contains_aggregate(*ia.expr)) return index_aggregate(ex, ia, rows);
      break;
    }
    case ExprTag::ListSlice: {
      const auto& s = *e.as<expr::ListSlice>();
      if (contains_aggregate(*s.expr)) return slice_aggregate(ex, s, rows);
      break;
    }
    default: break;
  }
  if (contains_aggregate(e)) return expression_over_aggregates(ex, e, rows);
  // Without an aggregate the expression takes the first row's value, which is how n is read in
  // sum(x) + n. No rows means no value, hence null.
  if (rows.empty()) return Value::null();
  return ex.evaluate_expression(e, *rows.front());
}

// ---- the fast accumulator walk ----------------------------------------------------

struct SimpleItem {
  AggregateKind kind;
  const Expression* argument = nullptr;  // absent for count(*)
};

// The simple form of every aggregate item, or nothing when one is not a
// plain count/sum/avg/min/max call without DISTINCT.
std::optional<std::vector<SimpleItem>> simple_items(const std::vector<const Expression*>& aggregates) {
  std::vector<SimpleItem> out;
  for (const Expression* e : aggregates) {
    const auto* call = e->as<expr::FunctionCall>();
    if (!call || call->distinct || call->args.size() != 1) return std::nullopt;
    const bool star = is_star(call->args[0]);
    auto kind = simple_aggregate_kind(call->name, star);
    if (!kind) return std::nullopt;
    out.push_back(SimpleItem{*kind, star ? nullptr : &call->args[0]});
  }
  return out;
}

}  // namespace

// Splits the items into keys and aggregates, groups the row numbers by key, then builds one output
// row per group. rs is held by value and its rows are not changed, so the row pointers and numbers
// taken below stay valid to the end.
ExecResult<ResultSet> CypherExecutor::execute_grouped_aggregation(const ReturnClause& clause, ResultSet rs) const {
  const auto& items = clause.items;
  std::vector<size_t> key_pos;
  std::vector<size_t> agg_pos;
  for (size_t i = 0; i < items.size(); ++i) {
    (contains_aggregate(items[i].expression) ? agg_pos : key_pos).push_back(i);
  }
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ReturnItem& item : items) names.push_back(item_name(item));

  std::vector<const BindingRow*> all;
  all.reserve(rs.rows.size());
  for (const BindingRow& row : rs.rows) all.push_back(&row);

  ResultSet out;
  out.columns = names;

  // Only aggregates: one row over the whole table, also when it is empty.
  if (key_pos.empty()) {
    // With no keys an empty table still gives a row, for example count(*) as 0. With keys an empty
    // table forms no groups and gives no rows.
    BindingRow row;
    for (size_t i : agg_pos) {
      ExecResult<Value> v = evaluate_aggregate(*this, items[i].expression, all);
      if (!v) return unexpected(std::move(v).error());
      row.values.insert(names[i], std::move(*v));
    }
    out.rows.push_back(std::move(row));
    return out;
  }

  // Group keys, folded once; a property of a variable remembers the variable.
  std::vector<Expression> keys;
  // Points into keys, with null for a key that is not a property access.
  std::vector<const expr::PropertyAccess*> key_property;
  bool any_node_key = false;
  for (size_t i : key_pos) {
    keys.push_back(fold_constant_expression(items[i].expression));
  }
  // A separate loop on purpose: the pointers may be taken only once keys has its final size, since
  // growing the vector would move its elements and leave them dangling.
  for (const Expression& k : keys) {
    key_property.push_back(k.as<expr::PropertyAccess>());
    any_node_key = any_node_key || key_property.back() != nullptr;
  }

  if (auto late = check_deadline()) return unexpected(std::move(*late));

  size_t group_cap = std::numeric_limits<size_t>::max();
  // A limit allows stopping new groups early, with some room to spare: a hint of 5 gives max(10,
  // 13) = 13, a hint of 20 gives max(40, 28) = 40. With property keys the cap stays off, because
  // groups may still merge and a refused row could belong to one that is kept.
  if (clause.limit_hint && !any_node_key) group_cap = std::max(2 * *clause.limit_hint, *clause.limit_hint + 8);

  // First pass: rows in table order, keyed by node identity where possible.
  GroupTable<Members> first;
  for (size_t r = 0; r < rs.rows.size(); ++r) {
    const BindingRow& row = rs.rows[r];
    GroupKey key;
    key.reserve(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
      // For n.city the key is the node's id, so repeated rows of one node are grouped without
      // reading the property again. If the variable is not bound to a node in this row, the key is
      // evaluated like any other.
      if (key_property[k]) {
        if (const uint32_t* n = row.nodes.get(key_property[k]->variable)) {
          key.push_back(KeyElem{true, Value::node_ref(*n)});
          continue;
        }
      }
      // A key that fails to evaluate fails the clause, as the same item
      // would without an aggregate beside it.
      ExecResult<Value> v = evaluate_expression(keys[k], row);
      if (!v) return unexpected(std::move(v).error());
      key.push_back(KeyElem{false, std::move(*v)});
    }
    // At the cap no new group is opened, but the scan goes on, because later rows may still belong
    // to groups already formed and their aggregates need them. A refused row comes back as a
    // negative number and is dropped.
    const int64_t g = first.find_or_add(std::move(key), first.size() < group_cap);
    if (g >= 0) first.groups()[static_cast<size_t>(g)].payload.rows.push_back(static_cast<uint32_t>(r));
  }

  // Node identities become the values they stand for, each node read once
  // per key item; then groups with equal values merge, in first-group order.
  std::vector<GroupTable<Members>::Entry> groups;
  if (any_node_key) {
    // Keyed by node and key position together, because n.city and n.name on the same node are
    // different values.
    absl::flat_hash_map<std::pair<uint32_t, size_t>, Value> resolved;
    for (auto& g : first.groups()) {
      for (size_t k = 0; k < g.key.size(); ++k) {
        KeyElem& e = g.key[k];
        if (!e.node) continue;
        const uint32_t n = e.value.as_node_ref();
        auto [it, fresh] = resolved.try_emplace(std::pair{n, k});
        if (fresh) {
          // A row with just this node is enough, since the key is a property of that one variable.
          BindingRow only;
          only.nodes.insert(key_property[k]->variable, n);
          ExecResult<Value> v = evaluate_expression(keys[k], only);
          if (!v) return unexpected(std::move(v).error());
          it->second = std::move(*v);
        }
        // Copied, not moved, because other groups with the same node may need the cached value.
        // Clearing the node flag makes the key compare as an ordinary value in the merge below.
        e = KeyElem{false, it->second};
      }
    }
    // Different nodes can share a property value. If node 1 has rows 0 and 2, node 2 has row 1 and
    // both have the city Oslo, one group with rows 0, 2, 1 remains.
    GroupTable<Members> merged;
    for (auto& g : first.groups()) {
      const int64_t m = merged.find_or_add(std::move(g.key), true);
      auto& target = merged.groups()[static_cast<size_t>(m)].payload.rows;
      target.insert(target.end(), g.payload.rows.begin(), g.payload.rows.end());
    }
    groups = std::move(merged.groups());
  } else {
    groups = std::move(first.groups());
  }
  // The cut comes after merging, because groups dropped earlier could have held rows of a group
  // that stays.
  if (clause.limit_hint && groups.size() > *clause.limit_hint) groups.resize(*clause.limit_hint);

  std::vector<const Expression*> agg_exprs;
  for (size_t i : agg_pos) agg_exprs.push_back(&items[i].expression);
  const auto simple = simple_items(agg_exprs);

  out.rows.reserve(groups.size());
  std::vector<const BindingRow*> members;
  for (auto& g : groups) {
    BindingRow row;
    for (size_t k = 0; k < key_pos.size(); ++k) row.values.insert(names[key_pos[k]], std::move(g.key[k].value));
    // front() is valid because a group is created by a row that is then added to it, and merging
    // only appends rows.
    const BindingRow& first_row = rs.rows[g.payload.rows.front()];
    for (size_t k = 0; k < key_pos.size(); ++k) {
      const auto* var = items[key_pos[k]].expression.as<expr::Variable>();
      if (!var) continue;
      // A key that is a plain variable keeps its node, edge or path binding from the group's first
      // row, so the output row carries the binding beside the value.
      if (const uint32_t* n = first_row.nodes.get(var->name)) row.nodes.insert(var->name, *n);
      if (const EdgeBinding* e = first_row.edges.get(var->name)) row.edges.insert(var->name, *e);
      if (const PathBinding* p = first_row.paths.get(var->name)) row.paths.insert(var->name, *p);
    }
    if (simple) {
      // Fresh accumulators per group, one per item. A single walk over the members feeds them all,
      // where the general path below walks the members again for each item.
      std::vector<Accumulator> accs(simple->size());
      for (uint32_t r : g.payload.rows) {
        const BindingRow& member = rs.rows[r];
        for (size_t a = 0; a < simple->size(); ++a) {
          const SimpleItem& s = (*simple)[a];
          if (!s.argument) {
            // count(*) has no argument to evaluate, so the row is counted directly, whatever it
            // holds.
            ++accs[a].count;
            continue;
          }
          ExecResult<Value> v = evaluate_expression(*s.argument, member);
          if (!v) return unexpected(std::move(v).error());
          accs[a].add(*v, s.kind);
        }
      }
      for (size_t a = 0; a < simple->size(); ++a) {
        ExecResult<Value> v = accs[a].result((*simple)[a].kind);
        if (!v) return unexpected(std::move(v).error());
        row.values.insert(names[agg_pos[a]], std::move(*v));
      }
    } else {
      // The buffer is reused from group to group to save allocations, so it must be emptied before
      // this group's rows go in.
      members.clear();
      for (uint32_t r : g.payload.rows) members.push_back(&rs.rows[r]);
      for (size_t a = 0; a < agg_pos.size(); ++a) {
        ExecResult<Value> v = evaluate_aggregate(*this, *agg_exprs[a], members);
        if (!v) return unexpected(std::move(v).error());
        // agg_exprs was filled in the order of agg_pos, so the same index a finds both the
        // expression and its output name.
        row.values.insert(names[agg_pos[a]], std::move(*v));
      }
    }
    drop_shadowed_bindings(row);
    out.rows.push_back(std::move(row));
  }

  if (clause.distinct) keep_distinct_rows(out.rows, out.columns);
  return out;
}

}  // namespace ombrix::cypher
