#include "graph/languages/cypher/executor/where_prefilter.h"

namespace ombrix::cypher {

void apply_index_prefilters(const CypherExecutor&, const Predicate&, std::vector<BindingRow>&) {}

}  // namespace ombrix::cypher
