// The CALL clause: the names the procedures answer to (lower-cased with
// full Unicode case mapping, aliases included), the columns each may YIELD,
// the whole-graph size guard, the evaluation of the option map and the
// dispatch. A procedure runs once per CALL however many rows come in; its
// rows replace the input rows and carry only the yielded bindings.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// Whole-graph algorithms refuse graphs above this many nodes while the
// query has a deadline.
inline constexpr uint64_t kWholeGraphNodeLimit = 2'000'000;

// One row of list_procedures().
struct ProcedureListing {
  std::string_view name;
  std::string_view description;
  std::string_view yield_columns;
};
std::span<const ProcedureListing> procedure_listings();

// Runs `call` over `rs` (consumed): the procedure's rows, no columns.
ExecResult<ResultSet> call_procedure(const CypherExecutor& ex, const clause::Call& call, ResultSet rs);

// A query that is only CALL <algorithm>() and a RETURN of the yielded value
// and properties of the yielded node, its result built straight from the
// algorithm's entries (the rows and answers of the general path); nothing
// for any other query.
std::optional<ExecResult<CypherResult>> direct_procedure_result(const CypherExecutor& ex, const Query& query);

}  // namespace ombrix::cypher
