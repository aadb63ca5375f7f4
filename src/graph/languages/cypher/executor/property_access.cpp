#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"

namespace ombrix::cypher {

Value CypherExecutor::eval_property_access(std::string_view, std::string_view, const BindingRow&) const { return Value(); }
Value expression_property_component(const Value&, std::string_view) { return Value(); }

}  // namespace ombrix::cypher
