// parse_cypher: statements into clause lists, the clause grammar and its
// messages, and syntax errors with line, column and caret.
#include "graph/languages/cypher/parser/mod.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::cypher {
namespace {

// "Match Return" plus the statement flags, or "ERROR <full message>".
std::string shape(const Query& q) {
  std::string out;
  if (q.explain) out += "explain ";
  if (q.profile) out += "profile ";
  // Parts are written in list order, each followed by a space. FORMAT CSV comes last whatever its
  // place in the text, because it is a flag on the query and not an entry in the clause list.
  for (const Clause& c : q.clauses) {
    out += c.name();
    // A union holds its right-hand side as a whole query, so shape calls itself on it. UNION ALL
    // gives "[all Match Return]"; the other form keeps the separating space and gives "[ Match
    // Return]". INTERSECT also comes out as a Union, so this text does not tell it from a plain
    // UNION.
    if (const auto* u = c.as<clause::Union>())
      out += std::string(u->all ? "[all" : "[") + " " + shape(*u->query) + "]";
    out += ' ';
  }
  if (q.output_csv) out += "csv ";
  // The guard is needed because pop_back on an empty string is undefined, and a query without
  // clauses or flags leaves the string empty.
  if (!out.empty()) out.pop_back();
  return out;
}

// Folds success and failure into one string so that a table row can state either. The error side
// is the full message with its position and caret lines, so expected texts must match to the
// space.
std::string parse(std::string_view text) {
  auto q = parse_cypher(text);
  return q ? shape(*q) : "ERROR " + q.error().message();
}

struct Case {
  const char* text;
  const char* expected;
};

// Semicolons separate clauses without ending the query: "MATCH (n); RETURN n" is one query with
// two clauses. In "RETURN 1 UNION RETURN 2 FORMAT CSV RETURN 3" the format ends the union's right
// side, so both the flag and the last RETURN belong to the outer query. The UNWIND row shows that
// a keyword such as "order" may serve as an alias.
TEST(CypherParser, Statements) {
  const Case cases[] = {
      {"EXPLAIN MATCH (n) RETURN n", "explain Match Return"},
      {"PROFILE MATCH (n) RETURN n", "profile Match Return"},
      {"MATCH (a) RETURN a UNION ALL MATCH (b) RETURN b", "Match Return Union[all Match Return]"},
      {"MATCH (a) RETURN a INTERSECT MATCH (b) RETURN b", "Match Return Union[ Match Return]"},
      {"MATCH (n) RETURN n;", "Match Return"},
      {"MATCH (n); RETURN n", "Match Return"},
      {";;MATCH (n);;;RETURN n;;", "Match Return"},
      {"MATCH (n) RETURN n format csv", "Match Return csv"},
      {"FORMAT CSV", "csv"},
      {"RETURN 1 UNION RETURN 2 FORMAT CSV RETURN 3", "Return Union[ Return] Return csv"},
      {"UNWIND [1,2] AS order RETURN 1", "Unwind Return"},
      {"RETURN 1 MATCH (n)", "Return Match"},
      {"OPTIONAL MATCH (n) WITH n WHERE n.x > 1 ORDER BY n.x DESC SKIP 1 LIMIT 2 RETURN n",
       "OptionalMatch With OrderBy Skip Limit Return"},
      {"CREATE (a:P {n: 1})-[:K]->(b), (c) SET a.x = 1, a:Q REMOVE a.x, a:Q DETACH DELETE a, b",
       "Create Set Remove Delete"},
      {"MERGE (a:P {id: 1}) ON CREATE SET a.c = 1 ON MATCH SET a.m = 2", "Merge"},
      {"CALL db.labels() YIELD label", "Call"},
      {"CALL db.labels()", "Call"},
      {"CALL pagerank() RETURN count(*)", "Call Return"},
      {"CALL pagerank({damping_factor: 0.85}) YIELD node AS n, score RETURN n", "Call Return"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

// Columns count from 1 and the quoted line is indented by three spaces, so the caret for column c
// stands after 3 + (c - 1) spaces: column 27 gives 29. An error at the end of the text points one
// past it, as for "RETURN 1 FORMAT", 15 characters long and reported at column 16. The integer row
// is one above the int64 maximum, and its message has no position.
TEST(CypherParser, ClauseErrors) {
  const Case cases[] = {
      {"", "ERROR Cypher syntax error at line 1, col 1: Empty query"},
      {"MATCH (n) RETURN n FORMAT JSON",
       "ERROR Cypher syntax error at line 1, col 27: Expected format name after FORMAT (supported: CSV), got "
       "Some(Identifier(\"JSON\"))\n   MATCH (n) RETURN n FORMAT JSON\n                             ^"},
      {"RETURN 1 FORMAT",
       "ERROR Cypher syntax error at line 1, col 16: Expected format name after FORMAT (supported: CSV), got "
       "None\n   RETURN 1 FORMAT\n                  ^"},
      {"DELETE 5",
       "ERROR Cypher syntax error at line 1, col 8: Expected variable name in DELETE, got Some(IntLit(5))\n"
       "   DELETE 5\n          ^"},
      {"CALL pagerank", "ERROR Cypher syntax error at line 1, col 14: Expected LParen, but reached end of query\n"
                        "   CALL pagerank\n                ^"},
      {"OPTIONAL RETURN 1",
       "ERROR Cypher syntax error at line 1, col 1: Expected MATCH after OPTIONAL\n   OPTIONAL RETURN 1\n   ^"},
      {"MATCH (a) RETURN a INTERSECT ALL MATCH (b) RETURN b",
       "ERROR Cypher syntax error at line 1, col 30: Unexpected token at start of clause: All\n"
       "   MATCH (a) RETURN a INTERSECT ALL MATCH (b) RETURN b\n"
       "                                ^"},
      {"RETURN 9223372036854775808", "ERROR Cypher syntax error: Invalid integer: 9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(CypherParser, MessagesOfClauseItems) {
  // Only the message matters here; the caret lines are checked above.
  auto message = [](std::string_view text) {
    // The success value is built as a std::string so that both returns of the lambda deduce the
    // same type.
    auto q = parse_cypher(text);
    if (q) return std::string("OK");
    // std::get throws if the error is of another kind, so a text that fails for a reason other
    // than syntax cannot pass as a syntax message.
    const auto& syn = std::get<graph_error::CypherSyntax>(q.error().variant());
    // Without a line feed, find gives npos and substr returns the whole message, which covers
    // errors that quote no source line.
    return syn.message.substr(0, syn.message.find('\n'));
  };
  // These messages lack the "Cypher syntax error at line ..." prefix because line and column are
  // separate fields of the error.
  const Case cases[] = {
      {";;", "Empty query"},
      {"EXPLAIN", "Empty query"},
      {"RETURN 1 2", "Unexpected token at start of clause: IntLit(2)"},
      {"CALL pagerank(0.85) YIELD node",
       "CALL parameters must use map syntax: CALL pagerank({key: value, ...}). Example: CALL "
       "pagerank({damping_factor: 0.85})"},
      {"CALL 1", "Expected procedure name after CALL (e.g. `pagerank`, `db.labels`), got Some(IntLit(1))"},
      {"CALL db.", "Expected identifier after `.` in procedure name, got None"},
      {"SET n = {a: 1}", "Expected '.' or ':' after variable name in SET"},
      {"SET n += {a: 1}", "Expected '.' or ':' after variable name in SET"},
      {"SET 1", "Expected variable name in SET, got Some(IntLit(1))"},
      {"REMOVE n", "Expected '.' or ':' after variable name in REMOVE"},
      {"REMOVE n.", "Expected property name after '.' in REMOVE, got None"},
      {"MERGE (a) ON DELETE SET a.x = 1", "Expected CREATE or MATCH after ON in MERGE, got Some(Delete)"},
      {"CREATE (a)-[:KNOWS]-(b)", "CREATE edges must have a direction (-> or <-)"},
      {"CREATE (a)<-[:KNOWS]->(b)", "Cannot have both < and > in CREATE edge pattern"},
      {"CREATE (a)-[r]->(b)", "CREATE requires a relationship type (e.g. [:KNOWS])"},
      {"CREATE (a)-[r {w: 1}]->(b)", "CREATE requires a relationship type (e.g. [:KNOWS])"},
      {"CREATE (a)-->(b)", "Expected LBracket, found Dash"},
      {"CREATE (n:A:B)", "Expected RParen, found Colon"},
      {"CREATE (n {'name': 1})", "Expected property key, got Some(StringLit(\"name\"))"},
      {"MATCH (a)-[]->(b), RETURN a", "Expected a pattern in MATCH clause"},
      {"MATCH (n WHERE n.x > 1) RETURN n", "Unexpected token in MATCH pattern: Where"},
      {"RETURN x YIELD", "Unexpected token at start of clause: Yield"},
      {"CALL p() YIELD", "Expected column name in YIELD, got None"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.text), c.expected) << c.text;
}

TEST(CypherParser, ClauseContents) {
  // The path variable and the shortestPath wrapper are kept beside the pattern in
  // path_assignments, so the pattern list still holds one entry.
  auto q = parse_cypher("MATCH p = shortestPath((a)-[*]-(b)) RETURN n.age > 30 AS adult, b AS x");
  ASSERT_TRUE(q.has_value()) << q.error().message();
  const auto& m = q->clauses[0].as<clause::Match>()->body;
  ASSERT_EQ(m.patterns.size(), 1u);
  ASSERT_EQ(m.path_assignments.size(), 1u);
  EXPECT_EQ(m.path_assignments[0].variable, "p");
  EXPECT_TRUE(m.path_assignments[0].is_shortest_path);
  const auto& r = q->clauses[1].as<clause::Return>()->body;
  ASSERT_EQ(r.items.size(), 2u);
  // A comparison used as a returned value is wrapped as an expression, so it can stand where a
  // plain property could.
  EXPECT_EQ(r.items[0].expression.tag(), ExprTag::PredicateExpr);
  EXPECT_EQ(*r.items[0].alias, "adult");

  // HAVING after WITH lands in the same where_clause field as WHERE; comparing the debug texts
  // shows that both spellings give the same predicate.
  auto w = parse_cypher("WITH n HAVING n.x > 1 RETURN n");
  auto w2 = parse_cypher("WITH n WHERE n.x > 1 RETURN n");
  ASSERT_TRUE(w && w2);
  EXPECT_EQ((*w->clauses[0].as<clause::With>()->body.where_clause)->debug_text(),
            (*w2->clauses[0].as<clause::With>()->body.where_clause)->debug_text());

  auto d = parse_cypher("DETACH DELETE a, b");
  ASSERT_TRUE(d.has_value());
  // This reference points into d, which has to stay alive while del is read.
  const auto& del = *d->clauses[0].as<clause::Delete>();
  EXPECT_TRUE(del.detach);
  ASSERT_EQ(del.expressions.size(), 2u);
  EXPECT_EQ(del.expressions[1].as<expr::Variable>()->name, "b");

  auto c = parse_cypher("CREATE (a:Person {name: 'A'})-[:KNOWS {since: 2020}]->(b:Person)<-[r:L]-(c)");
  ASSERT_TRUE(c.has_value());
  const auto& path = c->clauses[0].as<clause::Create>()->patterns[0];
  // Nodes and edges alternate in one list: three nodes and two edges make five elements, with the
  // edges at the odd places 1 and 3.
  ASSERT_EQ(path.size(), 5u);
  EXPECT_FALSE(std::get<CreateEdge>(path[1].v).incoming);
  EXPECT_TRUE(std::get<CreateEdge>(path[3].v).incoming);
  EXPECT_EQ(*std::get<CreateEdge>(path[3].v).variable, "r");

  auto merge = parse_cypher("MERGE (a) ON MATCH SET a.x = 1 ON MATCH SET a.y = 2, a.z = 3");
  ASSERT_TRUE(merge.has_value());
  // A repeated ON MATCH replaces the one before it. The second holds a.y and a.z, hence 2; adding
  // up both would give 3.
  EXPECT_EQ(merge->clauses[0].as<clause::Merge>()->on_match->size(), 2u);
  EXPECT_FALSE(merge->clauses[0].as<clause::Merge>()->on_create.has_value());
}

TEST(CypherParser, ErrorPositions) {
  // Pass text that must fail: error() is read even after the expectation has been recorded as
  // failed. The syntax error is returned by value, so it outlives q.
  auto err = [](std::string_view text) {
    auto q = parse_cypher(text);
    EXPECT_FALSE(q.has_value());
    return std::get<graph_error::CypherSyntax>(q.error().variant());
  };
  auto two_lines = err("MATCH (n)\nRETURN n LIMT 3");
  // The column starts again at 1 after the line feed, and the quoted text is the second line
  // alone. "RETURN n " takes nine columns, which puts LIMT at 10.
  EXPECT_EQ(*two_lines.line, 2u);
  EXPECT_EQ(*two_lines.col, 10u);
  EXPECT_EQ(two_lines.message, "Unexpected token at start of clause: Identifier(\"LIMT\")\n   RETURN n LIMT 3\n            ^");
  // Characters, not bytes, count towards the column.
  auto wide = err("RETURN '\u00e9\u00e9' 2");
  // "RETURN " takes 7 columns and the quoted text 4 more, then a space, so the 2 stands at 13. In
  // UTF-8 each accented letter has two bytes, and a byte count would give 15.
  EXPECT_EQ(*wide.col, 13u);
  // An error at the very end of a text that ends with a line feed has no
  // line to show.
  auto end = err("RETURN\n");
  EXPECT_EQ(*end.line, 2u);
  EXPECT_EQ(*end.col, 1u);
  EXPECT_EQ(end.message, "Unexpected end of query in expression");
  // CRLF line ends are not shown.
  auto crlf = err("RETURN 1\r\nRETURN 1 2");
  EXPECT_EQ(crlf.message, "Unexpected token at start of clause: IntLit(2)\n   RETURN 1 2\n            ^");
}

TEST(CypherParser, DeepUnionChainsAreRefused) {
  std::string q = "RETURN 1";
  // Chains 2000 unions, enough to pass the parser's depth limit whatever its exact value; the test
  // does not pin that number.
  for (int i = 0; i < 2000; ++i) q += " UNION RETURN 1";
  auto r = parse_cypher(q);
  ASSERT_FALSE(r.has_value());
  // What matters is that the parser returns an error here instead of running out of stack, so part
  // of the message is enough.
  EXPECT_NE(r.error().message().find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::cypher
