#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"

namespace ombrix::cypher {

ExecResult<ResultSet> CypherExecutor::filter_rows(const Predicate&, ResultSet) const { return unexpected(std::string("not available yet")); }
Expression CypherExecutor::fold_constant_expression(const Expression& e) const { return e; }
Predicate CypherExecutor::fold_constant_predicate(const Predicate& p) const { return p; }

}  // namespace ombrix::cypher
