#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"

namespace ombrix::cypher {

ExecResult<ResultSet> CypherExecutor::execute_clause(const Clause&, ResultSet) const { return unexpected(std::string("not available yet")); }

}  // namespace ombrix::cypher
