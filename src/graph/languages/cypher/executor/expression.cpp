#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"

namespace ombrix::cypher {

ExecResult<Value> CypherExecutor::evaluate_expression(const Expression&, const BindingRow&) const { return unexpected(std::string("not available yet")); }

}  // namespace ombrix::cypher
