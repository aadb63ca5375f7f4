// EXPLAIN: the optimised clause list as a plan table, and the operator names
// that EXPLAIN and PROFILE print for clauses.
//
// Nothing is executed: each clause gets a cheap row estimate from the
// graph's type index and node count, or none.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "datatypes/values.h"
#include "graph/languages/cypher/parser/mod.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace ombrix::cypher {

// The operator name of a clause: its variant name, with the node types of a
// MATCH / OPTIONAL MATCH ("Match :Person, :City") and the parameters of the
// fused operators that carry some ("FusedNodeScanTopK (k=5)").
std::string display_name(const Clause& clause);

// The rows EXPLAIN returns in place of a query result: the columns "step",
// "operation", "estimated_rows", one row per clause in clause order holding
// Int64 (from 1), String (display_name) and Int64 or Null.
struct ExplainResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// The estimate of one clause, or none for clauses without one.
std::optional<int64_t> estimated_rows(const Clause& clause, const DirGraph& graph);

// The plan of an optimised clause list. Cannot fail.
ExplainResult explain_query(std::span<const Clause> clauses, const DirGraph& graph);

}  // namespace ombrix::cypher
