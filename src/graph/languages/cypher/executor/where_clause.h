// Constant folding shared by WHERE, projection, grouping and ordering: the
// expressions that can be evaluated once per clause instead of once per row.
#pragma once

#include "graph/languages/cypher/parser/expression.h"

namespace ombrix::cypher {

// True for literals, parameters, and calls, arithmetic, negation and list
// literals built only of constants. Calls of rand(), random() and
// randomuuid() and calls holding an aggregate are never constant: they must
// be evaluated per row (or per group).
bool is_constant_expression(const Expression& e);

// True when the value is a NaN float or holds one inside a list or map. Such
// a value never equals itself, so it must not become a key of a literal set.
bool value_holds_nan(const Value& v);

}  // namespace ombrix::cypher
