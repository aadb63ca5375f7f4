// The text of expressions as column names and aggregate keys: the forms
// that callers see, the trees that must not share a text, and the copies
// that let an aliased aggregate be found under its own text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/parser/mod.h"

namespace ombrix::cypher {
namespace {

// The items of "RETURN <items>" as the parser builds them.
std::vector<ReturnItem> parse_items(const std::string& items) {
  // The text goes through the whole statement parser, so a bad item list shows up as a failed
  // parse. The checks are EXPECT, since ASSERT macros can only stand in functions returning void;
  // the early return then hands back no items.
  auto q = parse_cypher("RETURN " + items);
  EXPECT_TRUE(q.has_value()) << items;
  if (!q) return {};
  const auto* ret = q->clauses.at(0).as<clause::Return>();
  EXPECT_NE(ret, nullptr) << items;
  return ret ? ret->body.items : std::vector<ReturnItem>{};
}

// Yields the text of a single expression. Any item count other than one gives a marker such as "<0
// items>", so a failed parse ends in an ordinary text mismatch and not in an access past the end
// of the vector.
std::string render(const std::string& expression) {
  auto items = parse_items(expression);
  if (items.size() != 1) return "<" + std::to_string(items.size()) + " items>";
  return expression_to_string(items[0].expression);
}

// Parses each query and renders it again. A null expectation states that the text is already in
// its final form; the others pin what gets normalised, such as letter case, quote style, needless
// parentheses and a pattern inside size().
TEST(CypherRender, Forms) {
  struct Case {
    const char* query;
    const char* expected;  // nullptr: the query text itself
  };
  const Case cases[] = {
      {"n.name", nullptr},
      {"n", nullptr},
      {"count(*)", nullptr},
      {"count(DISTINCT n.name)", nullptr},
      {"avg(n.age) * 2", nullptr},
      {"COUNT(n)", "count(n)"},
      {"$p", nullptr},
      {"null", nullptr},
      {"1", nullptr},
      {"1.0", nullptr},
      {"2.5", nullptr},
      {"true", nullptr},
      {"'abc'", nullptr},
      {"\"abc\"", "'abc'"},
      {"'it\\'s'", nullptr},
      {"'a\\\\b'", nullptr},
      {"[1, 'a', null]", nullptr},
      {"{a: 1, b: 'x'}", nullptr},
      {"a + b * c", nullptr},
      {"(a + b) * c", nullptr},
      {"a + (b * c)", "a + b * c"},
      {"(a - b) - c", "a - b - c"},
      {"a - (b - c)", nullptr},
      {"a / (b * c)", nullptr},
      {"a % b", nullptr},
      {"a || b + c", nullptr},
      {"a || (b + c)", nullptr},
      {"-a", nullptr},
      {"-(a + b)", nullptr},
      {"-a + b", nullptr},
      {"x[0]", nullptr},
      {"x[1..2]", nullptr},
      {"x[..2]", nullptr},
      {"x[1..]", nullptr},
      {"(a + b)[0]", nullptr},
      {"f(x).prop", nullptr},
      {"n.address.city", nullptr},
      {"n {.name, .*, k: n.age}", nullptr},
      {"x IS NULL", nullptr},
      {"x + 1 IS NOT NULL", nullptr},
      {"CASE WHEN n.age > 65 THEN 'old' ELSE 'young' END", nullptr},
      {"CASE n.kind WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", nullptr},
      {"CASE WHEN n.a = 1 AND (n.b = 2 OR n.c = 3) THEN 1 END", nullptr},
      {"CASE WHEN (n.a = 1 AND n.b = 2) OR n.c = 3 THEN 1 END", "CASE WHEN n.a = 1 AND n.b = 2 OR n.c = 3 THEN 1 END"},
      {"CASE WHEN NOT (n.a = 1 OR n.b = 2) THEN 1 END", nullptr},
      // An unaliased CASE is named as written, XOR operands included.
      {"CASE WHEN n.a XOR n.b THEN 1 END", nullptr},
      {"CASE WHEN n:Person THEN 1 END", nullptr},
      {"CASE WHEN n.x IN [1, 2] AND n.y IS NULL THEN 1 END", nullptr},
      {"CASE WHEN n.name =~ 'A.*' THEN 1 END", nullptr},
      {"CASE WHEN EXISTS { (n)-[:KNOWS]->(m:Person) } THEN 1 END", nullptr},
      {"[x IN list WHERE x > 1 | x * 2]", nullptr},
      {"[x IN list | x]", nullptr},
      {"[x IN list WHERE x STARTS WITH 'a']", nullptr},
      {"any(x IN list WHERE x > 1)", nullptr},
      {"none(x IN list WHERE x CONTAINS 'b')", nullptr},
      {"reduce(s = 0, x IN list | s + x)", nullptr},
      {"row_number() OVER (PARTITION BY n.city ORDER BY n.age DESC)", nullptr},
      {"rank() OVER (ORDER BY n.age, n.name DESC)", nullptr},
      {"rank() OVER (ORDER BY n.age ASC)", "rank() OVER (ORDER BY n.age)"},
      {"dense_rank() OVER (ORDER BY n.age NULLS FIRST)", nullptr},
      {"n.a = 1", nullptr},
      {"n.a <> 'x'", nullptr},
      {"n.name ENDS WITH 'z'", nullptr},
      {"n.x IN [1, 2]", nullptr},
      {"n.x IN list", nullptr},
      {"COUNT { (n)-[:KNOWS]->() WHERE n.age > 1 }", nullptr},
      {"size((n)-[:KNOWS*1..3]-())", "COUNT { (n)-[:KNOWS*1..3]-() }"},
  };
  // With "(a - b) - c" the parentheses go, because subtraction groups to the left anyway, while "a
  // - (b - c)" has a null expectation and must keep them.
  for (const Case& c : cases) EXPECT_EQ(render(c.query), c.expected ? c.expected : c.query) << c.query;
}

// Pairs that compute different values; sharing a text would merge their
// columns and aggregate keys.
TEST(CypherRender, DifferentExpressionsKeptApart) {
  const std::pair<const char*, const char*> pairs[] = {
      {"(a + b) * c", "a + (b * c)"},
      {"a - (b - c)", "a - b - c"},
      {"a / (b / c)", "a / b / c"},
      {"-(a + b)", "-a + b"},
      {"-x[0]", "-(x[0])"},
      {"'abc'", "abc"},
      {"'1'", "1"},
      {"'null'", "null"},
      {"n.a = 1", "n.a = '1'"},
      {"CASE WHEN n.a = 1 THEN 1 END", "CASE WHEN n.a = 2 THEN 1 END"},
      {"CASE WHEN n.a = 1 THEN 1 END", "CASE WHEN n.a = 1 THEN 1 ELSE 0 END"},
      {"CASE n.a WHEN 1 THEN 1 END", "CASE WHEN n.a = 1 THEN 1 END"},
      {"CASE WHEN n.a = 1 AND n.b = 2 OR n.c = 3 THEN 1 END", "CASE WHEN n.a = 1 AND (n.b = 2 OR n.c = 3) THEN 1 END"},
      {"CASE WHEN EXISTS { (n)-[:A]->() } THEN 1 END", "CASE WHEN EXISTS { (n)-[:B]->() } THEN 1 END"},
      {"CASE WHEN EXISTS { (n)-[:A]->() } THEN 1 END", "CASE WHEN EXISTS { (n)<-[:A]-() } THEN 1 END"},
      {"[x IN l WHERE x > 1]", "[x IN l WHERE x > 2]"},
      {"[x IN l WHERE x > 1]", "[x IN l]"},
      {"any(x IN l WHERE x > 1)", "all(x IN l WHERE x > 1)"},
      {"any(x IN l WHERE x > 1)", "any(x IN l WHERE x < 1)"},
      {"reduce(s = 0, x IN l | s + x)", "reduce(s = 1, x IN l | s + x)"},
      {"reduce(s = 0, x IN l | s + x)", "reduce(s = 0, x IN l | s * x)"},
      {"COUNT { (n)-[:A]->() }", "COUNT { (n)-[:B]->() }"},
      {"COUNT { (n)-[:A]->() }", "COUNT { (n)-[:A]->() WHERE n.x = 1 }"},
      {"row_number() OVER (ORDER BY n.x NULLS FIRST)", "row_number() OVER (ORDER BY n.x)"},
      {"count(n.name)", "count(DISTINCT n.name)"},
      {"x[1..]", "x[..1]"},
      {"x IS NULL", "x IS NOT NULL"},
  };
  // A parse failure on one side alone would make the two texts differ, but the EXPECT in
  // parse_items still fails the test. The message renders again only when the comparison fails.
  for (const auto& [a, b] : pairs) EXPECT_NE(render(a), render(b)) << a << "  vs  " << b << ": both " << render(a);
}

TEST(CypherRender, EqualTreesGiveEqualText) {
  // Property blocks are unordered: the written order of keys does not matter.
  EXPECT_EQ(render("COUNT { (n {b: 1, a: 'x'})-[:R {w: 2, v: 3}]->() }"),
            "COUNT { (n {a: 'x', b: 1})-[:R {v: 3, w: 2}]->() }");
  // The check above pins the sorted form, a before b and v before w. This one shows that text
  // written in sorted order ends up the same as text written in reverse.
  EXPECT_EQ(render("COUNT { (n {a: 'x', b: 1})-[:R {v: 3, w: 2}]->() }"),
            render("COUNT { (n {b: 1, a: 'x'})-[:R {w: 2, v: 3}]->() }"));
}

// Trees the parser does not build but later passes may.
TEST(CypherRender, BuiltTrees) {
  auto lit = [](Value v) { return Expression::literal(std::move(v)); };
  auto box = [](Expression e) { return ExprBox(std::move(e)); };
  // Builds `l = r` as a condition. Wrapped in a PredicateExpr it can stand where a value is
  // expected.
  auto eq = [&](Expression l, Expression r) {
    return Predicate(pred::Comparison{box(std::move(l)), ComparisonOp::Equals, box(std::move(r))});
  };
  // The values are given as 3, 1, 2 while the expected text lists 1, 2, 3, so the rendered text
  // must not depend on the order in which the set was filled.
  pred::InLiteralSet set{box(Expression::property("n", "x")), {Value::int64(3), Value::int64(1), Value::int64(2)}};
  struct Case {
    Expression e;
    const char* expected;
  };
  // The cases are pushed one at a time so that each tree is moved into the vector; a braced list
  // would copy its elements.
  std::vector<Case> cases;
  // A comparison used as a factor needs parentheses, since "a = 1 * 2" would compare a with a
  // product.
  cases.push_back({expr::Multiply{box(expr::PredicateExpr{PredBox(eq(Expression::variable("a"), lit(Value::int64(1))))}),
                                  box(lit(Value::int64(2)))},
                   "(a = 1) * 2"});
  // Property access on an index or a negation puts its base in parentheses, unlike the call in
  // "f(x).prop" above.
  cases.push_back({expr::ExprPropertyAccess{box(expr::IndexAccess{box(Expression::variable("x")), box(lit(Value::int64(0)))}), "p"},
                   "(x[0]).p"});
  cases.push_back({expr::ExprPropertyAccess{box(expr::Negate{box(Expression::variable("x"))}), "p"}, "(-x).p"});
  // Negating a literal that is itself negative gets parentheses, which avoids "--5". As the right
  // side of a subtraction the same literal stays bare, because the blank already separates the two
  // signs.
  cases.push_back({expr::Negate{box(lit(Value::int64(-5)))}, "-(-5)"});
  cases.push_back({expr::Subtract{box(Expression::variable("a")), box(lit(Value::int64(-5)))}, "a - -5"});
  cases.push_back({expr::IsNull{box(expr::IsNull{box(Expression::variable("x"))})}, "(x IS NULL) IS NULL"});
  // A list held as one literal value renders like a list expression. The doubled backslash is C++
  // escaping: the rendered text has a single backslash before the inner quote.
  cases.push_back({lit(Value::list({Value::string("a'b"), Value::int64(1)})), "['a\\'b', 1]"});
  // Moves `set` away, so it can't be used in a later case.
  cases.push_back({expr::PredicateExpr{PredBox(Predicate(std::move(set)))}, "n.x IN [1, 2, 3]"});
  for (const Case& c : cases) EXPECT_EQ(expression_to_string(c.e), c.expected);
}

// An alias wins over the text, so `count(*) AS c` is named "c"; the items without one are named by
// their rendered text. The two CASE items differ only in a number and must still get different
// names.
TEST(CypherRender, ItemNames) {
  auto items = parse_items("n.name, count(*) AS c, 'abc', CASE WHEN n.a = 1 THEN 1 END, CASE WHEN n.a = 2 THEN 2 END");
  ASSERT_EQ(items.size(), 5u);
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item_name(item));
  EXPECT_EQ(names, (std::vector<std::string>{"n.name", "c", "'abc'", "CASE WHEN n.a = 1 THEN 1 END",
                                             "CASE WHEN n.a = 2 THEN 2 END"}));
}

TEST(CypherRender, AliasAggregateColumns) {
  // Builds a row from name and value pairs; an empty list gives a row that binds nothing.
  auto row_with = [](std::vector<std::pair<std::string, Value>> values) {
    BindingRow row;
    for (auto& [k, v] : values) row.values.insert(k, v);
    return row;
  };
  struct Case {
    const char* items;
    std::vector<BindingRow> rows;
    // Per row: the value bound under "count(*)" afterwards, or none.
    std::vector<std::optional<int64_t>> count_star;
    // Size of the first row after the call, which catches extra columns. In the first case it is
    // 3: city, c and the added "count(*)".
    size_t values_in_first_row;
  };
  std::vector<Case> cases;
  cases.push_back({"n.city AS city, count(*) AS c",
                   {row_with({{"city", Value::string("Oslo")}, {"c", Value::int64(3)}}),
                    row_with({{"city", Value::string("Rome")}, {"c", Value::int64(1)}})},
                   {3, 1},
                   3});
  // Written without alias: nothing to copy.
  cases.push_back({"n.city AS city, count(*)", {row_with({{"city", Value::string("Oslo")}, {"count(*)", Value::int64(2)}})}, {2}, 2});
  // A row that already binds the text keeps its own value; one without the
  // alias gets nothing.
  cases.push_back({"count(*) AS c",
                   {row_with({{"c", Value::int64(5)}, {"count(*)", Value::int64(7)}}), row_with({})},
                   {7, std::nullopt},
                   2});
  // Taken by non-const reference because the call below changes the rows in place.
  for (Case& c : cases) {
    alias_aggregate_columns(c.rows, parse_items(c.items));
    for (size_t i = 0; i < c.rows.size(); ++i) {
      // get returns a pointer that is null when the name is unbound, so absence can be told apart
      // from a bound value.
      const Value* v = c.rows[i].values.get("count(*)");
      // This must be an ASSERT: it guarantees that when `v` is set the optional holds a number
      // too, and the next line dereferences both. In the third case the first row keeps 7 and
      // doesn't take the 5 bound under c.
      ASSERT_EQ(v != nullptr, c.count_star[i].has_value()) << c.items << " row " << i;
      if (v) EXPECT_EQ(*v, Value::int64(*c.count_star[i])) << c.items << " row " << i;
    }
    EXPECT_EQ(c.rows[0].values.size(), c.values_in_first_row) << c.items;
    // Only aggregates are copied under their text. `n.city AS city` is a plain property, so no
    // "n.city" column may appear.
    EXPECT_EQ(c.rows[0].values.get("n.city"), nullptr) << c.items;
  }
}

}  // namespace
}  // namespace ombrix::cypher
