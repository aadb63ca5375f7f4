// The CALL clause: the names the procedures answer to (lower-cased with
// full Unicode case mapping, aliases included), the columns each may YIELD,
// the whole-graph size guard, the evaluation of the option map and the
// dispatch. A procedure runs once per CALL however many rows come in; its
// rows replace the input rows and carry only the yielded bindings.
#pragma once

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

}  // namespace ombrix::cypher
