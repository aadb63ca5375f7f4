// Conditions whose evaluation cannot fail on any row.
//
// A rewrite that changes which rows a condition meets, or in which order,
// keeps the answer only if no row could have stopped the query with an
// error: the first failing row would then decide the message, and a row
// the rewrite never builds could have been that row. These checks accept
// only forms whose evaluation has no error path for any value: property
// reads, variables, literals, parameters the call supplies, comparisons
// other than =~, the logical operators, IS NULL, IN over listed items,
// STARTS WITH / ENDS WITH / CONTAINS, label tests, and the one-argument
// text functions that give Null for what is not text (toLower, toUpper,
// trim, ltrim, rtrim, toString). Anything else (arithmetic, other functions,
// sub-queries, regular expressions) counts as possibly failing.
#pragma once

#include "graph/languages/cypher/parser/expression.h"
#include "graph/languages/cypher/planner/mod.h"

namespace ombrix::cypher {

bool expression_never_fails(const Expression& e, const QueryParams& params);
bool predicate_never_fails(const Predicate& p, const QueryParams& params);

}  // namespace ombrix::cypher
