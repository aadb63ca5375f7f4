// WHERE conjuncts that the inline matchers of a pattern decide already.
//
// The pushdown places a comparison of a node property with a constant as a
// matcher only where the matcher decides it exactly as the WHERE does, and
// leaves a wholly placed WHERE in the query (for EXPLAIN). A path whose node
// passed the matcher then makes that conjunct true, so the steps that test
// the WHERE once per node or per path may leave it out.
#pragma once

#include "graph/languages/cypher/parser/expression.h"
#include "graph/languages/cypher/planner/mod.h"

namespace ombrix::cypher {

// `n.prop op constant` (or mirrored) with op one of = < <= > >=, the
// constant a literal or a parameter of `params`, where a node element of
// `pattern` named n carries the matcher of that very comparison (an equal
// value of the same kind; a bound of a range counts).
bool matcher_decides(const Predicate& conjunct, const Pattern& pattern, const QueryParams& params);

}  // namespace ombrix::cypher
