#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"

namespace ombrix::cypher {

ExecResult<Truth> CypherExecutor::evaluate_predicate(const Predicate&, const BindingRow&) const { return unexpected(std::string("not available yet")); }

}  // namespace ombrix::cypher
