// The readers of CALL options and YIELD columns.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/procedure_params.h"

namespace ombrix::cypher {

// An absent parameter and one of another kind, such as the text "0.5", both give the fallback
// without an error. An Int64 beyond 2^53 may be rounded.
double proc_param_f64(const ProcedureParams& params, std::string_view name, double fallback) {
  const Value* v = find_proc_param(params, name);
  if (!v) return fallback;
  if (v->tag() == ValueTag::Int64) return static_cast<double>(v->as_int64());
  if (v->tag() == ValueTag::Float64) return v->as_float64();
  return fallback;
}

// Numbers below zero clamp to 0 instead of giving the fallback: -3 gives 0, 2.9 gives 2, and the
// text "5" gives the fallback.
size_t proc_param_usize(const ProcedureParams& params, std::string_view name, size_t fallback) {
  const Value* v = find_proc_param(params, name);
  if (!v) return fallback;
  if (v->tag() == ValueTag::Int64) return v->as_int64() < 0 ? 0 : static_cast<size_t>(v->as_int64());
  if (v->tag() == ValueTag::Float64) {
    const double d = v->as_float64();
    // NaN needs its own test: it compares false with both bounds and would reach the cast below,
    // which is undefined for it.
    if (std::isnan(d) || d <= 0) return 0;
    // 2^64 is the first double beyond every count.
    if (d >= 18446744073709551616.0) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(d);
  }
  return fallback;
}

bool proc_param_bool(const ProcedureParams& params, std::string_view name, bool fallback) {
  const Value* v = find_proc_param(params, name);
  // Numbers and text are not coerced, so 1 or "true" gives the fallback.
  if (v && v->tag() == ValueTag::Boolean) return v->as_boolean();
  return fallback;
}

std::optional<std::string> proc_param_string(const ProcedureParams& params, std::string_view name) {
  const Value* v = find_proc_param(params, name);
  if (v && v->tag() == ValueTag::String) return v->as_string();
  return std::nullopt;
}

// Stricter than proc_param_usize: a negative integer is an error, not 0. Success holding nothing
// means absent or not an Int64, so 10.0 reads as not given.
ExecResult<std::optional<size_t>> proc_param_sample_size(const ProcedureParams& params,
                                                         std::string_view procedure) {
  const Value* v = find_proc_param(params, "sample_size");
  if (!v || v->tag() != ValueTag::Int64) return std::optional<size_t>();
  if (v->as_int64() < 0) {
    return unexpected("CALL " + std::string(procedure) +
                      ": parameter 'sample_size' must be a non-negative integer, got " +
                      std::to_string(v->as_int64()));
  }
  return std::optional<size_t>(static_cast<size_t>(v->as_int64()));
}

std::optional<std::vector<std::string>> proc_param_connection_types(const ProcedureParams& params) {
  const Value* v = find_proc_param(params, "connection_types");
  if (!v) return std::nullopt;
  // Items that are not text are dropped without an error; order and duplicates stay.
  auto strings_of = [](const ValueList& items) {
    std::vector<std::string> names;
    for (const Value& item : items)
      if (item.tag() == ValueTag::String) names.push_back(item.as_string());
    return names;
  };
  if (v->tag() == ValueTag::String) {
    const std::string& text = v->as_string();
    // Only the first character decides: "[A, B]" is parsed as a list, while "A, B" stays one name.
    if (!text.empty() && text.front() == '[') {
      ValueList items = value_as_list(*v);
      if (items.empty()) return std::nullopt;
      return strings_of(items);
    }
    return std::vector<std::string>{text};
  }
  if (v->tag() == ValueTag::List) {
    std::vector<std::string> names = strings_of(v->as_list());
    // ["A", 1] gives just A, but [1, 2] leaves no names and counts as not given.
    if (names.empty()) return std::nullopt;
    return names;
  }
  return std::nullopt;
}

std::optional<std::string> lookup_alias(const std::vector<YieldColumn>& yield, std::string_view column) {
  for (const YieldColumn& y : yield) {
    // The match is on the exact column name, never the alias, and the first entry wins: for `score
    // AS s`, "score" gives "s".
    if (y.name == column) return y.alias ? *y.alias : y.name;
  }
  return std::nullopt;
}

}  // namespace ombrix::cypher
