#include "graph/languages/cypher/executor/write/mod.h"

namespace ombrix::cypher {

// Placeholder until the write clauses land.
ExecResult<CypherResult> execute_mutation_query(DirGraph&, const Query&, const PatternParams&, Deadline) {
  return unexpected(std::string("Cypher write clauses (CREATE, SET, DELETE, REMOVE, MERGE) are not available yet"));
}

}  // namespace ombrix::cypher
