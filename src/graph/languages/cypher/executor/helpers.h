// Value rules shared by every Cypher evaluator: `*`, `/`, `%`, the
// comparison operators, the coercions to text, integer, float and list, the
// readers of list and map text, point components, the edit distance and the
// query-vector reader; and the rendering of expressions as column names and
// aggregate keys. Pure functions (the regex cache of `=~` aside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/core/value_operations.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/render.h"

namespace ombrix::cypher {

// ---- arithmetic (helpers_values.cpp) ----
// Integers (Int64, and UniqueId read as its Int64) stay integers and fail
// with integer_overflow() where the exact result leaves the 64-bit range;
// every other numeric pairing computes in doubles.
ExecResult<Value> multiply_values(const Value& a, const Value& b);
ExecResult<Value> divide_values(const Value& a, const Value& b);
ExecResult<Value> modulo_values(const Value& a, const Value& b);
// Unary minus and abs() by the same rules.
ExecResult<Value> negate_value(const Value& v);
ExecResult<Value> abs_value(const Value& v);

// A two-operand arithmetic expression (+, -, *, /, %, ||): its operands and
// the value rule that joins them; nothing for any other expression. Every
// evaluator that folds such an expression reads it through this one table.
struct ArithmeticParts {
  const Expression* left;
  const Expression* right;
  ExecResult<Value> (*join)(const Value&, const Value&);
};
inline std::optional<ArithmeticParts> arithmetic_parts(const Expression& e) {
  auto parts = [](const auto& x, ExecResult<Value> (*join)(const Value&, const Value&)) {
    return ArithmeticParts{&*x.left, &*x.right, join};
  };
  switch (e.tag()) {
    case ExprTag::Add: return parts(*e.as<expr::Add>(), add_values);
    case ExprTag::Subtract: return parts(*e.as<expr::Subtract>(), subtract_values);
    case ExprTag::Multiply: return parts(*e.as<expr::Multiply>(), multiply_values);
    case ExprTag::Divide: return parts(*e.as<expr::Divide>(), divide_values);
    case ExprTag::Modulo: return parts(*e.as<expr::Modulo>(), modulo_values);
    case ExprTag::Concat: return parts(*e.as<expr::Concat>(), concat_values);
    default: return std::nullopt;
  }
}

// `=`, `<>`, `<`, ..., `=~`. `executor` supplies the regex cache (nullptr:
// compile without caching). Fails only for a pattern that does not compile.
ExecResult<bool> evaluate_comparison(const Value& left, ComparisonOp op, const Value& right,
                                     const CypherExecutor* executor);
// Unanchored search with a linear-time engine; no cache.
ExecResult<bool> regex_search_uncached(const std::string& pattern, std::string_view subject);

// ---- coercions ----
Value to_string_value(const Value& v);
ExecResult<int64_t> to_integer_value(const Value& v);
Value to_float_value(const Value& v);
// A List's items, the parsed items of "[...]" text, else empty.
ValueList value_as_list(const Value& v);
std::optional<Value> map_text_get(std::string_view text, std::string_view key);
Value parse_scalar_text(std::string_view text);
// The text between a pair of quotes with its escape backslashes dropped (each
// keeps the byte after it); a backslash that stands last stays.
std::string unescape_quoted_text(std::string_view inner);
std::vector<std::string_view> split_list_items(std::string_view text);
Value point_component(const Value& v, std::string_view name);
size_t levenshtein_distance(std::string_view a, std::string_view b);
ExecResult<std::vector<float>> parse_vector_text(std::string_view text);
// Float64 truncated toward zero, saturating, NaN as 0 (index and slice bounds).
int64_t truncate_to_int64(double d);

// ---- rendering (render.cpp; the column names are in render.h) ----
void alias_aggregate_columns(std::vector<BindingRow>& rows, const std::vector<ReturnItem>& items);

// ---- rows (return_clause.cpp) ----
// Keeps the first row of every distinct list of values under `columns`
// (Null where a row binds no such name), in order. Values compare by kind
// and payload (1 and 1.0 differ); a row holding a NaN is never a duplicate.
void keep_distinct_rows(std::vector<BindingRow>& rows, const std::vector<std::string>& columns);

// Projects `prepared` (named `names`) into every row in place, from
// kParallelRowThreshold rows on the worker pool (order kept); the error of
// the earliest failing row, if any. Each row's values get room for
// `capacity` columns (columns added later then need no new allocation).
std::optional<std::string> project_rows_in_place(const CypherExecutor& ex, const std::vector<Expression>& prepared,
                                                 const std::vector<std::string>& names, std::vector<BindingRow>& rows,
                                                 size_t capacity = 0);

// ---- matching (match_clause.cpp) ----
// The error of a MATCH whose rows exceed the caller's max_rows.
std::string max_rows_message(size_t produced, size_t limit);

// ---- shortest paths (shortest_path.cpp) ----
// The MATCH whose first path assignment is a shortestPath. `where`: the
// WHERE the driver fused into it, applied to every row made.
ExecResult<ResultSet> execute_shortest_path(const CypherExecutor& ex, const MatchClause& m, ResultSet rs,
                                            const Predicate* where);

}  // namespace ombrix::cypher
