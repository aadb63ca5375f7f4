// Reading expressions and predicates from Cypher tokens: precedence, the
// special forms, the exact messages, where each reader stops, and the
// nesting bounds.
#include "graph/languages/cypher/parser/expression_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::cypher {
namespace {

// A compact test-only rendering of the trees, so that expectations read
// like the query: Sub(a, b), Prop(n.x), Lit(1), Call(count, [Star]).
std::string show(const Expression& e);
// Both overloads must be declared before either body: an expression can hold a predicate (a
// PredicateExpr, the filter of a QuantifiedList) and predicates hold expressions, so the two
// functions recurse into one another.
std::string show(const Predicate& p);

// The separator goes before an item when its index is not zero, so an empty list gives "[]" and
// two items give "[Lit(1), Lit(2)]". Callers add their own prefix, which is why an empty list
// literal shows as "List[]".
std::string show_list(const std::vector<Expression>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + show(items[i]);
  return out + "]";
}

// Asks the node for one kind after another; as<T>() gives a null pointer when the node holds
// something else, so the first match returns. A kind without a branch here falls through to
// debug_text(), which is why the expectation for reduce(s = 0, ...) is in that longer form. A new
// branch for such a kind would change its expected text.
std::string show(const Expression& e) {
  using namespace expr;
  // Operands are rendered recursively, so the grouping the parser chose is visible in the
  // brackets: "a || b + c" shows as Add(Concat(a, b), c).
  auto bin = [&](const char* n, const ExprBox& l, const ExprBox& r) {
    return std::string(n) + "(" + show(*l) + ", " + show(*r) + ")";
  };
  if (auto* x = e.as<Variable>()) return x->name;
  if (auto* x = e.as<Literal>()) {
    const Value& v = x->value;
    if (v.is(ValueTag::Int64)) return "Lit(" + std::to_string(v.as_int64()) + ")";
    if (v.is(ValueTag::Boolean)) return v.as_boolean() ? "Lit(true)" : "Lit(false)";
    if (v.is(ValueTag::String)) return "Lit('" + v.as_string() + "')";
    // Other values keep their tag in the text: 1.5 shows as Lit(Float64(1.5)), so a float cannot
    // pass for an integer.
    return "Lit(" + v.debug_text() + ")";
  }
  // A property read directly from a variable holds just two names (Prop), while one read from
  // another expression holds a subtree (Step). "n.a.b" uses both: Step(Prop(n.a).b).
  if (auto* x = e.as<PropertyAccess>()) return "Prop(" + x->variable + "." + x->property + ")";
  if (auto* x = e.as<ExprPropertyAccess>()) return "Step(" + show(*x->expr) + "." + x->property + ")";
  if (auto* x = e.as<Add>()) return bin("Add", x->left, x->right);
  if (auto* x = e.as<Subtract>()) return bin("Sub", x->left, x->right);
  if (auto* x = e.as<Multiply>()) return bin("Mul", x->left, x->right);
  if (auto* x = e.as<Divide>()) return bin("Div", x->left, x->right);
  if (auto* x = e.as<Modulo>()) return bin("Mod", x->left, x->right);
  if (auto* x = e.as<Concat>()) return bin("Concat", x->left, x->right);
  if (auto* x = e.as<Negate>()) return "Neg(" + show(*x->operand) + ")";
  if (e.as<Star>()) return "Star";
  if (auto* x = e.as<Parameter>()) return "$" + x->name;
  if (auto* x = e.as<ListLiteral>()) return "List" + show_list(x->items);
  // The name is printed as the tree stores it, so the expectations also show that the parser
  // lowercases it: COUNT(*) becomes count and Foo.Bar(1) becomes foo.bar.
  if (auto* x = e.as<FunctionCall>())
    return "Call(" + x->name + (x->distinct ? ", distinct, " : ", ") + show_list(x->args) + ")";
  if (auto* x = e.as<IndexAccess>()) return bin("Index", x->expr, x->index);
  // Either bound may be absent and is tested before it is dereferenced, once for the optional and
  // once for the box inside it. An absent bound prints as "_": "l[2..]" gives Slice(l, Lit(2), _).
  if (auto* x = e.as<ListSlice>())
    return "Slice(" + show(*x->expr) + ", " + (x->start ? show(**x->start) : "_") + ", " +
           (x->end ? show(**x->end) : "_") + ")";
  if (auto* x = e.as<IsNull>()) return "IsNull(" + show(*x->operand) + ")";
  if (auto* x = e.as<IsNotNull>()) return "IsNotNull(" + show(*x->operand) + ")";
  // Only the number of ORDER BY items is printed, so "ORDER BY x DESC, y" shows as 2 and says
  // nothing about direction. Directions and the placing of nulls are checked in the OrderItems
  // test.
  if (auto* x = e.as<WindowFunction>())
    return "Window(" + x->name + ", " + show_list(x->partition_by) + ", " + std::to_string(x->order_by.size()) + ")";
  // Shows how many patterns were read and whether there is a condition, but not what they contain;
  // a wrong label inside the pattern would go unnoticed here.
  if (auto* x = e.as<CountSubquery>())
    return "CountSub(" + std::to_string(x->patterns.size()) + (x->where_clause ? ", where)" : ")");
  if (auto* x = e.as<PredicateExpr>()) return "Pred(" + show(*x->predicate) + ")";
  if (auto* x = e.as<QuantifiedList>())
    return std::string("Quant(") + list_quantifier_name(x->quantifier) + ", " + x->variable + ", " +
           show(*x->list_expr) + ", " + show(*x->filter) + ")";
  return e.debug_text();
}

// Works like the overload for expressions. A bare value used as a condition has no form of its
// own: the parser compares it with false, so "n.vip" shows as Cmp(Prop(n.vip) NotEquals
// Lit(false)).
std::string show(const Predicate& p) {
  using namespace pred;
  if (auto* x = p.as<Comparison>())
    return std::string("Cmp(") + show(*x->left) + " " + comparison_op_name(x->op) + " " + show(*x->right) + ")";
  if (auto* x = p.as<And>()) return "And(" + show(*x->left) + ", " + show(*x->right) + ")";
  if (auto* x = p.as<Or>()) return "Or(" + show(*x->left) + ", " + show(*x->right) + ")";
  if (auto* x = p.as<Xor>()) return "Xor(" + show(*x->left) + ", " + show(*x->right) + ")";
  if (auto* x = p.as<Not>()) return "Not(" + show(*x->operand) + ")";
  if (auto* x = p.as<IsNull>()) return "IsNull(" + show(*x->expr) + ")";
  if (auto* x = p.as<IsNotNull>()) return "IsNotNull(" + show(*x->expr) + ")";
  // A list written out in the query keeps its items in the predicate (In), even when it is empty;
  // a parameter or a property after IN is kept as one expression (InExpr).
  if (auto* x = p.as<In>()) return "In(" + show(*x->expr) + ", " + show_list(x->list) + ")";
  if (auto* x = p.as<InExpression>()) return "InExpr(" + show(*x->expr) + ", " + show(*x->list_expr) + ")";
  if (auto* x = p.as<LabelCheck>()) return "Label(" + x->variable + ":" + x->label + ")";
  if (auto* x = p.as<StartsWith>()) return "Starts(" + show(*x->expr) + ", " + show(*x->pattern) + ")";
  if (auto* x = p.as<Contains>()) return "Contains(" + show(*x->expr) + ", " + show(*x->pattern) + ")";
  if (auto* x = p.as<Exists>())
    return "Exists(" + std::to_string(x->patterns.size()) + (x->where_clause ? ", where)" : ")");
  return p.debug_text();
}

// "<tree> | <next token>" or "ERROR <message>".
template <class F>
std::string read(std::string_view text, F&& reader) {
  // A failure in the lexer gets the prefix LEX instead of ERROR, so an expectation about a parser
  // message cannot be met by text that did not even tokenize.
  auto toks = tokenize(text);
  if (!toks) return "LEX " + toks.error().message();
  CypherParser p = CypherParser::from_positioned(*toks);
  // The reader takes its tokens from p itself, so the peek below shows the first token it left
  // unread. "a - [1]" gives "a | Some(Dash)", and text read to its end gives None.
  ExpressionReader r(p);
  auto tree = reader(r);
  if (!tree) return "ERROR " + tree.error();
  return show(*tree) + " | " + debug_optional(p.peek());
}

std::string expr_of(std::string_view t) {
  return read(t, [](ExpressionReader& r) { return r.parse_expression(); });
}
// The two entry points differ on the same kind of text: "(a > 1)" is an error as an expression,
// because a comparison is not an operand, while "(n.age > 30)" reads as a condition.
std::string pred_of(std::string_view t) {
  return read(t, [](ExpressionReader& r) { return r.parse_predicate(); });
}

// The expected text is compared whole, including the token after the bar, so a row fails when the
// tree is right but the reader stopped in the wrong place.
struct Case {
  const char* text;
  const char* expected;
};

TEST(CypherExpressionParser, Expressions) {
  // Operators fold to the left and * / % bind tighter than + and -, so 1 + 2 * 3 - 4 / 5 % 6 is
  // the sum 1 + (2 * 3) minus ((4 / 5) % 6). A minus sign stays a Neg node, even before a number,
  // and binds closer than an index: "-x[0]" indexes Neg(x). A dot is read after a name or a call,
  // but is left unread after a parenthesis or an index.
  const Case cases[] = {
      {"a - b", "Sub(a, b) | None"},
      {"a - (b)", "Sub(a, b) | None"},
      {"a - 1", "Sub(a, Lit(1)) | None"},
      {"a - 1.5", "Sub(a, Lit(Float64(1.5))) | None"},
      {"a - $p", "Sub(a, $p) | None"},
      {"a - 'x'", "Sub(a, Lit('x')) | None"},
      {"a - [1]", "a | Some(Dash)"},
      {"1 + 2 * 3 - 4 / 5 % 6", "Sub(Add(Lit(1), Mul(Lit(2), Lit(3))), Mod(Div(Lit(4), Lit(5)), Lit(6))) | None"},
      {"a || b + c", "Add(Concat(a, b), c) | None"},
      {"-x", "Neg(x) | None"},
      {"-1", "Neg(Lit(1)) | None"},
      {"- -x", "Neg(Neg(x)) | None"},
      {"a - -b", "Sub(a, Neg(b)) | None"},
      {"a - - -1", "Sub(a, Neg(Neg(Lit(1)))) | None"},
      {"2 * -3", "Mul(Lit(2), Neg(Lit(3))) | None"},
      {"-x[0]", "Index(Neg(x), Lit(0)) | None"},
      {"(a > 1)", "ERROR Expected RParen, found GreaterThan"},
      {"a + b IS NULL", "IsNull(Add(a, b)) | None"},
      {"a IS NOT NULL", "IsNotNull(a) | None"},
      {"a IS 5", "ERROR Expected Null, found IntLit(5)"},
      {"l[..]", "Slice(l, _, _) | None"},
      {"l[2..]", "Slice(l, Lit(2), _) | None"},
      {"l[..3]", "Slice(l, _, Lit(3)) | None"},
      {"l[0][1]", "Index(Index(l, Lit(0)), Lit(1)) | None"},
      {"n.a.b", "Step(Prop(n.a).b) | None"},
      {"(n).a", "n | Some(Dot)"},
      {"l[0].a", "Index(l, Lit(0)) | Some(Dot)"},
      {"n.", "ERROR Expected property name after '.'"},
      {"Foo.Bar(1)", "Call(foo.bar, [Lit(1)]) | None"},
      {"COUNT(*)", "Call(count, [Star]) | None"},
      {"count(DISTINCT x)", "Call(count, distinct, [x]) | None"},
      {"f(x).p", "Step(Call(f, [x]).p) | None"},
      {"any(x)", "Call(any, [x]) | None"},
      {"all(1)", "ERROR Unexpected token in expression: All"},
      {"any(x IN l WHERE x > 1)", "Quant(Any, x, l, Cmp(x GreaterThan Lit(1))) | None"},
      {"ALL(x IN l WHERE x)", "Quant(All, x, l, Cmp(x NotEquals Lit(false))) | None"},
      {"{'a': 1}", "ERROR Expected key name in map literal, got Some(StringLit(\"a\"))"},
      {"{a: 1,}", "ERROR Expected key name in map literal, got Some(RBrace)"},
      {"CASE x END", "ERROR CASE expression requires at least one WHEN clause"},
      {"CASE WHEN a THEN 1", "ERROR Expected End, but reached end of query"},
      {"RANK() OVER (ORDER BY x)", "Window(rank, [], 1) | None"},
      {"row_number() OVER (PARTITION BY g, h ORDER BY x DESC, y)", "Window(row_number, [g, h], 2) | None"},
      {"sum(x) OVER (ORDER BY y)",
       "ERROR OVER clause is only supported for window functions (row_number, rank, dense_rank), not 'sum'"},
      {"rank() OVER (PARTITION BY g)", "ERROR Window function requires ORDER BY in OVER clause"},
      {"size((a)-[]->(b))", "CountSub(1) | None"},
      {"size(n.tags)", "Call(size, [Prop(n.tags)]) | None"},
      {"count{(a)-[]->()}", "CountSub(1) | None"},
      {"COUNT { MATCH (a)-[]->() WHERE a.x > 1 }", "CountSub(1, where) | None"},
      {"reduce(s = 0, x IN l | s + x)", "Reduce { accumulator: \"s\", init: Literal(Int64(0)), variable: \"x\", "
                                        "list_expr: Variable(\"l\"), body: Add { left: Variable(\"s\"), right: "
                                        "Variable(\"x\") } } | None"},
      {"reduce(1)", "Call(reduce, [Lit(1)]) | None"},
      {"[]", "List[] | None"},
      {"", "ERROR Unexpected end of query in expression"},
      {")", "ERROR Unexpected token in expression: RParen"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the query text in
  // the message tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(expr_of(c.text), c.expected) << c.text;
}

TEST(CypherExpressionParser, Predicates) {
  // NOT binds tightest, then AND, XOR and OR: "a OR b AND NOT c XOR d" groups as a OR ((b AND (NOT
  // c)) XOR d). Several labels fold to the left into And. Comparisons do not chain, so "a < b < c"
  // stops before the second sign, and a label may follow a plain variable but not a property,
  // which leaves the colon unread in "n.x:Label".
  const Case cases[] = {
      {"n.age > 30 AND n.age < 40 OR n.vip",
       "Or(And(Cmp(Prop(n.age) GreaterThan Lit(30)), Cmp(Prop(n.age) LessThan Lit(40))), "
       "Cmp(Prop(n.vip) NotEquals Lit(false))) | None"},
      {"a OR b AND NOT c XOR d",
       "Or(Cmp(a NotEquals Lit(false)), Xor(And(Cmp(b NotEquals Lit(false)), Not(Cmp(c NotEquals Lit(false)))), "
       "Cmp(d NotEquals Lit(false)))) | None"},
      {"NOT NOT p", "Not(Not(Cmp(p NotEquals Lit(false)))) | None"},
      {"n:Person:Admin", "And(Label(n:Person), Label(n:Admin)) | None"},
      {"n:A:B:C", "And(And(Label(n:A), Label(n:B)), Label(n:C)) | None"},
      {"n.x:Label", "Cmp(Prop(n.x) NotEquals Lit(false)) | Some(Colon)"},
      {"n:", "ERROR Expected label name after ':', got None"},
      {"x IN [1, 2, 3]", "In(x, [Lit(1), Lit(2), Lit(3)]) | None"},
      {"x IN []", "In(x, []) | None"},
      {"x IN $list", "InExpr(x, $list) | None"},
      {"x IN n.tags", "InExpr(x, Prop(n.tags)) | None"},
      {"(a)-[:KNOWS]->(b)", "Exists(1) | None"},
      {"(:Person)<-[]-()", "Exists(1) | None"},
      {"(n.age > 30)", "Cmp(Prop(n.age) GreaterThan Lit(30)) | None"},
      // A parenthesis at the start of a condition opens a condition, unless
      // an operator follows its group: then it holds an operand.
      {"(a + b) > 3", "Cmp(Add(a, b) GreaterThan Lit(3)) | None"},
      {"((a) + 1) % 2 = 0", "Cmp(Mod(Add(a, Lit(1)), Lit(2)) Equals Lit(0)) | None"},
      {"(a > 1) AND (b)", "And(Cmp(a GreaterThan Lit(1)), Cmp(b NotEquals Lit(false))) | None"},
      {"(a > 1) = true", "ERROR Expected RParen, found GreaterThan"},
      {"EXISTS { MATCH (a)-[]->(b) WHERE b.x = 1 }", "Exists(1, where) | None"},
      {"EXISTS((a)-[]->(b))", "Exists(1) | None"},
      {"exists(n.prop)",
       "ERROR exists(n.prop) is the older legacy syntax for property-existence. Use `WHERE n.prop IS NOT NULL` "
       "instead. (For pattern-existence, EXISTS takes a pattern: `EXISTS { (n)-[:REL]->() }` or "
       "`EXISTS((n)-[:REL]->())`.)"},
      {"EXISTS(n)",
       "ERROR EXISTS(...) requires a pattern in parentheses, e.g. EXISTS((n)-[:REL]->()). For property-existence "
       "checks, use `WHERE n.prop IS NOT NULL` (the older-style `exists(n.prop)` is not supported)."},
      {"EXISTS n", "ERROR Expected '{' or '(' after EXISTS"},
      {"EXISTS { }", "ERROR Expected a pattern inside EXISTS { }"},
      {"EXISTS { (a)-[:R|S]->(b) }", "ERROR Unexpected token in EXISTS pattern: Pipe"},
      {"EXISTS { (a {id: $x}) }", "ERROR Unexpected token in EXISTS pattern: Parameter(\"x\")"},
      {"EXISTS { MATCH (a)-[]->(b) MATCH (b)-[]->(c) }", "Exists(2) | None"},
      {"a < b < c", "Cmp(a LessThan b) | Some(LessThan)"},
      {"name =~ 'A.*'", "Cmp(name RegexMatch Lit('A.*')) | None"},
      {"x STARTS 42", "ERROR Expected With, found IntLit(42)"},
      {"x STARTS WITH 'a'", "Starts(x, Lit('a')) | None"},
      {"x CONTAINS 'a'", "Contains(x, Lit('a')) | None"},
      {"x IS NULL", "IsNull(x) | None"},
  };
  for (const auto& c : cases) EXPECT_EQ(pred_of(c.text), c.expected) << c.text;
}

TEST(CypherExpressionParser, OrderItems) {
  // The token result is dereferenced without a check, so the texts given to this helper must
  // tokenize.
  auto item = [](std::string_view t) {
    auto toks = tokenize(t);
    CypherParser p = CypherParser::from_positioned(*toks);
    ExpressionReader r(p);
    auto o = r.parse_order_item();
    if (!o) return "ERROR " + o.error();
    // An absent NULLS clause is kept apart from both choices and prints as "-", while a missing
    // direction already reads as ascending.
    std::string nulls = !o->nulls ? "-" : *o->nulls == NullsOrder::First ? "first" : "last";
    return show(o->expression) + (o->ascending ? " asc " : " desc ") + nulls;
  };
  // The word after NULLS is matched without regard to case: "last" works here and "FIRST" below.
  EXPECT_EQ(item("n.name DESC NULLS last"), "Prop(n.name) desc last");
  EXPECT_EQ(item("x ASCENDING NULLS FIRST"), "x asc first");
  EXPECT_EQ(item("x"), "x asc -");
  // NULLS without a valid word after it is an error in both forms, whether the text ends there or
  // another name follows.
  EXPECT_EQ(item("x NULLS"), "ERROR Expected FIRST or LAST after NULLS in ORDER BY, found None");
  EXPECT_EQ(item("x NULLS middle"),
            "ERROR Expected FIRST or LAST after NULLS in ORDER BY, found Some(Identifier(\"middle\"))");
}

TEST(CypherExpressionParser, PatternTextWrittenBack) {
  // Returns the text rebuilt from the tokens, together with the token at which collecting stopped.
  auto text = [](std::string_view t) {
    auto toks = tokenize(t);
    CypherParser p = CypherParser::from_positioned(*toks);
    ExpressionReader r(p);
    auto s = r.collect_pattern_text();
    return s ? *s + " | " + debug_optional(p.peek()) : "ERROR " + s.error();
  };
  // Spaces between tokens are lost, but those inside backticks or strings are kept. Collecting
  // ends before RETURN, which stays unread.
  EXPECT_EQ(text("(a:Person {name: 'Al'})-[:KNOWS*1..2]->(b) RETURN b"),
            "(a:Person{name:'Al'})-[:KNOWS*1..2]->(b) | Some(Return)");
  // In the query itself the string is 'it\'s \\', that is, the value it's followed by one
  // backslash. The writer must escape both characters again, or the quote would end the string
  // early when the text is read back.
  EXPECT_EQ(text("(n {q: 'it\\'s \\\\'})"), "(n{q:'it\\'s \\\\'}) | None");
  // Names that the pattern lexer would read differently go in backticks.
  EXPECT_EQ(text("(n:`Person{admin:true}`)"), "(n:`Person{admin:true}`) | None");
  EXPECT_EQ(text("(n:`true`)-[:`caf\u00e9`]->(`my var`)"), "(n:`true`)-[:`caf\u00e9`]->(`my var`) | None");
  // Floats keep their kind: whole floats read back as floats.
  EXPECT_EQ(text("(n {w: 2.0, big: 1e20, id: $id})"), "(n{w:2.0,big:100000000000000000000.0,id:$id}) | None");
  EXPECT_EQ(text("(n WHERE n.x > 1)"), "ERROR Unexpected token in MATCH pattern: Where");
  // One pattern is collected per call, so the comma before the next one is left for the caller.
  EXPECT_EQ(text("(a)-->(b), (c)"), "(a)-->(b) | Some(Comma)");
  // Edges need their brackets in the pattern language.
  EXPECT_EQ(pred_of("(a)-->(b)").substr(0, 47), "ERROR Syntax error: expected '[', but found '-'");
}

// Goes one step further than the test above: the patterns are parsed and the values inside the
// property matchers are checked, not just the text.
TEST(CypherExpressionParser, PatternValuesKeepTheirKind) {
  // 1e400 used to read as infinity; a literal beyond the Float64 range is a
  // lexical error now, so the large value here is one that fits.
  auto toks = tokenize("(n {w: 2.0, i: 2, s: 'a\\\\b\"c', huge: 1e300})");
  CypherParser p = CypherParser::from_positioned(*toks);
  ExpressionReader r(p);
  auto list = r.parse_pattern_list();
  ASSERT_TRUE(list.has_value()) << list.error();
  // The first element must be a node, otherwise std::get throws. The property map and the Equals
  // matchers below are dereferenced directly as well, so a different shape would stop the test
  // instead of giving a readable failure.
  const auto& props = *std::get<NodePattern>((*list)[0].elements[0]).properties;
  EXPECT_EQ(props.at("w").get_if<PropertyMatcher::Equals>()->value, Value::float64(2.0));
  EXPECT_EQ(props.at("i").get_if<PropertyMatcher::Equals>()->value, Value::int64(2));
  // The query holds two backslashes and a plain double quote; the value must hold one backslash
  // and the quote, with nothing left over from the escaping.
  EXPECT_EQ(props.at("s").get_if<PropertyMatcher::Equals>()->value, Value::string("a\\b\"c"));
  EXPECT_EQ(props.at("huge").get_if<PropertyMatcher::Equals>()->value,
            Value::float64(1e300));
}

TEST(CypherExpressionParser, NestingIsBounded) {
  // The brackets are left open on purpose: the answer must be the nesting message, not a complaint
  // about a missing bracket or an exhausted stack.
  std::string deep_parens(100000, '(');
  // Only the start of the message is compared. The 36 characters reach just into the parenthesis,
  // where "(mo" here and "(an" for the long AND chain below tell two different messages apart.
  EXPECT_EQ(expr_of(deep_parens + "1").substr(0, 36), "ERROR Query is nested too deeply (mo");
  std::string deep_lists(5000, '[');
  EXPECT_EQ(expr_of(deep_lists).substr(0, 36), "ERROR Query is nested too deeply (mo");
  // A long left-folded chain builds a deep tree without deep recursion.
  std::string chain = "x";
  for (int i = 0; i < 5000; ++i) chain += " AND x";
  EXPECT_EQ(pred_of(chain).substr(0, 36), "ERROR Query is nested too deeply (an");
  // A chain of 500 additions is within the bound and gives a tree whose outermost node is Add;
  // show() recurses through all of its levels too.
  std::string ok = "x";
  for (int i = 0; i < 500; ++i) ok += " + 1";
  EXPECT_EQ(expr_of(ok).substr(0, 3), "Add");
  // NOT is a prefix operator and nests once per word without any brackets, so it needs the bound
  // as well. The 30 characters compared stop before the part in which the two messages differ.
  std::string nots;
  for (int i = 0; i < 100000; ++i) nots += "NOT ";
  EXPECT_EQ(pred_of(nots + "x").substr(0, 30), "ERROR Query is nested too deep");
}

}  // namespace
}  // namespace ombrix::cypher
