// Checking a graph against its declared schema.
#pragma once

#include <vector>

#include "graph/schema_records.h"

namespace ombrix {

class DirGraph;

// Every violation of `schema` in `graph`, in this order:
// 1. per declared node type (by name), per live node of its type list in
//    list order: a missing required field (absent or Null; "id", "title" and
//    "type" are always present) for each required name in declared order,
//    then a type mismatch for each typed field (by name) the node has, a
//    stored Null included, whose value the declared type refuses;
// 2. with `strict`: each node type of the type index (by name) that the
//    schema does not declare, with its list length;
// 3. per live connection in index order, when its type is declared: a wrong
//    source or target type, then each required property that is absent or
//    Null, in declared order;
// 4. with `strict`: each connection type seen in step 3 (by name) that the
//    schema does not declare, with its number of connections.
// Connection property types are stored but not checked.
std::vector<SchemaValidationError> validate_graph_schema(const DirGraph& graph, const SchemaDefinition& schema,
                                                         bool strict);

}  // namespace ombrix
