// Index pre-filters of WHERE: equality and IN-list conditions on indexed
// properties drop rows through the property index before the condition is
// evaluated row by row. Only rows whose node is of the indexed type are
// decided by the index; the full condition is evaluated afterwards anyway.
#pragma once

#include <vector>

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

void apply_index_prefilters(const CypherExecutor& ex, const Predicate& predicate, std::vector<BindingRow>& rows);

}  // namespace ombrix::cypher
