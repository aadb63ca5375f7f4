// ORDER BY, SKIP and LIMIT over the table of binding rows.
#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "graph/core/value_operations.h"
#include "graph/languages/cypher/executor/mod.h"
#include "common/merge_sort.h"
#include "graph/languages/cypher/executor/order_compare.h"

namespace ombrix::cypher {

namespace {

// Built on < alone, so two values that are not less either way count as equal. A NaN would tie
// with everything, which is why callers rule it out first.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// NaN is not a number here, which keeps it out of the exact comparison and its cast to int64_t.
bool is_number(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64: return true;
    case ValueTag::Float64: return !std::isnan(v.as_float64());
    default: return false;
  }
}

// Reads every tag but UniqueId as Int64, so the caller must already know that the value is one of
// the two.
int64_t integer_of(const Value& v) {
  return v.is(ValueTag::UniqueId) ? static_cast<int64_t>(v.as_unique_id()) : v.as_int64();
}

// An integer against a non-NaN float, without rounding the integer to a
// double (which would make 2^53 and 2^53 + 1 both equal to 2^53.0 and break
// transitivity).
int compare_int_float(int64_t i, double d) {
  // The bounds are 2^63 and -2^63. They settle infinities and floats outside the int64_t range,
  // for which the cast below would be undefined.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  double whole = std::trunc(d);
  int c = three_way(i, static_cast<int64_t>(whole));
  if (c != 0) return c;
  // The whole parts are equal, so the fraction decides: 3 against 3.5 gives -1, while -3 against
  // -3.5 truncates to -3 and gives 1.
  return d > whole ? -1 : (d < whole ? 1 : 0);
}

// Both values must satisfy is_number. With a float on the left the operands are swapped, so that
// result is negated.
int compare_numbers_exact(const Value& a, const Value& b) {
  bool fa = a.is(ValueTag::Float64), fb = b.is(ValueTag::Float64);
  if (fa && fb) return three_way(a.as_float64(), b.as_float64());
  if (fa) return -compare_int_float(integer_of(b), a.as_float64());
  if (fb) return compare_int_float(integer_of(a), b.as_float64());
  return three_way(integer_of(a), integer_of(b));
}

// UniqueId, Int64 and non-NaN Float64 share one rank, so they are compared by amount and not by
// type. The other kinds follow the numeric order of ValueTag, so renumbering that enum changes how
// mixed kinds sort.
int kind_rank(const Value& v) {
  if (v.is_null()) return 0;
  if (is_number(v)) return 1;
  if (v.is(ValueTag::Float64)) return 2;  // NaN
  return 3 + static_cast<int>(v.tag());
}

// Shared by SKIP and LIMIT: one evaluation against an empty row, which must
// give a non-negative Int64.
ExecResult<size_t> eval_row_count(const CypherExecutor& ex, const Expression& count, std::string_view message) {
  BindingRow empty;
  ExecResult<Value> v = ex.evaluate_expression(count, empty);
  if (!v) return unexpected(std::move(v).error());
  // The tag must be exactly Int64: a float such as 2.0 or a Null gets the message too.
  if (!v->is(ValueTag::Int64) || v->as_int64() < 0) return unexpected(std::string(message));
  return static_cast<size_t>(v->as_int64());
}

}  // namespace

// Ranks decide between kinds, so Null comes first and NaN after the other numbers. Past that
// check, non-numeric values have the same tag and the switch on a's tag holds for both.
int sort_compare_values(const Value& a, const Value& b) {
  int ra = kind_rank(a), rb = kind_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    // At a rank other than 1 both values are NaN, and they tie.
    case ValueTag::Float64: return ra == 1 ? compare_numbers_exact(a, b) : 0;
    case ValueTag::String: {
      int c = std::string_view(a.as_string()).compare(b.as_string());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case ValueTag::Boolean: return three_way(a.as_boolean(), b.as_boolean());
    case ValueTag::DateTime: return three_way(a.as_date(), b.as_date());
    default: return 0;
  }
}

// a and b each point to items.size() consecutive keys. The first key that differs decides.
bool order_keys_less(const Value* a, const Value* b, const std::vector<OrderItem>& items,
                     const std::vector<bool>& nulls_last) {
  for (size_t j = 0; j < items.size(); ++j) {
    const bool an = a[j].is_null(), bn = b[j].is_null();
    if (an && bn) continue;
    // Null placement comes from nulls_last alone; DESC does not flip it.
    if (an) return !nulls_last[j];
    if (bn) return static_cast<bool>(nulls_last[j]);
    int c = 0;
    if (is_number(a[j]) && is_number(b[j])) {
      c = compare_numbers_exact(a[j], b[j]);
    } else {
      const std::partial_ordering o = compare_values(a[j], b[j]);
      c = o == std::partial_ordering::less ? -1 : (o == std::partial_ordering::greater ? 1 : 0);
    }
    if (c == 0) continue;
    return items[j].ascending ? c < 0 : c > 0;
  }
  // Rows with equal keys are not less either way, so the stable sort keeps their incoming order.
  return false;
}


ExecResult<ResultSet> CypherExecutor::execute_order_by(const std::vector<OrderItem>& items, ResultSet rs) const {
  if (auto timeout = check_deadline()) return unexpected(std::move(*timeout));
  const size_t n = rs.rows.size();
  // With fewer than two rows no key is evaluated, so a failing key expression raises no error
  // here.
  if (n <= 1 || items.empty()) return rs;

  const size_t k = items.size();
  std::vector<Expression> keys;
  std::vector<bool> nulls_last;
  keys.reserve(k);
  nulls_last.reserve(k);
  for (const OrderItem& item : items) {
    keys.push_back(fold_constant_expression(item.expression));
    nulls_last.push_back(nulls_last_of(item));
  }

  // Keys are evaluated once per row, before sorting. A key that fails to
  // evaluate fails the clause, as the same expression would in RETURN: read
  // as Null it would sort the rows by nothing and hide the error.
  std::vector<Value> values(n * k);
  for (size_t r = 0; r < n; ++r) {
    for (size_t j = 0; j < k; ++j) {
      ExecResult<Value> v = evaluate_expression(keys[j], rs.rows[r]);
      if (!v) return unexpected(std::move(v).error());
      // One flat table, row after row: with k = 2, the keys of row 2 are at 4 and 5.
      values[r * k + j] = std::move(*v);
    }
  }

  // x and y are row positions. The sort permutes these, and the rows themselves move once
  // afterwards.
  auto less = [&](size_t x, size_t y) { return order_keys_less(&values[x * k], &values[y * k], items, nulls_last); };
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  stable_merge_sort(order, less);

  std::vector<BindingRow> sorted;
  sorted.reserve(n);
  for (size_t pos : order) sorted.push_back(std::move(rs.rows[pos]));
  rs.rows = std::move(sorted);
  return rs;
}

ExecResult<ResultSet> CypherExecutor::execute_skip(const Expression& count, ResultSet rs) const {
  ExecResult<size_t> n = eval_row_count(*this, count, "SKIP requires a non-negative integer");
  if (!n) return unexpected(std::move(n).error());
  // Also keeps the iterator below within the table when the count exceeds the number of rows.
  if (*n >= rs.rows.size()) {
    rs.rows.clear();
  } else {
    rs.rows.erase(rs.rows.begin(), rs.rows.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return rs;
}

ExecResult<ResultSet> CypherExecutor::eval_limit(const Expression& count, ResultSet rs) const {
  ExecResult<size_t> n = eval_row_count(*this, count, "LIMIT requires a non-negative integer");
  if (!n) return unexpected(std::move(n).error());
  if (*n < rs.rows.size()) rs.rows.erase(rs.rows.begin() + static_cast<std::ptrdiff_t>(*n), rs.rows.end());
  return rs;
}

}  // namespace ombrix::cypher
