// Small readings of WHERE conditions that the planner passes and the fused
// executor paths share.
#pragma once

#include <vector>

#include "graph/languages/cypher/parser/expression.h"

namespace ombrix::cypher {

// The conjuncts of `p` (its AND operands, nested ANDs flattened), left to
// right, appended to `out`.
inline void split_conjuncts(const Predicate& p, std::vector<const Predicate*>& out) {
  if (const auto* a = p.as<pred::And>()) {
    split_conjuncts(*a->left, out);
    split_conjuncts(*a->right, out);
  } else {
    out.push_back(&p);
  }
}

// The operator of the same comparison with its operands swapped.
inline ComparisonOp mirrored(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::LessThan: return ComparisonOp::GreaterThan;
    case ComparisonOp::LessThanEq: return ComparisonOp::GreaterThanEq;
    case ComparisonOp::GreaterThan: return ComparisonOp::LessThan;
    case ComparisonOp::GreaterThanEq: return ComparisonOp::LessThanEq;
    default: return op;
  }
}

}  // namespace ombrix::cypher
