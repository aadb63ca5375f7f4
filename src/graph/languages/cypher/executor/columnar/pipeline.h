// A query that opens with UNWIND of a range or of a constant list of
// numbers, goes on through WITH projections, WHERE conditions and window
// numbering, and ends in an aggregating RETURN or WITH (grouped by at most
// two integer keys): run over columns of numbers a chunk of rows at a time, with no
// binding row per element. A chain that meets a clause outside the subset
// after at least one WITH ends there in the binding rows the general clauses
// would have made, and the clauses from that one on run the general way.
//
// The chain is planned before anything runs; a chain that holds anything
// outside the columnar subset (columns.h), and one whose data meets a case
// the row evaluator answers with Null (a division by zero), is not answered
// here: nothing comes back and the caller runs the clauses the general way,
// which gives the answer or the error. Answers and errors (the sum
// overflow, the timeout) are those of the general path.
#pragma once

#include <cstddef>
#include <optional>

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

struct ColumnarStep {
  ResultSet rows;
  size_t clauses_covered = 0;  // clauses 0 .. clauses_covered - 1
};

// The chain at the start of `query` run over columns; nothing when it does
// not apply (see above).
std::optional<ExecResult<ColumnarStep>> run_columnar_chain(const CypherExecutor& ex, const Query& query);

}  // namespace ombrix::cypher
