// The names of projected columns: an item's alias, else the Cypher-like text
// of its expression, which is also the key under which aggregate results are
// bound and found again. Pure functions of the expression tree; the parser
// uses them too, to refuse two items of one clause that share a name.
#pragma once

#include <string>

#include "graph/languages/cypher/parser/expression.h"

namespace ombrix::cypher {

// The column name of an unaliased item and the key of aggregate results.
std::string expression_to_string(const Expression& e);
// The column name of an item: its alias, else its rendering.
std::string item_name(const ProjectionItem& item);

}  // namespace ombrix::cypher
