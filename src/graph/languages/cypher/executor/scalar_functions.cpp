#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"

namespace ombrix::cypher {

ExecResult<Value> CypherExecutor::call_scalar_function(std::string_view name, const std::vector<Expression>&, const BindingRow&) const {
  return unexpected("Unknown function: " + std::string(name));
}

}  // namespace ombrix::cypher
