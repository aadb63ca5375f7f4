#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"

namespace ombrix::cypher {

ExecResult<CypherResult> CypherExecutor::execute(const Query&) const { return unexpected(std::string("not available yet")); }
std::optional<std::string> CypherExecutor::check_deadline() const { return std::nullopt; }
ExecResult<CypherResult> CypherExecutor::finish_result(ResultSet) const { return unexpected(std::string("not available yet")); }

}  // namespace ombrix::cypher
