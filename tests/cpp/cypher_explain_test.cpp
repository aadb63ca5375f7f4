// EXPLAIN rows and the operator names of clauses: parsed queries through the
// optimiser, and the planner-made operators built by hand (their names carry
// parameters and their estimates come from counts, not from patterns).
#include "graph/dir_graph.h"
#include "graph/languages/cypher/planner/explain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "graph/languages/cypher/planner/mod.h"

namespace ombrix::cypher {
namespace {

// Five nodes: Person x3, City x1, Tag x1; Ghost is never added, Empty is a
// type whose list was emptied.
DirGraph make_graph() {
  DirGraph g;
  auto add = [&](const std::string& type, int64_t id) {
    InternedKey t = g.interner.get_or_intern(type);
    uint32_t n = *g.graph.add_node(NodeData(t, Value::int64(id), Value::null(), PropertyStorage::from_map({})));
    g.type_indices.get_mut_or_insert(type).push_back(n);
  };
  add("Person", 1);
  add("Person", 2);
  add("Person", 3);
  add("City", 4);
  add("Tag", 5);
  g.type_indices.get_mut_or_insert("Empty");
  return g;
}

struct Row {
  std::string operation;
  std::optional<int64_t> estimate;
};

std::vector<Row> explain_text(const std::string& text, const DirGraph& g) {
  auto q = parse_cypher(text);
  EXPECT_TRUE(q.has_value()) << text << "\n" << (q ? "" : q.error().message());
  if (!q) return {};
  EXPECT_TRUE(q->explain) << text;
  QueryParams params;
  optimize_query_default(*q, g, params);
  ExplainResult r = explain_query(q->clauses, g);
  EXPECT_EQ(r.columns, (std::vector<std::string>{"step", "operation", "estimated_rows"}));
  std::vector<Row> rows;
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const auto& row = r.rows[i];
    EXPECT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], Value::int64(static_cast<int64_t>(i) + 1));
    Row out{row[1].as_string(), std::nullopt};
    if (!row[2].is_null()) out.estimate = row[2].as_int64();
    rows.push_back(std::move(out));
  }
  return rows;
}

struct QueryCase {
  const char* text;
  std::vector<Row> rows;
};

TEST(CypherExplain, ParsedQueries) {
  const DirGraph g = make_graph();
  const std::vector<QueryCase> cases = {
      // Untyped nodes estimate the whole graph; the rest have no estimate.
      {"EXPLAIN MATCH (n) WHERE n.x > n.y RETURN n", {{"Match", 5}, {"Where", {}}, {"Return", {}}}},
      // The smallest count among the typed nodes; relationships play no part.
      {"EXPLAIN MATCH (a:Person)-[:KNOWS]->(b:City) RETURN a", {{"Match :Person, :City", 1}, {"Return", {}}}},
      {"EXPLAIN MATCH (a:Person)-[:R]->(b)-[:S]->(c:City) RETURN a", {{"Match :Person, :City", 1}, {"Return", {}}}},
      // A type the index does not know counts 0, and so does an emptied one.
      {"EXPLAIN MATCH (a:Ghost)-[:R]->(b:Person) RETURN a", {{"Match :Ghost, :Person", 0}, {"Return", {}}}},
      {"EXPLAIN MATCH (a:Empty) RETURN a", {{"Match :Empty", 0}, {"Return", {}}}},
      // Every pattern of the clause counts, in pattern order (the smaller
      // type first here, which the planner's pattern order keeps).
      {"EXPLAIN MATCH (t:Tag), (a:Person) RETURN a", {{"Match :Tag, :Person", 1}, {"Return", {}}}},
      // The planner puts the pattern of the smaller type first.
      {"EXPLAIN MATCH (a:Person), (t:Tag) RETURN a", {{"Match :Tag, :Person", 1}, {"Return", {}}}},
      {"EXPLAIN MATCH (a:Person) OPTIONAL MATCH (a)-[:LIVES_IN]->(c:City) RETURN a, c",
       {{"Match :Person", 3}, {"OptionalMatch :City", 1}, {"Return", {}}}},
      {"EXPLAIN OPTIONAL MATCH (x) RETURN x", {{"OptionalMatch", 5}, {"Return", {}}}},
      {"EXPLAIN MATCH (p:Person) WITH p ORDER BY p.age SKIP 1 LIMIT 2 UNWIND [1] AS i RETURN p",
       {{"Match :Person", 3}, {"With", {}}, {"OrderBy", {}}, {"Skip", {}}, {"Limit", {}}, {"Unwind", {}},
        {"Return", {}}}},
      {"EXPLAIN CREATE (n:Person {id: 9}) SET n.x = 1 REMOVE n.x", {{"Create", {}}, {"Set", {}}, {"Remove", {}}}},
      {"EXPLAIN MATCH (n) DETACH DELETE n", {{"Match", 5}, {"Delete", {}}}},
      {"EXPLAIN MERGE (n:Person {id: 1}) RETURN n", {{"Merge", {}}, {"Return", {}}}},
      {"EXPLAIN CALL pagerank() YIELD node RETURN node", {{"Call", {}}, {"Return", {}}}},
      {"EXPLAIN RETURN 1 AS x UNION RETURN 2 AS x", {{"Return", {}}, {"Union", {}}}},
      {"EXPLAIN RETURN 1 AS x INTERSECT RETURN 1 AS x", {{"Return", {}}, {"Union", {}}}},
  };
  for (const auto& c : cases) {
    auto rows = explain_text(c.text, g);
    ASSERT_EQ(rows.size(), c.rows.size()) << c.text;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].operation, c.rows[i].operation) << c.text << " row " << i;
      EXPECT_EQ(rows[i].estimate, c.rows[i].estimate) << c.text << " row " << i;
    }
  }
}

TEST(CypherExplain, EmptyClauseListAndEmptyGraph) {
  const DirGraph empty;
  EXPECT_TRUE(explain_query({}, empty).rows.empty());
  auto rows = explain_text("EXPLAIN MATCH (n) RETURN n", empty);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].estimate, 0);
}

MatchClause typed_match(const char* pattern) {
  MatchClause m;
  m.patterns.push_back(*parse_pattern(pattern));
  return m;
}

struct FusedCase {
  Clause clause;
  const char* name;
  std::optional<int64_t> with_nodes;  // on the fixture graph
  std::optional<int64_t> empty;       // on a graph without nodes
};

TEST(CypherExplain, PlannerMadeOperators) {
  const DirGraph g = make_graph();
  const DirGraph empty;
  clause::FusedNodeScanTopK topk;
  topk.match_clause = typed_match("(p:Paper)");
  topk.k = 5;
  clause::FusedOrderByTopK order_topk;
  order_topk.k = 7;
  clause::FusedVectorScoreTopK vector_topk;
  vector_topk.k = 3;
  clause::FusedMatchReturnAggregate mra;
  mra.match_clause = typed_match("(p:Person)");
  clause::FusedNodeScanAggregate nsa;
  nsa.match_clause = typed_match("(p:Person)");
  clause::FusedMatchWithAggregate mwa;
  mwa.match_clause = typed_match("(p:Person)");
  clause::SpatialJoin sj;
  sj.container_type = "Area";
  sj.contained_type = "Site";

  const std::vector<FusedCase> cases = {
      {clause::FusedCountTypedNode{"Person", "c"}, "FusedCountTypedNode :Person", 1, 0},
      {clause::FusedCountTypedNode{"Ghost", "c"}, "FusedCountTypedNode :Ghost", 0, 0},
      {clause::FusedCountTypedNode{"Empty", "c"}, "FusedCountTypedNode :Empty", 0, 0},
      {clause::FusedCountTypedEdge{"KNOWS", "c"}, "FusedCountTypedEdge :KNOWS", 1, 1},
      {clause::FusedCountAll{"c"}, "FusedCountAll", 1, 1},
      // Four types hold or held nodes on the fixture (Empty included).
      {clause::FusedCountByType{"t", "c"}, "FusedCountByType", 4, 0},
      {clause::FusedCountEdgesByType{"t", "c"}, "FusedCountEdgesByType", {}, {}},
      {clause::FusedCountAnchoredEdges{false, "c", std::nullopt, 7}, "FusedCountAnchoredEdges (anchor#7 \u2192 :*)",
       1, 1},
      {clause::FusedCountAnchoredEdges{true, "c", std::string("KNOWS"), 4294967295u},
       "FusedCountAnchoredEdges (anchor#4294967295 \u2190 :KNOWS)", 1, 1},
      {topk, "FusedNodeScanTopK (k=5)", 5, 5},
      {order_topk, "FusedOrderByTopK", 7, 7},
      {vector_topk, "FusedVectorScoreTopK", 3, 3},
      // The fused aggregates hide their MATCH: no type list in the name.
      {mra, "FusedMatchReturnAggregate", 1, 1},
      {clause::FusedOptionalMatchAggregate{}, "FusedOptionalMatchAggregate", 1, 1},
      {nsa, "FusedNodeScanAggregate", {}, {}},
      {mwa, "FusedMatchWithAggregate", {}, {}},
      {sj, "SpatialJoin :Area \u2287 :Site", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_name(c.clause), c.name);
    EXPECT_EQ(estimated_rows(c.clause, g), c.with_nodes) << c.name;
    EXPECT_EQ(estimated_rows(c.clause, empty), c.empty) << c.name;
  }

  // A plan mixing planner-made and parsed clauses keeps clause order.
  std::vector<Clause> plan;
  plan.push_back(clause::Match{typed_match("(a:Person)-[:R]->(b)")});
  plan.push_back(clause::FusedCountTypedNode{"City", "n"});
  ExplainResult r = explain_query(plan, g);
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0], (std::vector<Value>{Value::int64(1), Value::string("Match :Person"), Value::int64(3)}));
  EXPECT_EQ(r.rows[1],
            (std::vector<Value>{Value::int64(2), Value::string("FusedCountTypedNode :City"), Value::int64(1)}));
}

}  // namespace
}  // namespace ombrix::cypher
