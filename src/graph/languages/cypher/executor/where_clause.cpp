// WHERE filtering of binding rows and the constant folding of conditions and
// expressions.
#include "graph/languages/cypher/executor/where_clause.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/where_fast_paths.h"
#include "graph/languages/cypher/executor/where_prefilter.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix::cypher {

namespace {

// A call of one of these gives a new value at each evaluation, so folding it would hand the same
// value to all rows. The match is exact, so it relies on call names arriving in lower case.
bool is_per_row_function(std::string_view name) {
  return name == "rand" || name == "random" || name == "randomuuid";
}

template <class Bin>
bool binary_is_constant(const Bin& b) {
  return is_constant_expression(*b.left) && is_constant_expression(*b.right);
}

// Used when the node as a whole is not constant: in n.x + (1 + 2) the right side becomes the
// literal 3 and the addition stays. Operands are never regrouped, so (n.x + 1) + 2 keeps both
// additions.
template <class Bin>
Expression fold_binary(const CypherExecutor& ex, const Bin& b) {
  return Bin{ExprBox(ex.fold_constant_expression(*b.left)), ExprBox(ex.fold_constant_expression(*b.right))};
}

ExprBox fold_box(const CypherExecutor& ex, const ExprBox& e) { return ExprBox(ex.fold_constant_expression(*e)); }

std::vector<Expression> fold_all(const CypherExecutor& ex, const std::vector<Expression>& items) {
  std::vector<Expression> out;
  out.reserve(items.size());
  for (const Expression& item : items) out.push_back(ex.fold_constant_expression(item));
  return out;
}

}  // namespace

// Descends into lists and map values to any depth; map keys are not looked at. A point counts when
// either coordinate is NaN.
bool value_holds_nan(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Float64: return std::isnan(v.as_float64());
    case ValueTag::Point: return std::isnan(v.as_point().lat) || std::isnan(v.as_point().lon);
    case ValueTag::List:
      for (const Value& item : v.as_list()) {
        if (value_holds_nan(item)) return true;
      }
      return false;
    case ValueTag::Map:
      for (const auto& entry : v.as_map()) {
        if (value_holds_nan(entry.second)) return true;
      }
      return false;
    default: return false;
  }
}

// Works as a list of admitted kinds: one without a case here counts as not constant. Indexing is
// such a kind, so [1, 2][0] is still evaluated per row, though its parts are folded.
bool is_constant_expression(const Expression& e) {
  switch (e.tag()) {
    case ExprTag::Literal:
    case ExprTag::Parameter: return true;
    case ExprTag::FunctionCall: {
      const auto& call = *e.as<expr::FunctionCall>();
      // The aggregate test looks at the whole call, so an aggregate nested inside an argument
      // rules it out too.
      if (is_per_row_function(call.name) || contains_aggregate(e)) return false;
      for (const Expression& arg : call.args) {
        if (!is_constant_expression(arg)) return false;
      }
      return true;
    }
    case ExprTag::Add: return binary_is_constant(*e.as<expr::Add>());
    case ExprTag::Subtract: return binary_is_constant(*e.as<expr::Subtract>());
    case ExprTag::Multiply: return binary_is_constant(*e.as<expr::Multiply>());
    case ExprTag::Divide: return binary_is_constant(*e.as<expr::Divide>());
    case ExprTag::Modulo: return binary_is_constant(*e.as<expr::Modulo>());
    case ExprTag::Concat: return binary_is_constant(*e.as<expr::Concat>());
    case ExprTag::Negate: return is_constant_expression(*e.as<expr::Negate>()->operand);
    case ExprTag::ListLiteral:
      for (const Expression& item : e.as<expr::ListLiteral>()->items) {
        if (!is_constant_expression(item)) return false;
      }
      return true;
    default: return false;
  }
}

// Works from the top down: a constant subtree is evaluated once as a whole, and otherwise a copy
// of the node is built around its folded children. The input is left unchanged.
Expression CypherExecutor::fold_constant_expression(const Expression& e) const {
  if (e.tag() == ExprTag::Literal) return e;
  if (is_constant_expression(e)) {
    // A constant that fails to evaluate stays as written, so its error (if
    // rows ever reach it) comes from the row evaluation.
    BindingRow empty;
    // An empty row is enough, because nothing that passes is_constant_expression reads a variable.
    if (auto v = evaluate_expression(e, empty)) return Expression::literal(std::move(*v));
    return e;
  }
  switch (e.tag()) {
    case ExprTag::FunctionCall: {
      const auto& call = *e.as<expr::FunctionCall>();
      // Only the arguments change here. The name and the distinct flag must be carried over, or an
      // aggregate over distinct values would count duplicates.
      return expr::FunctionCall{call.name, fold_all(*this, call.args), call.distinct};
    }
    case ExprTag::Add: return fold_binary(*this, *e.as<expr::Add>());
    case ExprTag::Subtract: return fold_binary(*this, *e.as<expr::Subtract>());
    case ExprTag::Multiply: return fold_binary(*this, *e.as<expr::Multiply>());
    case ExprTag::Divide: return fold_binary(*this, *e.as<expr::Divide>());
    case ExprTag::Modulo: return fold_binary(*this, *e.as<expr::Modulo>());
    case ExprTag::Concat: return fold_binary(*this, *e.as<expr::Concat>());
    case ExprTag::Negate: return expr::Negate{fold_box(*this, e.as<expr::Negate>()->operand)};
    case ExprTag::ListLiteral: return expr::ListLiteral{fold_all(*this, e.as<expr::ListLiteral>()->items)};
    case ExprTag::IndexAccess: {
      const auto& ia = *e.as<expr::IndexAccess>();
      return expr::IndexAccess{fold_box(*this, ia.expr), fold_box(*this, ia.index)};
    }
    case ExprTag::ListSlice: {
      const auto& s = *e.as<expr::ListSlice>();
      // A bound that was not written stays absent, which is not the same as a bound that is null.
      expr::ListSlice out{fold_box(*this, s.expr), std::nullopt, std::nullopt};
      if (s.start) out.start = fold_box(*this, *s.start);
      if (s.end) out.end = fold_box(*this, *s.end);
      return out;
    }
    case ExprTag::IsNull: return expr::IsNull{fold_box(*this, e.as<expr::IsNull>()->operand)};
    case ExprTag::IsNotNull: return expr::IsNotNull{fold_box(*this, e.as<expr::IsNotNull>()->operand)};
    case ExprTag::PredicateExpr:
      // Expressions and predicates can nest in each other, so the two fold functions call one
      // another.
      return expr::PredicateExpr{PredBox(fold_constant_predicate(*e.as<expr::PredicateExpr>()->predicate))};
    case ExprTag::ExprPropertyAccess: {
      const auto& pa = *e.as<expr::ExprPropertyAccess>();
      return expr::ExprPropertyAccess{fold_box(*this, pa.expr), pa.property};
    }
    // Kinds without a case, such as variables, come back unchanged.
    default: return e;
  }
}

// Folds the operands but never collapses a condition to a truth value: 1 + 1 = 2 becomes 2 = 2 and
// is still compared per row. The And, Or and Not structure is kept, and detect_fast_path relies on
// it.
Predicate CypherExecutor::fold_constant_predicate(const Predicate& p) const {
  auto fold_pred = [this](const PredBox& b) { return PredBox(fold_constant_predicate(*b)); };
  switch (p.tag()) {
    case PredTag::Comparison: {
      const auto& c = *p.as<pred::Comparison>();
      return pred::Comparison{fold_box(*this, c.left), c.op, fold_box(*this, c.right)};
    }
    case PredTag::And: {
      const auto& a = *p.as<pred::And>();
      return pred::And{fold_pred(a.left), fold_pred(a.right)};
    }
    case PredTag::Or: {
      const auto& o = *p.as<pred::Or>();
      return pred::Or{fold_pred(o.left), fold_pred(o.right)};
    }
    case PredTag::Xor: {
      const auto& x = *p.as<pred::Xor>();
      return pred::Xor{fold_pred(x.left), fold_pred(x.right)};
    }
    case PredTag::Not: return pred::Not{fold_pred(p.as<pred::Not>()->operand)};
    case PredTag::IsNull: return pred::IsNull{fold_box(*this, p.as<pred::IsNull>()->expr)};
    case PredTag::IsNotNull: return pred::IsNotNull{fold_box(*this, p.as<pred::IsNotNull>()->expr)};
    case PredTag::StartsWith: {
      const auto& s = *p.as<pred::StartsWith>();
      return pred::StartsWith{fold_box(*this, s.expr), fold_box(*this, s.pattern)};
    }
    case PredTag::EndsWith: {
      const auto& s = *p.as<pred::EndsWith>();
      return pred::EndsWith{fold_box(*this, s.expr), fold_box(*this, s.pattern)};
    }
    case PredTag::Contains: {
      const auto& s = *p.as<pred::Contains>();
      return pred::Contains{fold_box(*this, s.expr), fold_box(*this, s.pattern)};
    }
    case PredTag::InExpression: {
      const auto& s = *p.as<pred::InExpression>();
      // Folding comes first because only a literal can be converted below. A null list, and one
      // that is already a list, are left as they are.
      ExprBox list = fold_box(*this, s.list_expr);
      // A constant list given as text is read into its items once here
      // instead of once per row.
      if (auto* lit = list->as<expr::Literal>(); lit && !lit->value.is_null() && lit->value.tag() != ValueTag::List)
        lit->value = Value::list(value_as_list(lit->value));
      return pred::InExpression{fold_box(*this, s.expr), std::move(list)};
    }
    case PredTag::In: {
      const auto& in = *p.as<pred::In>();
      ExprBox subject = fold_box(*this, in.expr);
      std::vector<Expression> items = fold_all(*this, in.list);
      // A NaN equals nothing, itself included; as a set key it would break
      // the set's equality contract, so such a list stays a list.
      bool all_plain_literals = true;
      // A single item that is no literal turns the set down: n.x IN [1, n.y] stays an In with its
      // items folded. An empty list passes and becomes an empty set.
      for (const Expression& item : items) {
        const auto* lit = item.as<expr::Literal>();
        if (lit == nullptr || value_holds_nan(lit->value)) {
          all_plain_literals = false;
          break;
        }
      }
      if (!all_plain_literals) return pred::In{std::move(subject), std::move(items)};
      // Equal items collapse into one entry, which does not change membership.
      pred::InLiteralSet set{std::move(subject), {}};
      set.values.reserve(items.size());
      for (Expression& item : items) set.values.insert(std::move(item.as<expr::Literal>()->value));
      return set;
    }
    // InLiteralSet has no case, so folding a condition a second time keeps its sets.
    default: return p;
  }
}

namespace {

// The rows for which `rest(i)` (nullptr: keep, else a condition to be true)
// holds, in order; an evaluation error ends the step.
template <class Rest>
ExecResult<ResultSet> keep_rows(const CypherExecutor& ex, ResultSet rs, Rest&& rest) {
  // The next free slot. Kept rows move forward in place, and since kept never passes i, rows[i] is
  // still the original row when it is tested. If row 1 of four is dropped, rows 2 and 3 move to
  // slots 1 and 2 and the last slot is erased.
  size_t kept = 0;
  for (size_t i = 0; i < rs.rows.size(); ++i) {
    std::optional<const Predicate*> condition = rest(i);
    // No value at all means drop, unlike a null pointer, which keeps the row without a test.
    if (!condition) continue;
    if (*condition) {
      ExecResult<Truth> truth = ex.evaluate_predicate(**condition, rs.rows[i]);
      if (!truth) return unexpected(std::move(truth).error());
      // Any truth other than True drops the row, so an unknown result does not pass WHERE.
      if (*truth != Truth::True) continue;
    }
    // A row already in its place is skipped, since moving it onto itself could empty it.
    if (kept != i) rs.rows[kept] = std::move(rs.rows[i]);
    ++kept;
  }
  rs.rows.erase(rs.rows.begin() + static_cast<std::ptrdiff_t>(kept), rs.rows.end());
  return rs;
}

// Filters with a fast path: the row tests run (in parallel from
// kParallelRowThreshold rows on), then in row order the undecided rows go to
// the general evaluator and the kept ones through the residual.
ExecResult<ResultSet> filter_fast(const CypherExecutor& ex, const FastPath& fp, const Predicate& folded,
                                  ResultSet rs) {
  // Sized before the tests start, so each task writes only its own elements and no lock is needed.
  std::vector<RowVerdict> verdicts(rs.rows.size());
  auto test = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) verdicts[i] = fast_path_verdict(ex, fp, rs.rows[i]);
  };
  if (rs.rows.size() >= kParallelRowThreshold) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rs.rows.size(), 1024),
                      [&](const tbb::blocked_range<size_t>& r) { test(r.begin(), r.end()); });
  } else {
    test(0, rs.rows.size());
  }
  // Checked once the tests are done, before the sequential pass, which may run the slower general
  // evaluator.
  if (auto timeout = ex.check_deadline()) return unexpected(std::move(*timeout));
  // Points into fp, which outlives the keep_rows call. It is null when the fast path covers the
  // whole condition, and a Keep verdict then needs no further test.
  const Predicate* residual = fp.residual ? &*fp.residual : nullptr;
  return keep_rows(ex, std::move(rs), [&](size_t i) -> std::optional<const Predicate*> {
    switch (verdicts[i]) {
      case RowVerdict::Drop: return std::nullopt;
      case RowVerdict::Keep: return residual;
      case RowVerdict::Undecided: break;
    }
    // An undecided row gets the whole condition, not just the residual, because the fast part has
    // not been answered for it.
    return &folded;
  });
}

}  // namespace

ExecResult<ResultSet> CypherExecutor::filter_rows(const Predicate& predicate, ResultSet rs) const {
  apply_index_prefilters(*this, predicate, rs.rows);
  // Folding must precede detection, because the shapes look for literals: a distance bound of 2 *
  // 500 is recognised only once it is 1000. The prefilter above only removes rows, so those left
  // still face the full condition.
  Predicate folded = fold_constant_predicate(predicate);
  if (auto fp = detect_fast_path(folded)) return filter_fast(*this, *fp, folded, std::move(rs));
  if (auto timeout = check_deadline()) return unexpected(std::move(*timeout));
  return keep_rows(*this, std::move(rs), [&](size_t) -> std::optional<const Predicate*> { return &folded; });
}

}  // namespace ombrix::cypher
