#include "graph/languages/cypher/planner/infallible.h"

#include <string_view>

namespace ombrix::cypher {

namespace {

// One-argument text functions: a value that is no text gives Null, text
// gives text; none of them has an error path once it has its argument.
bool is_total_text_function(std::string_view name) {
  for (std::string_view n : {"tolower", "tolowercase", "toupper", "touppercase", "trim", "btrim", "ltrim", "rtrim",
                             "tostring"})
    if (name == n) return true;
  return false;
}

}  // namespace

bool expression_never_fails(const Expression& e, const QueryParams& params) {
  switch (e.tag()) {
    case ExprTag::PropertyAccess:
    case ExprTag::Variable:
    case ExprTag::Literal: return true;
    // A parameter the call lacks fails ("Missing parameter") on the first
    // row that reads it.
    case ExprTag::Parameter: return params.contains(e.as<expr::Parameter>()->name);
    case ExprTag::FunctionCall: {
      const auto& f = *e.as<expr::FunctionCall>();
      return !f.distinct && f.args.size() == 1 && is_total_text_function(f.name) &&
             expression_never_fails(f.args[0], params);
    }
    case ExprTag::IsNull: return expression_never_fails(*e.as<expr::IsNull>()->operand, params);
    case ExprTag::IsNotNull: return expression_never_fails(*e.as<expr::IsNotNull>()->operand, params);
    default: return false;
  }
}

bool predicate_never_fails(const Predicate& p, const QueryParams& params) {
  auto expr = [&](const ExprBox& e) { return expression_never_fails(*e, params); };
  auto pred = [&](const PredBox& x) { return predicate_never_fails(*x, params); };
  switch (p.tag()) {
    case PredTag::Comparison: {
      const auto& c = *p.as<pred::Comparison>();
      // =~ fails on a pattern that is no valid regular expression.
      return c.op != ComparisonOp::RegexMatch && expr(c.left) && expr(c.right);
    }
    case PredTag::And: return pred(p.as<pred::And>()->left) && pred(p.as<pred::And>()->right);
    case PredTag::Or: return pred(p.as<pred::Or>()->left) && pred(p.as<pred::Or>()->right);
    case PredTag::Xor: return pred(p.as<pred::Xor>()->left) && pred(p.as<pred::Xor>()->right);
    case PredTag::Not: return pred(p.as<pred::Not>()->operand);
    case PredTag::IsNull: return expr(p.as<pred::IsNull>()->expr);
    case PredTag::IsNotNull: return expr(p.as<pred::IsNotNull>()->expr);
    case PredTag::In: {
      const auto& in = *p.as<pred::In>();
      if (!expr(in.expr)) return false;
      for (const Expression& item : in.list)
        if (!expression_never_fails(item, params)) return false;
      return true;
    }
    case PredTag::InLiteralSet: return expr(p.as<pred::InLiteralSet>()->expr);
    case PredTag::StartsWith: return expr(p.as<pred::StartsWith>()->expr) && expr(p.as<pred::StartsWith>()->pattern);
    case PredTag::EndsWith: return expr(p.as<pred::EndsWith>()->expr) && expr(p.as<pred::EndsWith>()->pattern);
    case PredTag::Contains: return expr(p.as<pred::Contains>()->expr) && expr(p.as<pred::Contains>()->pattern);
    case PredTag::LabelCheck: return true;
    default: return false;  // EXISTS, IN over an expression
  }
}

}  // namespace ombrix::cypher
