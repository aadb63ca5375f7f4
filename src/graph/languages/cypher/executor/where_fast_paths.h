// The fast paths of WHERE: a contains() test, a distance bound, a
// vector_score bound and a case-mapped property compared with a constant
// answered on each row directly, without the general evaluator. They give
// what the general evaluator gives: a row whose answer the fast path cannot
// be sure of (an unbound variable, a container that is only a point, a
// coordinate the general rules would read differently) is left undecided
// and goes to the general evaluator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/core/geometry/geometry.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/text_case_filter.h"
#include "graph/languages/cypher/executor/vector_scoring.h"

namespace ombrix::cypher {

struct ContainsFilter {
  std::string container;
  std::optional<std::string> item_variable;  // else `item_point`
  geo::LatLon item_point;
  bool negated = false;
};

struct DistanceFilter {
  std::string variable;
  std::string lat_property;
  std::string lon_property;
  geo::LatLon point;
  double threshold = 0;
  bool inclusive = false;
};

// vector_score(variable, 'property', query [, 'metric']) compared with a
// number. The comparison is kept as written (`score_on_left`), so a score
// is compared with the threshold by the rules of the general evaluator.
struct VectorScoreFilter {
  VectorScoreCall call;
  ComparisonOp op = ComparisonOp::GreaterThan;
  Value threshold;
  bool score_on_left = true;
};

struct FastPath {
  std::variant<ContainsFilter, DistanceFilter, VectorScoreFilter, TextCaseFilter> filter;
  std::optional<Predicate> residual;
};

enum class RowVerdict : uint8_t { Drop, Keep, Undecided };

// The first fast path whose shape the (folded) condition has: contains,
// then distance, then vector score, then a case-mapped property.
std::optional<FastPath> detect_fast_path(const Predicate& folded);
RowVerdict fast_path_verdict(const CypherExecutor& ex, const FastPath& fp, const BindingRow& row);

// The row tests of a vector-score fast path on `variable` for rows binding
// it to each of `nodes` (all of node type `type`), the nodes scored from the
// type's store at once; none when `fp` is no vector-score filter on
// `variable`, or when its store cannot score them (no store, an unknown
// metric, a query of another length: the general evaluator reports those).
std::optional<std::vector<RowVerdict>> vector_filter_verdicts(const CypherExecutor& ex, const FastPath& fp,
                                                              std::string_view variable, std::string_view type,
                                                              std::span<const uint32_t> nodes);

// A whole (folded) WHERE condition with its fast path found once, for the
// steps that test a condition row by row (the leading MATCH, the streaming
// scans). Its truth is the general evaluator's wherever it keeps or drops
// a row.
struct FastCondition {
  Predicate folded;
  std::optional<FastPath> fast;
  explicit FastCondition(Predicate folded_condition)
      : folded(std::move(folded_condition)), fast(detect_fast_path(folded)) {}
  ExecResult<Truth> evaluate(const CypherExecutor& ex, const BindingRow& row) const;
};

}  // namespace ombrix::cypher
