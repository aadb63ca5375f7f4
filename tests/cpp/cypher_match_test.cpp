// MATCH and OPTIONAL MATCH over small graphs: joins of patterns with each
// other and with input rows, the hash join from 64 rows, path variables,
// the row caps, and the index pre-filter of WHERE.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/where_prefilter.h"
#include "graph/languages/cypher/parser/mod.h"

namespace ombrix::cypher {
namespace {

// Runs MATCH clauses through CypherExecutor on graphs of a few nodes and checks the rows that come
// back, in most tests with their order. Each test fills a Fixture through node and edge, then
// makes an executor over that same graph. match_of turns query text into the clause body given to
// execute_match or execute_optional_match, so the RETURN part of the text is never run; column
// reads a variable's node indices back. The pre-filter test skips matching and hands its own rows
// to apply_index_prefilters.
struct Fixture {
  DirGraph g;
  PatternParams params;
  using Props = std::vector<std::pair<std::string, Value>>;
  uint32_t node(const std::string& type, int64_t id, Props named = {}) {
    InternedKey t = g.interner.get_or_intern(type);
    PropertyMap props;
    for (auto& [k, v] : named) props[g.interner.get_or_intern(k)] = std::move(v);
    uint32_t n = *g.graph.add_node(NodeData(t, Value::int64(id), Value::string(type + std::to_string(id)),
                                            PropertyStorage::from_map(std::move(props))));
    // The node was added directly to g.graph, so the per-type list kept beside it has to be
    // extended here. Nodes are listed in creation order.
    g.type_indices.get_mut_or_insert(type).push_back(n);
    return n;
  }
  uint32_t edge(uint32_t s, uint32_t t, const std::string& type) {
    InternedKey k = g.interner.get_or_intern(type);
    // Like the type list, the set of known connection types is kept outside g.graph and is filled
    // by hand.
    g.connection_types.insert(k);
    return *g.graph.add_edge(s, t, EdgeData(k, {}));
  }
};

// Takes the first clause only. A text that fails to parse, or starts with another clause, records
// a test failure and yields an empty clause, so the caller carries on without a bad dereference.
MatchClause match_of(const std::string& text) {
  auto q = parse_cypher(text);
  EXPECT_TRUE(q.has_value()) << text;
  if (!q) return {};
  const Clause& c = q->clauses.front();
  if (const auto* m = c.as<clause::Match>()) return m->body;
  if (const auto* m = c.as<clause::OptionalMatch>()) return m->body;
  ADD_FAILURE() << "no MATCH in " << text;
  return {};
}

// Gives one entry per row, with 0xFFFFFFFF where the variable is not bound to a node, so the
// result lines up with the rows even after an unmatched OPTIONAL MATCH.
std::vector<uint32_t> column(const ResultSet& rs, const std::string& var) {
  std::vector<uint32_t> out;
  for (const BindingRow& r : rs.rows) {
    const uint32_t* n = r.nodes.get(var);
    out.push_back(n ? *n : 0xFFFFFFFFu);
  }
  return out;
}

TEST(CypherMatch, CrossProductKeepsTheFirstPatternsOrder) {
  Fixture f;
  uint32_t a1 = f.node("A", 1), a2 = f.node("A", 2);
  uint32_t b1 = f.node("B", 1), b2 = f.node("B", 2), b3 = f.node("B", 3);
  CypherExecutor ex(f.g, f.params, std::nullopt);
  auto rs = ex.execute_match(match_of("MATCH (a:A), (b:B) RETURN a"), ResultSet{}, nullptr);
  ASSERT_TRUE(rs.has_value()) << rs.error();
  // Two A nodes times three B nodes give six rows, with the first pattern varying slowest.
  EXPECT_EQ(column(*rs, "a"), (std::vector<uint32_t>{a1, a1, a1, a2, a2, a2}));
  EXPECT_EQ(column(*rs, "b"), (std::vector<uint32_t>{b1, b2, b3, b1, b2, b3}));
  // A type with no nodes is an empty result, not an error.
  auto none = ex.execute_match(match_of("MATCH (a:Missing), (b:B) RETURN a"), ResultSet{}, nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->rows.empty());
}

TEST(CypherMatch, RowCapsAndRefusals) {
  Fixture f;
  for (int i = 0; i < 6; ++i) f.node("A", i);
  CypherExecutor ex(f.g, f.params, std::nullopt);
  ex.max_rows = 5;
  auto over = ex.execute_match(match_of("MATCH (a:A) RETURN a"), ResultSet{}, nullptr);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Query produced 6 rows, exceeding max_rows limit of 5. Add a LIMIT clause or increase max_rows.");
  MatchClause capped = match_of("MATCH (a:A) RETURN a");
  // With the hint the match stops at 5 rows. That equals max_rows and passes, since only a count
  // above the limit is refused.
  capped.limit_hint = 5;
  auto ok = ex.execute_match(capped, ResultSet{}, nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->rows.size(), 5u);
}

TEST(CypherMatch, OptionalMatchKeepsRowsWithoutMatch) {
  Fixture f;
  uint32_t x1 = f.node("X", 1), x2 = f.node("X", 2);
  uint32_t y = f.node("Y", 1);
  f.edge(x1, y, "R");
  CypherExecutor ex(f.g, f.params, std::nullopt);
  // With no input rows, a leading OPTIONAL MATCH that finds nothing still yields one row, and its
  // variable is a null in values.
  auto lead = ex.execute_optional_match(match_of("OPTIONAL MATCH (a:Missing) RETURN a"), ResultSet{});
  ASSERT_TRUE(lead.has_value()) << lead.error();
  ASSERT_EQ(lead->rows.size(), 1u);
  const Value* a = lead->rows[0].values.get("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->is_null());

  auto xs = ex.execute_match(match_of("MATCH (x:X) RETURN x"), ResultSet{}, nullptr);
  ASSERT_TRUE(xs.has_value());
  // x is already bound by the input rows, so each row looks only for edges leaving its own x; x2
  // has none but keeps its row.
  auto opt = ex.execute_optional_match(match_of("OPTIONAL MATCH (x)-[:R]->(b) RETURN b"), std::move(*xs));
  ASSERT_TRUE(opt.has_value()) << opt.error();
  EXPECT_EQ(column(*opt, "x"), (std::vector<uint32_t>{x1, x2}));
  EXPECT_EQ(column(*opt, "b"), (std::vector<uint32_t>{y, 0xFFFFFFFFu}));
  EXPECT_EQ(opt->rows[1].nodes.get("b"), nullptr);
}

// A path is made of the hops of its own match, anonymous nodes included,
// each hop naming the connection it took.
TEST(CypherMatch, PathVariablesTakeEveryHopOfTheirMatch) {
  Fixture f;
  // Both edges point at m, so getting from a to c means following the second one against its
  // direction.
  uint32_t a = f.node("P", 1), m = f.node("P", 2), c = f.node("P", 3);
  uint32_t e1 = f.edge(a, m, "T");
  uint32_t e2 = f.edge(c, m, "U");
  CypherExecutor ex(f.g, f.params, std::nullopt);
  struct Case {
    const char* query;
    std::vector<PathHop> hops;
  };
  // A hop holds the node it arrives at, the connection type and the edge index. For a to c that is
  // m over e1, then c over e2, whether the pattern spells out both steps or uses a variable length
  // of exactly two.
  const Case cases[] = {
      {"MATCH p = (a {id: 1})-[r]->(b) RETURN p", {{m, "T", e1}}},
      {"MATCH p = (a {id: 1})-[:T]->()<-[:U]-(c) RETURN p", {{m, "T", e1}, {c, "U", e2}}},
      {"MATCH p = (a {id: 1})-[*2..2]-(c {id: 3}) RETURN p", {{m, "T", e1}, {c, "U", e2}}},
  };
  for (const Case& k : cases) {
    auto rs = ex.execute_match(match_of(k.query), ResultSet{}, nullptr);
    ASSERT_TRUE(rs.has_value()) << k.query << ": " << rs.error();
    ASSERT_EQ(rs->rows.size(), 1u) << k.query;
    const PathBinding* p = rs->rows[0].paths.get("p");
    ASSERT_NE(p, nullptr) << k.query;
    EXPECT_EQ(p->start, a) << k.query;
    EXPECT_EQ(p->length, k.hops.size()) << k.query;
    EXPECT_EQ(p->hops, k.hops) << k.query;
    for (const auto& [name, n] : rs->rows[0].nodes) EXPECT_FALSE(name.starts_with("#")) << k.query;
  }
}

// Below and from 64 input rows (the hash join) the same rows come out, and
// an Int64 key finds Float64 and Int64 properties alike.
TEST(CypherMatch, HashJoinUsesTheQueryEquality) {
  for (size_t inputs : {size_t{63}, size_t{64}, size_t{200}}) {
    Fixture f;
    std::vector<uint32_t> ts;
    for (int i = 0; i < 10; ++i) {
      // Nodes i and i + 5 share a key but differ in parity, so each key from 0 to 4 is held once
      // as Int64 and once as Float64: node 1 has 1.0 and node 6 has 1.
      Value k = i % 2 ? Value::float64(i % 5) : Value::int64(i % 5);
      ts.push_back(f.node("T", i, Fixture::Props{{"k", k}}));
    }
    CypherExecutor ex(f.g, f.params, std::nullopt);
    ResultSet in;
    for (size_t r = 0; r < inputs; ++r) {
      BindingRow row;
      // x is a plain value in the row, not a node; the {k: x} in the pattern reads it from there.
      row.values.insert("x", Value::int64(static_cast<int64_t>(r % 5)));
      in.rows.push_back(std::move(row));
    }
    auto rs = ex.execute_match(match_of("MATCH (b:T {k: x}) RETURN b"), std::move(in), nullptr);
    ASSERT_TRUE(rs.has_value()) << rs.error();
    ASSERT_EQ(rs->rows.size(), inputs * 2) << inputs;
    for (size_t r = 0; r < inputs; ++r) {
      int64_t x = static_cast<int64_t>(r % 5);
      // Each input row gives two neighbouring rows, in node order. For r = 7, x is 2, so rows 14
      // and 15 hold ts[2] and ts[7].
      EXPECT_EQ(*rs->rows[2 * r].nodes.get("b"), ts[x]) << inputs;
      EXPECT_EQ(*rs->rows[2 * r + 1].nodes.get("b"), ts[x + 5]) << inputs;
    }
  }
}

TEST(CypherWherePrefilter, DecidesOnlyRowsOfTheIndexedTypeWithTheQueryEquality) {
  Fixture f;
  uint32_t i1 = f.node("T", 1, Fixture::Props{{"k", Value::int64(1)}});
  uint32_t f1 = f.node("T", 2, Fixture::Props{{"k", Value::float64(1.0)}});
  uint32_t s1 = f.node("T", 3, Fixture::Props{{"k", Value::string("1")}});
  // The index covers only type T, so this node stays in every case although its k of 7 meets none
  // of the conditions.
  uint32_t other = f.node("U", 4, Fixture::Props{{"k", Value::int64(7)}});
  f.g.create_index("T", "k");
  CypherExecutor ex(f.g, f.params, std::nullopt);
  auto where = [](const std::string& cond) {
    auto q = parse_cypher("MATCH (n) WHERE " + cond + " RETURN n");
    EXPECT_TRUE(q.has_value()) << cond;
    // Clause 0 is the MATCH and clause 1 the WHERE.
    return q->clauses[1].as<clause::Where>()->predicate;
  };
  struct Case {
    const char* condition;
    std::vector<uint32_t> kept;
  };
  const Case cases[] = {
      {"n.k = 1", {i1, f1, other}},
      {"1.0 = n.k", {i1, f1, other}},
      {"n.k = '1'", {s1, other}},
      {"n.k IN [1, 'x']", {i1, f1, other}},
      {"n.k = 99", {i1, f1, s1, other}},  // no entry: plain evaluation decides
      {"n.k = 1 OR n.k = 2", {i1, f1, s1, other}},
  };
  for (const Case& c : cases) {
    std::vector<BindingRow> rows;
    // The U node comes first although it was created last, so output sorted by node index would be
    // noticed.
    for (uint32_t n : {other, i1, f1, s1}) {
      BindingRow r;
      r.nodes.insert("n", n);
      rows.push_back(std::move(r));
    }
    apply_index_prefilters(ex, where(c.condition), rows);
    std::vector<uint32_t> kept;
    for (const BindingRow& r : rows) kept.push_back(*r.nodes.get("n"));
    std::vector<uint32_t> want = c.kept;
    // Survivors keep the input order (other first).
    std::vector<uint32_t> ordered;
    for (uint32_t n : {other, i1, f1, s1})
      if (std::find(want.begin(), want.end(), n) != want.end()) ordered.push_back(n);
    EXPECT_EQ(kept, ordered) << c.condition;
  }
}

}  // namespace
}  // namespace ombrix::cypher
