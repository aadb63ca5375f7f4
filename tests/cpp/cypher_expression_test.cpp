// Cypher expression trees: the aggregate walk, deep copies and the
// diagnostic text as a grouping key.
#include "graph/languages/cypher/parser/expression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::cypher {
namespace {

// Builds small Cypher expression trees by hand, without the parser, and checks what
// contains_aggregate, copying and debug_text make of them. The helpers var, call, box and pbox
// wrap nodes so that a whole tree fits in one expression. The copy and rendering tests compare
// trees through their debug_text, so what they can tell apart is what that text shows.
Expression var(const char* n) { return Expression::variable(n); }
Expression call(const char* name, std::vector<Expression> args) {
  return expr::FunctionCall{name, std::move(args), false};
}
ExprBox box(Expression e) { return ExprBox(std::move(e)); }
PredBox pbox(Predicate p) { return PredBox(std::move(p)); }

// Sets a single WHEN arm and nothing else, so an aggregate found in the tree can only come from
// the condition or the result.
Expression case_when(Predicate cond, Expression result) {
  expr::Case c;
  c.when_clauses.push_back(WhenClause{CaseCondition{pbox(std::move(cond))}, std::move(result)});
  return c;
}

// A WHEN arm here takes a predicate, not an expression, so the expression is wrapped as e = true.
Predicate is_true(Expression e) {
  return pred::Comparison{box(std::move(e)), ComparisonOp::Equals, box(Expression::literal(Value::boolean(true)))};
}

TEST(CypherExpression, ContainsAggregate) {
  struct Case {
    const char* what;
    Expression e;
    bool expected;
  };
  std::vector<Case> cases;
  cases.push_back({"count(*)", call("count", {expr::Star{}}), true});
  cases.push_back({"1 + sum(x)", expr::Add{box(Expression::literal(Value::int64(1))), box(call("sum", {var("x")}))}, true});
  cases.push_back({"CASE WHEN x THEN max(y) END", case_when(is_true(var("x")), call("max", {var("y")})), true});
  cases.push_back({"size(collect(x))", call("size", {call("collect", {var("x")})}), true});
  cases.push_back({"percentile_disc(x, 0.5)", call("percentile_disc", {var("x")}), true});
  cases.push_back({"sum(x) > 1 as a value",
                   expr::PredicateExpr{pbox(pred::Comparison{box(call("sum", {var("x")})), ComparisonOp::GreaterThan,
                                                             box(Expression::literal(Value::int64(1)))})},
                   true});
  // An aggregate call sits inside, yet the answer is false: the walk goes through sums, function
  // arguments, CASE arms and wrapped comparisons, but not into list literals or IS NULL.
  cases.push_back({"[count(x)]", expr::ListLiteral{{call("count", {var("x")})}}, false});
  cases.push_back({"count(x) IS NULL", expr::IsNull{box(call("count", {var("x")}))}, false});
  // A CASE over an aggregate aggregates, whether the aggregate is a result or in a condition.
  cases.push_back({"CASE WHEN count(x) = true THEN 1 END",
                   case_when(is_true(call("count", {var("x")})), Expression::literal(Value::int64(1))), true});
  cases.push_back({"rank() OVER ()", expr::WindowFunction{"rank", {}, {}}, false});
  cases.push_back({"size(x)", call("size", {var("x")}), false});
  // Names are matched in lower case only, so a caller has to lower a function name before it
  // builds the call.
  cases.push_back({"COUNT (not lowered)", call("COUNT", {var("x")}), false});
  // The collect in the list that reduce runs over does not make the reduce an aggregate.
  cases.push_back({"reduce(s = 0, x IN collect(y) | s)",
                   expr::Reduce{"s", box(Expression::literal(Value::int64(0))), "x", box(call("collect", {var("y")})),
                                box(var("s"))},
                   false});
  for (const auto& c : cases) EXPECT_EQ(contains_aggregate(c.e), c.expected) << c.what;
}

TEST(CypherExpression, DeepCopyIsIndependent) {
  Pattern pat;
  pat.elements.push_back(NodePattern{std::string("a"), std::string("Person"), std::nullopt});
  expr::CountSubquery sub{{pat}, pbox(is_true(var("a")))};
  Expression original = expr::Add{box(sub), box(var("y"))};
  // Taken before the copy exists, so a node shared between the two trees would show up as a change
  // to the original's text.
  const std::string before = original.debug_text();
  Expression copy = original;
  auto& inner = std::get<expr::CountSubquery>(copy.as<expr::Add>()->left->v);
  std::get<NodePattern>(inner.patterns[0].elements[0]).node_type = "Company";
  inner.where_clause.reset();
  EXPECT_EQ(original.debug_text(), before);
  // Shows that the edits do reach the text; without this, the equality above could hold merely
  // because debug_text leaves the edited parts out.
  EXPECT_NE(copy.debug_text(), before);
}

TEST(CypherExpression, DebugTextSeparatesDifferentTrees) {
  // Pairs that a careless text form would merge.
  std::vector<Expression> trees;
  // The number 1, the number 1.0 and the string "1" must all render differently, or values of
  // different types would fall into one group.
  trees.push_back(Expression::literal(Value::int64(1)));
  trees.push_back(Expression::literal(Value::float64(1.0)));
  trees.push_back(Expression::literal(Value::string("1")));
  trees.push_back(var("n"));
  trees.push_back(Expression::literal(Value::string("n")));
  trees.push_back(Expression::property("n", "x"));
  trees.push_back(expr::ExprPropertyAccess{box(var("n")), "x"});
  trees.push_back(expr::Subtract{box(var("a")), box(var("b"))});
  trees.push_back(expr::Subtract{box(var("b")), box(var("a"))});
  trees.push_back(call("count", {var("x")}));
  trees.push_back(expr::FunctionCall{"count", {var("x")}, true});
  trees.push_back(expr::Parameter{"n"});
  trees.push_back(expr::IsNull{box(var("n"))});
  trees.push_back(expr::PredicateExpr{pbox(pred::IsNull{box(var("n"))})});
  // The name itself holds a quote and a comma, so printing it unescaped could pass for the end of
  // one field and the start of another.
  trees.push_back(expr::Variable{"a\", b"});
  for (size_t i = 0; i < trees.size(); ++i) {
    Expression same = trees[i];
    EXPECT_EQ(same.debug_text(), trees[i].debug_text());
    // Compares each unordered pair once: 15 trees give 105 pairs.
    for (size_t j = i + 1; j < trees.size(); ++j)
      EXPECT_NE(trees[i].debug_text(), trees[j].debug_text()) << trees[i].debug_text();
  }
  EXPECT_EQ(Expression::property("n", "x").debug_text(), "PropertyAccess { variable: \"n\", property: \"x\" }");
}

TEST(CypherExpression, LiteralSetsRenderInValueOrder) {
  pred::InLiteralSet a{box(var("x")), {}};
  pred::InLiteralSet b{box(var("x")), {}};
  for (int64_t i = 0; i < 50; ++i) a.values.insert(Value::int64(i));
  // Same 50 values as in a, inserted in descending order, so text that followed insertion order
  // would differ.
  for (int64_t i = 49; i >= 0; --i) b.values.insert(Value::int64(i));
  EXPECT_EQ(Predicate(a).debug_text(), Predicate(b).debug_text());
}

}  // namespace
}  // namespace ombrix::cypher
