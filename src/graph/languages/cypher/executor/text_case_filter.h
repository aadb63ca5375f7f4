// The WHERE fast path of a case-mapped property compared with a constant:
// toLower(n.name) = 'x', toUpper(n.code) <> $c (the constant folded), the
// mappings nested in any number. The property is read and mapped as the
// general evaluator does (a value that is no text maps to Null, which no
// comparison keeps) and compared by the general comparison, without the
// evaluator's walk and function look-up per row.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

struct TextCaseFilter {
  std::string variable;
  std::string property;
  std::vector<bool> upper;  // the mappings, innermost first: true for toUpper
  ComparisonOp op = ComparisonOp::Equals;
  Value constant;
  bool property_on_left = true;
};

enum class RowVerdict : uint8_t;

std::optional<TextCaseFilter> text_case_shape(const Predicate& folded);
// Keep or Drop as the general evaluator decides the comparison; Undecided
// when the row does not bind the variable to a node.
RowVerdict text_case_verdict(const CypherExecutor& ex, const TextCaseFilter& f, const BindingRow& row);

}  // namespace ombrix::cypher
