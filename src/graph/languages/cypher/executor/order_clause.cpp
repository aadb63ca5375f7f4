#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"

namespace ombrix::cypher {

ExecResult<ResultSet> CypherExecutor::execute_order_by(const std::vector<OrderItem>&, ResultSet) const { return unexpected(std::string("not available yet")); }
ExecResult<ResultSet> CypherExecutor::execute_skip(const Expression&, ResultSet) const { return unexpected(std::string("not available yet")); }
ExecResult<ResultSet> CypherExecutor::eval_limit(const Expression&, ResultSet) const { return unexpected(std::string("not available yet")); }

}  // namespace ombrix::cypher
