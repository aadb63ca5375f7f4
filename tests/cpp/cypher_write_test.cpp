// Cypher write queries end to end: parsed, optimised and run by the write
// driver on a graph built here. Stats, the graph afterwards (records, type
// lists, ids, indexes) and the exact refusal texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/write/mod.h"
#include "graph/languages/cypher/planner/mod.h"

namespace ombrix::cypher {
namespace {

// Takes the text through parse, optimise and execute on the caller's graph. A parse error comes
// back as an ordinary error with "parse: " in front, so a refusal test that expects an exact
// message from the driver fails visibly if its query no longer parses. The parameters go to both
// the optimiser and the executor. Without a deadline argument the query has no time limit.
ExecResult<CypherResult> run(DirGraph& g, const std::string& text, const PatternParams& params = {},
                             Deadline deadline = std::nullopt) {
  auto q = parse_cypher(text);
  if (!q) return unexpected("parse: " + q.error().message());
  // Rewrites the parsed query in place with the graph and parameters at hand, so it has to come
  // before execution, which gets the same object.
  optimize_query_default(*q, g, params);
  return execute_mutation_query(g, *q, params, deadline);
}

// Runs a query that must succeed.
CypherResult ok(DirGraph& g, const std::string& text, const PatternParams& params = {}) {
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failure the caller goes on with a default result. The query text is put in the
  // message, since one test often runs several queries through here.
  auto r = run(g, text, params);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? std::move(*r) : CypherResult{};
}

// Reads the type list and skips ids whose node is gone, so the size is the number of live nodes.
// The list's order is kept, and tests count on it: after seed(), at(0) is Ann and at(1) is Bob,
// and a node just created is found with back(). An unknown type gives an empty vector.
std::vector<uint32_t> nodes_of(const DirGraph& g, const std::string& type) {
  auto list = g.type_indices.get(type);
  std::vector<uint32_t> out;
  if (!list) return out;
  for (uint32_t n : *list)
    if (g.node_weight(n)) out.push_back(n);
  return out;
}

// Reads a property the way a query would, including virtual names such as id and title. A deleted
// node gives the string "<gone>", which makes a comparison fail with a readable value instead of
// reading through a null pointer.
Value prop(const DirGraph& g, uint32_t n, const std::string& name) {
  const NodeData* node = g.node_weight(n);
  return node ? resolve_node_property(g, n, *node, name) : Value::string("<gone>");
}

// The stored property itself, not the virtual name of the same spelling.
std::optional<Value> stored(const DirGraph& g, uint32_t n, const std::string& name) {
  // Looks the interned name up in the node's own storage. A missing node and a missing property
  // both give nullopt, so a test that expects absence should also know that the node is still
  // there.
  const NodeData* node = g.node_weight(n);
  if (!node) return std::nullopt;
  return node->properties.get_owned(intern_key(name));
}

// Fills the aggregate by position: nodes created, relationships created, properties set, nodes
// deleted, relationships deleted, properties removed. So counts(0, 0, 0, 1, 2, 0) means one node
// and two relationships deleted. Reordering the fields of MutationStats would silently change the
// meaning of the tables below.
MutationStats counts(uint64_t nc, uint64_t rc, uint64_t ps, uint64_t nd, uint64_t rd, uint64_t pr) {
  return MutationStats{nc, rc, ps, nd, rd, pr};
}

// Text for failure messages, nodes before relationships in each pair: two nodes and one
// relationship created read "created 2/1 set 0 deleted 0/0 removed 0".
std::string show(const MutationStats& s) {
  return "created " + std::to_string(s.nodes_created) + "/" + std::to_string(s.relationships_created) + " set " +
         std::to_string(s.properties_set) + " deleted " + std::to_string(s.nodes_deleted) + "/" +
         std::to_string(s.relationships_deleted) + " removed " + std::to_string(s.properties_removed);
}

// Ann, Bob and Cid (Person), Ann knows Bob twice over (since 2019 and 2020),
// Bob knows Cid; two Temp nodes without connections.
void seed(DirGraph& g) {
  // Builds the graph through CREATE itself, so a broken CREATE shows up in nearly the whole suite.
  // The order of the patterns matters, because tests take Ann and Bob by their position in the
  // type list. The result is 5 nodes and 3 relationships, and properties written inside CREATE do
  // not count as properties set.
  ok(g,
     "CREATE (a:Person {name: 'Ann', age: 30}), (b:Person {name: 'Bob', age: 40}), "
     "(c:Person {name: 'Cid', age: 50}), (a)-[:KNOWS {since: 2019}]->(b), (a)-[:KNOWS {since: 2020}]->(b), "
     "(b)-[:KNOWS {since: 2021}]->(c), (:Temp {k: 1}), (:Temp {k: 2})");
}

// ---- counters --------------------------------------------------------------------

struct StatsCase {
  // Runs on a freshly seeded graph, so its numbers follow from the contents of seed() alone.
  const char* query;
  // Compared as a whole, so a change the query should not have made fails the case as well.
  MutationStats want;
  // Number of result columns, 0 for a query that does not end in RETURN.
  size_t columns;
  size_t rows;
};

// The numbers follow from seed(). Setting two properties on three Person nodes counts 6; removing
// age from them counts 3, while removing a property that is not there counts nothing. For UNWIND
// ['a', 'a', 'b'] the second row finds the node the first one merged, so 2 are created. In the
// last case a is Ann on two rows and Bob on one, so 2 nodes and 3 relationships go, and Cid stays
// because he is bound only as b.
const StatsCase kStatsCases[] = {
    {"CREATE (n:Person {name: 'A'})", counts(1, 0, 0, 0, 0, 0), 0, 0},
    {"CREATE (n:Person {name: 'A'}) RETURN n", counts(1, 0, 0, 0, 0, 0), 1, 1},
    {"UNWIND [1, 2, 3] AS x CREATE (:N {v: x})", counts(3, 0, 0, 0, 0, 0), 0, 0},
    {"CREATE (a:A), (b:B), (a)-[:R]->(b)", counts(2, 1, 0, 0, 0, 0), 0, 0},
    {"CREATE (a:A), (b:B) CREATE (a)-[:R]->(b)", counts(2, 1, 0, 0, 0, 0), 0, 0},
    {"MATCH (a:Person {name: 'Ann'}) CREATE (a)-[:KNOWS]->(b:Person {name: 'Dan'})", counts(1, 1, 0, 0, 0, 0), 0, 0},
    // No row reaches the CREATE: nothing is written.
    {"MATCH (a:Nobody) CREATE (b:Z)", counts(0, 0, 0, 0, 0, 0), 0, 0},
    {"MATCH (a:Missing) SET a.x = 1", counts(0, 0, 0, 0, 0, 0), 0, 0},
    {"MATCH (a:Missing) SET a.id = 1", counts(0, 0, 0, 0, 0, 0), 0, 0},
    {"MATCH (n:Person) SET n.status = 'x', n.end_year = 2025", counts(0, 0, 6, 0, 0, 0), 0, 0},
    {"MATCH (n:Person {name: 'Ann'}) REMOVE n.missing", counts(0, 0, 0, 0, 0, 0), 0, 0},
    {"MATCH (n:Person) REMOVE n.age", counts(0, 0, 0, 0, 0, 3), 0, 0},
    {"MATCH (n:Temp) DELETE n", counts(0, 0, 0, 2, 0, 0), 0, 0},
    {"MATCH (n:Person {name: 'Ann'}) DETACH DELETE n", counts(0, 0, 0, 1, 2, 0), 0, 0},
    {"MATCH (n:Person {name: 'Bob'}) DETACH DELETE n", counts(0, 0, 0, 1, 3, 0), 0, 0},
    // Ann-Bob is bound on two rows per KNOWS edge; each edge goes once.
    {"MATCH (a)-[r:KNOWS]->(b) MATCH (x:Temp) DELETE r", counts(0, 0, 0, 0, 3, 0), 0, 0},
    {"MATCH (a)-[r:KNOWS]->(b) DELETE r DELETE r", counts(0, 0, 0, 0, 3, 0), 0, 0},
    {"MATCH (n:Nobody) DELETE n", counts(0, 0, 0, 0, 0, 0), 0, 0},
    {"MERGE (n:Field {name: 'Troll'})", counts(1, 0, 0, 0, 0, 0), 0, 0},
    {"MERGE (n:Person {name: 'Ann'})", counts(0, 0, 0, 0, 0, 0), 0, 0},
    {"UNWIND ['a', 'a', 'b'] AS k MERGE (:K {name: k})", counts(2, 0, 0, 0, 0, 0), 0, 0},
    {"MERGE (n:Field {name: 'Troll'}) ON CREATE SET n.created = 2025", counts(1, 0, 1, 0, 0, 0), 0, 0},
    {"MERGE (n:Person {name: 'Ann'}) ON CREATE SET n.created = 2025", counts(0, 0, 0, 0, 0, 0), 0, 0},
    {"MERGE (n:Person {name: 'Ann'}) ON MATCH SET n.seen = true", counts(0, 0, 1, 0, 0, 0), 0, 0},
    {"MATCH (a:Person {name: 'Ann'}), (b:Person {name: 'Bob'}) MERGE (a)-[:KNOWS]->(b)", counts(0, 0, 0, 0, 0, 0), 0,
     0},
    {"MATCH (a:Person {name: 'Ann'}), (c:Person {name: 'Cid'}) MERGE (a)-[:KNOWS]->(c)", counts(0, 1, 0, 0, 0, 0), 0,
     0},
    {"CREATE (n:P) WITH n MATCH (m:Person) RETURN count(m) AS c", counts(1, 0, 0, 0, 0, 0), 1, 1},
    // Without a RETURN a write query answers with its statistics only; the
    // columns of a trailing WITH used to come back as rows.
    {"MATCH (n:Person) WITH n.name AS name", counts(0, 0, 0, 0, 0, 0), 0, 0},
    {"CREATE (a:A) WITH a CREATE (b:B)", counts(2, 0, 0, 0, 0, 0), 0, 0},
    // DELETE r, n removes the node when the clause names all its relationships.
    {"MATCH (a:Person {name: 'Ann'})-[r]->(b) DELETE r, a", counts(0, 0, 0, 1, 2, 0), 0, 0},
    {"MATCH (a)-[r]->(b) DELETE r, a", counts(0, 0, 0, 2, 3, 0), 0, 0},
};

class WriteStats : public ::testing::TestWithParam<StatsCase> {};

TEST_P(WriteStats, CountsWhatChanged) {
  // A new graph per parameter keeps the cases independent of their order and of what an earlier
  // query deleted.
  DirGraph g;
  seed(g);
  auto r = run(g, GetParam().query);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Statistics are expected even when nothing matched, in which case the counters are zero. The
  // check must stop the test, as the next line dereferences the optional.
  ASSERT_TRUE(r->stats.has_value());
  EXPECT_EQ(*r->stats, GetParam().want) << show(*r->stats);
  EXPECT_EQ(r->columns.size(), GetParam().columns);
  EXPECT_EQ(r->rows.size(), GetParam().rows);
  // A profile belongs to queries that begin with PROFILE, and none in this table does.
  EXPECT_FALSE(r->profile.has_value());
}

// gtest allows only letters, digits and underscores in a parameter name, so cases are named by
// position: the first is q0. Inserting a case in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(CypherWrite, WriteStats, ::testing::ValuesIn(kStatsCases),
                         [](const auto& info) { return "q" + std::to_string(info.index); });

// ---- refusals -----------------------------------------------------------------------

struct ErrorCase {
  const char* query;
  const char* message;
  // False by default, which demands the complete message. It is set where the case is about the
  // opening sentence and the text after it is already pinned by another case.
  bool prefix = false;  // the message starts with the text
};

// The texts are compared byte for byte, so rewording a message in the executor means changing it
// here too. Several cases also fix which check comes first: with neither end bound, MERGE
// (a)-[:R]->(b) complains about the source, and the target is named only once Ann is bound as the
// source. The two CREATE clauses with id 5 show that the second clause already sees the node made
// by the first.
const ErrorCase kErrorCases[] = {
    {"MATCH (n:Person {name: 'Ann'}) SET n.id = 1", "Cannot SET node id — it is immutable"},
    {"MATCH (n:Person {name: 'Ann'}) SET n.type = 'X'", "Cannot SET node type via property assignment"},
    {"MATCH (n:Person {name: 'Ann'}) SET n.label = 'X'", "Cannot SET node type via property assignment"},
    {"MATCH (n:Person {name: 'Ann'}) SET n.node_type = 'X'", "Cannot SET node type via property assignment"},
    {"MATCH (n:Person {name: 'Ann'}) SET n:Label", "SET label (SET n:Label) is not yet supported"},
    {"MATCH (a)-[r]->(b) SET r.w = 1", "Variable 'r' not bound to a node in SET"},
    {"MATCH (n:Person {name: 'Ann'}) REMOVE n:Label",
     "REMOVE label (REMOVE n:Label) is not supported — ombrix uses single node_type"},
    {"MATCH (n:Person {name: 'Ann'}) REMOVE n.type", "Cannot REMOVE node type"},
    {"MATCH (n:Person {name: 'Ann'}) REMOVE n.label", "Cannot REMOVE node type"},
    {"MATCH (n:Person {name: 'Ann'}) REMOVE n.id", "Cannot REMOVE node id — it is immutable"},
    {"MATCH (a)-[r]->(b) REMOVE r.since", "Variable 'r' not bound to a node in REMOVE"},
    {"CREATE (a:X)-[:R]->(:Y)", "CREATE edge requires named source and target nodes"},
    {"MATCH (n:Person {name: 'Ann'}) DELETE n",
     "Cannot delete node 'String(\"Ann\")' because it still has relationships. Use DETACH DELETE to delete the node "
     "and all its relationships."},
    // Bob keeps the relationship from Ann, which the clause does not name.
    {"MATCH (b:Person {name: 'Bob'})-[r]->(c) DELETE r, b",
     "Cannot delete node 'String(\"Bob\")' because it still has relationships.", true},
    {"MATCH p = (a)-[r]->(b) DELETE p", "Variable 'p' not bound to a node or relationship in DELETE"},
    {"MATCH (a:Person {name: 'Ann'}) MERGE (a)-[:KNOWS]->(c:Person)",
     "MERGE path: target node must be bound by prior MATCH"},
    {"MERGE (a)-[:R]->(b)", "MERGE path: source node must be bound by prior MATCH"},
    {"MERGE (a)-[:R]->(b)-[:R]->(c)", "MERGE supports single-node or single-edge patterns only"},
    {"MERGE (n:Field {name: 'T'}) ON CREATE SET n.id = 3", "Cannot SET node id — it is immutable"},
    {"CREATE (n:Person {id: 5}) CREATE (m:Person {id: 5})", "CREATE node id 5 already exists for node type 'Person'"},
    {"CREATE (n:Person {id: [1, 2]})", "CREATE node id must be an integer or a string, got list"},
};

class WriteErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(WriteErrors, FailWithTheExactText) {
  DirGraph g;
  seed(g);
  const ErrorCase& c = GetParam();
  auto r = run(g, c.query);
  // Has to stop the test on an unexpected success, because error() may only be read from a failed
  // result.
  ASSERT_FALSE(r.has_value()) << c.query;
  if (c.prefix) {
    // Cuts the error to the length of the expected text. An error shorter than that is taken
    // whole, so it simply compares unequal.
    EXPECT_EQ(r.error().substr(0, std::string(c.message).size()), c.message) << r.error();
  } else {
    EXPECT_EQ(r.error(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(CypherWrite, WriteErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return "q" + std::to_string(info.index); });

// The pattern matches one row, a = Bob and r = Bob-Cid. Bob still has the two relationships from
// Ann, so the clause is refused. The check for remaining relationships must therefore finish
// before the first removal; deleting r first and checking a afterwards would leave 2 relationships
// here.
TEST(CypherWrite, RefusedDeleteDeletesNothing) {
  DirGraph g;
  seed(g);
  // Bob keeps the relationship from Ann (the clause names only Bob-Cid), so
  // nothing goes, not even the relationship the clause names.
  ASSERT_FALSE(run(g, "MATCH (a)-[r]->(b:Person {name: 'Cid'}) DELETE r, a").has_value());
  // The full seeded graph: three Person and two Temp nodes, and three KNOWS relationships.
  EXPECT_EQ(g.graph.node_count(), 5u);
  EXPECT_EQ(g.graph.edge_count(), 3u);
}

// A failure keeps what ran before it: no undo without a transaction.
TEST(CypherWrite, FailureKeepsEarlierChanges) {
  // Starts without seed(), so whatever is counted below was written by the queries that failed.
  DirGraph g;
  auto r = run(g, "CREATE (n:P {name: 'A'}) SET n.id = 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(nodes_of(g, "P").size(), 1u);

  // The target has no variable, so the relationship is refused, but by then both nodes of the
  // pattern exist. This fixes the order inside CREATE: nodes first, then relationships.
  r = run(g, "CREATE (a:X)-[:R]->(:Y)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(nodes_of(g, "X").size(), 1u);
  EXPECT_EQ(nodes_of(g, "Y").size(), 1u);
  EXPECT_EQ(g.graph.edge_count(), 0u);
}

// The deadline lies one second in the past on the steady clock, so it has passed before the query
// starts and the test needs no waiting. A node count of 0 shows that the time is checked ahead of
// the first CREATE; a check made only between clauses would leave one node.
TEST(CypherWrite, PassedDeadlineStopsBeforeTheFirstClause) {
  DirGraph g;
  auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto r = run(g, "CREATE (n:P) CREATE (m:P)", {}, past);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Query timed out");
  EXPECT_EQ(g.graph.node_count(), 0u);
}

// The parser only writes variables after DELETE; a tree built otherwise
// still gets a message rather than a wrong deletion.
TEST(CypherWrite, DeleteOfAnExpressionIsRefused) {
  DirGraph g;
  seed(g);
  // Parses a valid query to get a well-formed tree, then swaps the operand of its DELETE. The
  // helper run() cannot be used, as it parses text itself, so the driver is called directly and
  // the optimiser is left out.
  auto q = parse_cypher("MATCH (n:Temp) DELETE n");
  ASSERT_TRUE(q.has_value());
  // DELETE is the last clause of the query. The cast gives a null pointer for another kind of
  // clause, hence the check before the assignment.
  auto* del = q->clauses.back().as<clause::Delete>();
  ASSERT_NE(del, nullptr);
  del->expressions = {Expression::property("n", "k")};
  auto r = execute_mutation_query(g, *q, {}, std::nullopt);
  ASSERT_FALSE(r.has_value());
  // Builds the expected text from the same debug form, so the test pins the message but not how an
  // expression is printed.
  EXPECT_EQ(r.error(), "DELETE expects variable names, got " + Expression::property("n", "k").debug_text());
  EXPECT_EQ(nodes_of(g, "Temp").size(), 2u);
}

// ---- PROFILE --------------------------------------------------------------------------

TEST(CypherWrite, ProfileHasOneRecordPerClause) {
  // Expected row counts before and after one clause of the profiled query.
  struct Want {
    uint64_t in, out;
  };
  DirGraph g;
  seed(g);
  auto r = ok(g, "PROFILE MATCH (n:Person) SET n.seen = true RETURN n");
  ASSERT_TRUE(r.profile.has_value());
  // MATCH starts the query with no incoming rows and yields the three persons. SET and RETURN each
  // pass three rows on, as SET changes nodes and not the number of rows.
  const std::vector<Want> want{{0, 3}, {3, 3}, {3, 3}};
  // The sizes must agree before the loop indexes both vectors with the same counter.
  ASSERT_EQ(r.profile->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*r.profile)[i].rows_in, want[i].in) << i;
    EXPECT_EQ((*r.profile)[i].rows_out, want[i].out) << i;
  }
  EXPECT_EQ((*r.profile)[1].clause, "Set");
  EXPECT_EQ((*r.profile)[2].clause, "Return");

  // A clause that no row reaches still gets its record, with 0 rows in and out, so the number of
  // records matches the number of clauses even for an empty match.
  auto empty = ok(g, "PROFILE MATCH (a:Missing) SET a.x = 1");
  ASSERT_TRUE(empty.profile.has_value());
  ASSERT_EQ(empty.profile->size(), 2u);
  EXPECT_EQ((*empty.profile)[1].rows_in, 0u);
  EXPECT_EQ((*empty.profile)[1].rows_out, 0u);
  EXPECT_EQ(*empty.stats, MutationStats{});
}

// ---- CREATE -----------------------------------------------------------------------------

TEST(CypherWrite, CreateDefaultsLabelIdAndTitle) {
  // A bare CREATE gets the type Node, the first id, 0, as a UniqueId, and a title made up for it,
  // Node_0. The graph must be empty for these exact values.
  DirGraph g;
  ok(g, "CREATE (n)");
  auto nodes = nodes_of(g, "Node");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(Value::eq(prop(g, nodes[0], "id"), Value::unique_id(0)));
  EXPECT_TRUE(Value::eq(prop(g, nodes[0], "title"), Value::string("Node_0")));
}

TEST(CypherWrite, CreateTitleComesFromNameThenTitle) {
  // The name wins over the title whatever the order in the map: {title: 'T', name: 'N'} gives the
  // title N although title is written first. Without a name the title property is used.
  struct Case {
    const char* props;
    const char* title;
  };
  const Case cases[] = {
      {"{name: 'Ann'}", "Ann"},
      {"{title: 'T', name: 'N'}", "N"},
      {"{title: 'T'}", "T"},
  };
  for (const Case& c : cases) {
    DirGraph g;
    ok(g, std::string("CREATE (a:Person ") + c.props + ")");
    uint32_t n = nodes_of(g, "Person").at(0);
    EXPECT_TRUE(Value::eq(prop(g, n, "title"), Value::string(c.title))) << c.props;
  }
  DirGraph g;
  ok(g, "CREATE (a:Person {name: 'Ann'})");
  // Using the name as title does not consume it; it must remain a stored property too.
  EXPECT_TRUE(stored(g, nodes_of(g, "Person").at(0), "name").has_value());
}

TEST(CypherWrite, CreateBindsEarlierNodesForLaterProperties) {
  DirGraph g;
  // The map of b refers to a, so a has to be created and bound before the properties of b are
  // evaluated, even though both stand in the same clause.
  ok(g, "CREATE (a:A {x: 1}), (b:B {y: a.x})");
  EXPECT_TRUE(Value::eq(prop(g, nodes_of(g, "B").at(0), "y"), Value::int64(1)));
}

TEST(CypherWrite, CreateEdgeDirection) {
  struct Case {
    const char* query;
    // Whether the relationship is expected to start at b. The labels A and B differ so that the
    // two ends can be told apart afterwards.
    bool from_b;
  };
  for (const Case& c : {Case{"CREATE (a:A)<-[:R]-(b:B)", true}, Case{"CREATE (a:A)-[:R]->(b:B)", false}}) {
    DirGraph g;
    ok(g, c.query);
    uint32_t a = nodes_of(g, "A").at(0), b = nodes_of(g, "B").at(0);
    // Walks the outgoing relationships of the node that should be the source. If CREATE mixed up
    // the direction, there is nothing to walk and the ASSERT below stops the test before the
    // target is read.
    auto it = g.graph.edges_directed(c.from_b ? b : a, Direction::Outgoing);
    auto ref = it.next();
    ASSERT_TRUE(ref.has_value()) << c.query;
    EXPECT_EQ(ref->target, c.from_b ? a : b);
  }
}

TEST(CypherWrite, CreateReturnsTheStoredNode) {
  DirGraph g;
  // RETURN n must give a full node value with its properties, not just a reference to the node.
  // The tag is checked before as_node() is used on it.
  auto r = ok(g, "CREATE (n:Person {name: 'A', age: 3}) RETURN n");
  ASSERT_EQ(r.rows.size(), 1u);
  ASSERT_EQ(r.rows[0].size(), 1u);
  const Value& v = r.rows[0][0];
  ASSERT_TRUE(v.is(ValueTag::Node)) << v.debug_text();
  const Value* age = v.as_node().properties.find("age");
  ASSERT_NE(age, nullptr);
  EXPECT_TRUE(Value::eq(*age, Value::int64(3)));
}

TEST(CypherWrite, CreateMatchedRowsEachGetTheirOwnNodes) {
  DirGraph g;
  seed(g);
  // The bound a is reused on each of the three rows while p is new on each. Since owner is taken
  // from the row's own a, three different owners prove that the rows were not mixed up or merged
  // into one node.
  ok(g, "MATCH (a:Person) CREATE (a)-[:OWNS]->(p:Pet {owner: a.name})");
  auto pets = nodes_of(g, "Pet");
  ASSERT_EQ(pets.size(), 3u);
  absl::flat_hash_set<std::string> owners;
  for (uint32_t p : pets) owners.insert(prop(g, p, "owner").as_string());
  EXPECT_EQ(owners, (absl::flat_hash_set<std::string>{"Ann", "Bob", "Cid"}));
  EXPECT_EQ(g.get_edge_type_counts().at("OWNS"), 3u);
}

// The new node is filed at once in the type list and every index of its
// type, so the rows after it (and later clauses) find it.
TEST(CypherWrite, CreateFilesNodesInIndexes) {
  DirGraph g;
  seed(g);
  // Both indexes exist before the CREATE, so the new node can only be found in them if the write
  // itself adds it.
  g.create_index("Person", "age");
  g.create_range_index("Person", "age");
  ok(g, "CREATE (n:Person {name: 'Dan', age: 30})");
  uint32_t dan = nodes_of(g, "Person").back();
  auto thirty = g.lookup_property_index("Person", "age", Value::int64(30));
  ASSERT_TRUE(thirty.has_value());
  // Ann and Dan are both 30. The new node is appended after the older one, which the next check
  // relies on.
  EXPECT_EQ(thirty->size(), 2u);
  EXPECT_EQ(thirty->back(), dan);
  // Open below and excluding 35 above: this takes in Ann and Dan at 30 and leaves out Bob at 40
  // and Cid at 50.
  auto young = g.range_index_query("Person", "age", RangeBound::open(), RangeBound::exclusive(Value::int64(35)));
  ASSERT_TRUE(young.has_value());
  EXPECT_EQ(young->size(), 2u);
  const TypeNameMap* meta = g.get_node_type_metadata("Person");
  ASSERT_NE(meta, nullptr);
  // The type metadata names the kind of the value; the schema checks further down expect the
  // property's kind to be known.
  EXPECT_EQ(meta->at("age"), "Int64");
}

// Deleting frees slots that new nodes reuse; the ids of created nodes must
// still never repeat within a type, also in a copy of the graph.
TEST(CypherWrite, CreatedIdsStayUniqueAfterDeletes) {
  DirGraph g;
  // The five nodes take ids 0 to 4. The next query deletes k 4 and 5, which held ids 3 and 4, and
  // the three nodes created after that have to get ids from 5 upwards, even though their slots in
  // the graph may be reused ones.
  ok(g, "UNWIND range(1, 5) AS i CREATE (:P {k: i})");
  ok(g, "MATCH (n:P) WHERE n.k >= 4 DELETE n");
  ok(g, "UNWIND range(1, 3) AS i CREATE (:P {k: 10 + i})");
  // Copied after the deletes, so the copy must also carry over how far the ids have been given
  // out. Otherwise its next node could repeat an id that is already in use.
  DirGraph copy = g.clone();
  ok(copy, "CREATE (:P {k: 100})");
  for (const DirGraph* graph : {&g, &copy}) {
    absl::flat_hash_set<uint32_t> ids;
    for (uint32_t n : nodes_of(*graph, "P")) {
      Value id = prop(*graph, n, "id");
      ASSERT_TRUE(id.is(ValueTag::UniqueId)) << id.debug_text();
      EXPECT_TRUE(ids.insert(id.as_unique_id()).second) << "repeated id " << id.as_unique_id();
      // The id must also lead back to this very node, which would fail if two nodes shared it.
      EXPECT_EQ(graph->lookup_by_id("P", id), n);
    }
  }
  // The ids of the deleted nodes are not handed out again either.
  for (uint32_t n : nodes_of(g, "P")) {
    uint32_t id = prop(g, n, "id").as_unique_id();
    // Survivors have ids 0 to 2 and new nodes 5 or more; 3 and 4 belonged to the deleted nodes.
    EXPECT_TRUE(id < 3 || id >= 5) << id;
  }
}

TEST(CypherWrite, CreatedIdSkipsIdsOfLoadedNodes) {
  DirGraph g;
  // A loaded node whose integer id equals the next free id.
  uint32_t loaded = *g.graph.add_node(NodeData(g.interner.get_or_intern("P"), Value::int64(1), Value::string("x"),
                                               PropertyStorage()));
  g.type_indices.get_mut_or_insert("P").push_back(loaded);
  ok(g, "CREATE (:P)");
  uint32_t made = nodes_of(g, "P").back();
  // The new node would have got id 1 by plain counting, so it has to move on to another. The
  // lookup after it shows that id 1 still leads to the loaded node.
  EXPECT_FALSE(Value::eq(prop(g, made, "id"), Value::unique_id(1)));
  EXPECT_EQ(g.lookup_by_id("P", Value::int64(1)), loaded);
}

// An explicit id is the node's id, so MATCH and MERGE by id find it.
TEST(CypherWrite, ExplicitIdIsTheNodeId) {
  DirGraph g;
  ok(g, "CREATE (n:P {id: 42})");
  uint32_t n = nodes_of(g, "P").at(0);
  EXPECT_TRUE(Value::eq(prop(g, n, "id"), Value::int64(42)));
  EXPECT_EQ(g.lookup_by_id("P", Value::int64(42)), n);
  auto r = ok(g, "MATCH (m:P {id: 42}) RETURN m.id AS id");
  ASSERT_EQ(r.rows.size(), 1u);
  // The same MERGE twice: the first pass creates the node with id 7, the second has to find it by
  // that id. The expected counts are therefore 1 and then 0, and one node remains.
  for (int run_ = 0; run_ < 2; ++run_) {
    auto m = ok(g, "MERGE (n:K {id: 7})");
    EXPECT_EQ(m.stats->nodes_created, run_ == 0 ? 1u : 0u) << run_;
  }
  EXPECT_EQ(nodes_of(g, "K").size(), 1u);
}

// ---- schema lock ---------------------------------------------------------------------------

struct SchemaCase {
  // Run against a locked graph that holds one Person, one City and a LIVES_IN between them.
  const char* query;
  const char* message;  // empty: succeeds
};

// A suggestion is made only for a close name: 'agee' leads to 'age', while 'zzzzzzzz' just gets
// the list of valid properties. Null passes the type check and also counts as provided for a
// required field, so {zip: null} is accepted. The names id, type and title are accepted on Person
// although the list of valid properties shows just age and name. SET is held to the same rules as
// CREATE.
const SchemaCase kSchemaCases[] = {
    {"CREATE (n:Persn {name: 'x'})", "Schema violation: Unknown node type 'Persn'. Did you mean 'Person'?\n  Valid "
                                     "types: City, Person"},
    {"CREATE (n:Person {agee: 3})", "Schema violation: Unknown property 'agee' on Person. Did you mean 'age'?\n  "
                                    "Valid properties: age, name"},
    {"CREATE (n:Person {age: 'old'})", "Schema violation: Person.age expects integer, got string."},
    {"CREATE (n:Person {age: null, id: 9, type: 'x', title: 't', name: 'n'})", ""},
    {"CREATE (n:City)", "Schema violation: City nodes require 'zip'. Properties provided: (none)."},
    {"CREATE (n:City {zip: null})", ""},
    {"CREATE (a:Person), (b:Person), (a)-[:LIVES_IN]->(b)",
     "Schema violation: LIVES_IN edges connect Person -> City, not Person -> Person."},
    {"CREATE (a:Person), (b:City {zip: 1}), (a)-[:LIVES]->(b)",
     "Schema violation: Unknown edge type 'LIVES'. Did you mean 'LIVES_IN'?\n  Valid edge types: LIVES_IN"},
    {"CREATE (a:Person), (b:City {zip: 1}), (a)-[:LIVES_IN]->(b)", ""},
    {"MATCH (n:Person) SET n.age = 'x'", "Schema violation: Person.age expects integer, got string."},
    {"MATCH (n:Person) SET n.age = null", ""},
    {"MATCH (n:Person) SET n.zzzzzzzz = 'red'", "Schema violation: Unknown property 'zzzzzzzz' on Person.\n  Valid "
                                                "properties: age, name"},
    {"MATCH (n:Person) SET n.name = 'Z'", ""},
};

class SchemaLocked : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(SchemaLocked, ChecksCreationsAndAssignments) {
  DirGraph g;
  // This query teaches the graph its schema: Person has a name and an integer age, City has a zip,
  // and LIVES_IN goes from Person to City. It runs before the lock so that it is not checked
  // itself.
  ok(g, "CREATE (a:Person {name: 'A', age: 1}), (c:City {zip: 1}), (a)-[:LIVES_IN]->(c)");
  g.schema_definition = SchemaDefinition{};
  // The definition adds nothing but the required fields. The message for a City without properties
  // names zip and not id, because a created node is given an id anyway.
  g.schema_definition->node_schemas["City"].required_fields = {"id", "zip"};
  g.schema_locked = true;
  auto r = run(g, GetParam().query);
  // An empty message marks a query that must succeed.
  if (std::string(GetParam().message).empty()) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(CypherWrite, SchemaLocked, ::testing::ValuesIn(kSchemaCases),
                         [](const auto& info) { return "q" + std::to_string(info.index); });

// ---- SET and REMOVE ---------------------------------------------------------------------------

TEST(CypherWrite, NameAndTitleAssignments) {
  DirGraph g;
  seed(g);
  // Finds the node by position on each call, since the test keeps changing the name and title it
  // could otherwise be matched by.
  auto ann = [&] { return nodes_of(g, "Person").at(0); };
  // Assigning the name changes both the title and the stored property, so the two stay in step.
  ok(g, "MATCH (n:Person {name: 'Ann'}) SET n.name = 'New'");
  EXPECT_TRUE(Value::eq(prop(g, ann(), "title"), Value::string("New")));
  EXPECT_TRUE(Value::eq(*stored(g, ann(), "name"), Value::string("New")));

  // Assigning the title changes the title field alone. No stored property called title may appear
  // beside it, or the node would hold two titles that can drift apart.
  ok(g, "MATCH (n:Person {name: 'New'}) SET n.title = 'T'");
  EXPECT_TRUE(Value::eq(prop(g, ann(), "title"), Value::string("T")));
  EXPECT_FALSE(stored(g, ann(), "title").has_value());

  // Removing the name deletes the stored property and counts as one removal, but the title stays
  // 'T', as a node keeps its title.
  auto r = ok(g, "MATCH (n:Person {title: 'T'}) REMOVE n.name");
  EXPECT_EQ(r.stats->properties_removed, 1u);
  EXPECT_TRUE(Value::eq(prop(g, ann(), "title"), Value::string("T")));
  EXPECT_FALSE(stored(g, ann(), "name").has_value());
}

TEST(CypherWrite, SetAndRemoveMoveNodesBetweenIndexEntries) {
  DirGraph g;
  seed(g);
  g.create_index("Person", "age");
  g.create_range_index("Person", "age");
  // A composite index over a single property lets one change of age exercise the three kinds of
  // index together.
  std::vector<std::string> names{"age"};
  g.create_composite_index("Person", names);
  uint32_t ann = nodes_of(g, "Person").at(0);

  ok(g, "MATCH (n:Person {name: 'Ann'}) SET n.age = 31");
  // Ann was the only person aged 30, so her old entry must vanish: the lookup gives nullopt and
  // not an empty list.
  EXPECT_EQ(g.lookup_property_index("Person", "age", Value::int64(30)), std::nullopt);
  EXPECT_EQ(g.lookup_property_index("Person", "age", Value::int64(31)), std::vector<uint32_t>{ann});
  // Both bounds include 31, so the range is exactly the new value.
  EXPECT_EQ(g.range_index_query("Person", "age", RangeBound::inclusive(Value::int64(31)),
                                RangeBound::inclusive(Value::int64(31))),
            std::vector<uint32_t>{ann});
  std::vector<Value> v31{Value::int64(31)};
  EXPECT_EQ(g.lookup_composite_index("Person", names, v31), std::vector<uint32_t>{ann});

  ok(g, "MATCH (n:Person {name: 'Ann'}) REMOVE n.age");
  EXPECT_EQ(g.lookup_property_index("Person", "age", Value::int64(31)), std::nullopt);
  // Unlike the equality lookup, a range query on an existing index gives an empty list when
  // nothing matches. Bob, aged 40, is kept out by the exclusive bound.
  EXPECT_EQ(g.range_index_query("Person", "age", RangeBound::open(), RangeBound::exclusive(Value::int64(40))),
            std::vector<uint32_t>{});
  EXPECT_EQ(g.lookup_composite_index("Person", names, v31), std::nullopt);
}

TEST(CypherWrite, SetRecordsTheValueKindAndNaNStaysOutOfIndexes) {
  DirGraph g;
  seed(g);
  // The index is made while no node has a score, so its entries can come only from the SET queries
  // below.
  g.create_index("Person", "score");
  // NaN is passed as a parameter, built directly as a float value. The assignment itself is valid:
  // it counts 3 properties set and records the kind Float64, and just the index entry is left out.
  PatternParams params{{"nan", Value::float64(std::nan(""))}};
  auto r = ok(g, "MATCH (n:Person) SET n.score = $nan", params);
  EXPECT_EQ(r.stats->properties_set, 3u);
  EXPECT_EQ(g.get_node_type_metadata("Person")->at("score"), "Float64");
  EXPECT_EQ(g.lookup_property_index("Person", "score", Value::float64(std::nan(""))), std::nullopt);
  // Bob's old value is NaN and has no index entry, so replacing it has to cope with nothing to
  // remove before it files 1.5.
  ok(g, "MATCH (n:Person {name: 'Bob'}) SET n.score = 1.5");
  EXPECT_EQ(g.lookup_property_index("Person", "score", Value::float64(1.5)),
            std::vector<uint32_t>{nodes_of(g, "Person").at(1)});
}

TEST(CypherWrite, LaterClausesSeeWrites) {
  DirGraph g;
  seed(g);
  // No seeded person is 99, so a row can only come from the value written earlier in the same
  // query. The second MATCH must read the graph as it stands then and not as it stood when the
  // query began.
  auto r = ok(g, "MATCH (n:Person {name: 'Ann'}) SET n.age = 99 WITH n MATCH (m:Person) WHERE m.age = 99 RETURN m.name AS name");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_TRUE(Value::eq(r.rows[0][0], Value::string("Ann")));
}

// ---- DELETE ------------------------------------------------------------------------------------

TEST(CypherWrite, DetachDeleteTakesTheNodeOutOfEverything) {
  DirGraph g;
  seed(g);
  g.create_index("Person", "age");
  // Bob is an end of all three KNOWS relationships, so removing him empties the graph of
  // relationships.
  ok(g, "MATCH (n:Person {name: 'Bob'}) DETACH DELETE n");
  EXPECT_EQ(nodes_of(g, "Person").size(), 2u);
  EXPECT_EQ(g.lookup_property_index("Person", "age", Value::int64(40)), std::nullopt);
  EXPECT_EQ(g.graph.edge_count(), 0u);
  // The type disappears from the counts altogether instead of staying with a count of 0.
  EXPECT_FALSE(g.get_edge_type_counts().contains("KNOWS"));
  auto r = ok(g, "MATCH (n:Person) RETURN count(n) AS c");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_TRUE(Value::eq(r.rows[0][0], Value::int64(2)));
}

// ---- MERGE -----------------------------------------------------------------------------------------

TEST(CypherWrite, MergeCreatesOnceThenFinds) {
  DirGraph g;
  // The node is created here, so ON MATCH must not run and no property is counted as set.
  auto first = ok(g, "MERGE (n:Field {name: 'Troll'}) ON MATCH SET n.updated = 2025");
  EXPECT_EQ(*first.stats, counts(1, 0, 0, 0, 0, 0));
  // Now the node exists: of the two actions only ON MATCH runs, which sets one property. That
  // created is still null below shows ON CREATE was skipped.
  auto second = ok(g, "MERGE (n:Field {name: 'Troll'}) ON CREATE SET n.created = 2025 ON MATCH SET n.updated = 2025");
  EXPECT_EQ(*second.stats, counts(0, 0, 1, 0, 0, 0));
  uint32_t n = nodes_of(g, "Field").at(0);
  EXPECT_TRUE(Value::eq(prop(g, n, "updated"), Value::int64(2025)));
  EXPECT_TRUE(prop(g, n, "created").is_null());
}

// With and without an index on the key the same node is found.
TEST(CypherWrite, MergeFindsThroughIndexOrScan) {
  // Two nodes share code 5 and differ in part, so the key on code alone has two candidates and
  // must settle on the earlier one, part 1, whichever way it searches. That key covers just half
  // of the composite index. The second MERGE names both properties in the opposite order to the
  // index, and with the index on code it still has to compare part.
  for (const char* index : {"none", "equality", "composite"}) {
    DirGraph g;
    ok(g, "CREATE (:K {code: 4, part: 1}), (:K {code: 5, part: 1}), (:K {code: 5, part: 2})");
    std::vector<std::string> names{"code", "part"};
    if (std::string(index) == "equality") g.create_index("K", "code");
    if (std::string(index) == "composite") g.create_composite_index("K", names);
    auto r = ok(g, "MERGE (n:K {code: 5}) RETURN n.part AS part");
    EXPECT_EQ(r.stats->nodes_created, 0u) << index;
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_TRUE(Value::eq(r.rows[0][0], Value::int64(1))) << index;
    r = ok(g, "MERGE (n:K {part: 2, code: 5}) RETURN n.part AS part");
    EXPECT_EQ(r.stats->nodes_created, 0u) << index;
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_TRUE(Value::eq(r.rows[0][0], Value::int64(2))) << index;
  }
}

TEST(CypherWrite, MergeByIdAlsoComparesTheRest) {
  struct Case {
    const char* merge;
    // 1 marks the case that finds no match and goes on to create, which is then refused.
    uint64_t created;
  };
  const Case cases[] = {
      {"MERGE (n:K {id: 7, name: 'x'})", 0},
      {"MERGE (n:K {id: 7})", 0},
      {"MERGE (n:K {id: 7, name: 'y'})", 1},
  };
  for (const Case& c : cases) {
    DirGraph g;
    ok(g, "CREATE (:K {id: 7, name: 'x'}), (:K {name: 'y'})");
    // Calls run() instead of ok(), since one of the cases is meant to fail.
    auto r = run(g, c.merge);
    // A key that names another title cannot create: the id is taken.
    if (c.created == 1) {
      // Node 7 is called 'x', so id 7 with the name 'y' does not match it, and the other node
      // named 'y' has a different id. MERGE must not settle for either half of the key.
      ASSERT_FALSE(r.has_value()) << c.merge;
      EXPECT_EQ(r.error(), "CREATE node id 7 already exists for node type 'K'");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->stats->nodes_created, c.created) << c.merge;
  }
}

TEST(CypherWrite, MergeBoundAndUnkeyedNodes) {
  DirGraph g;
  seed(g);
  // The variable is already bound to Ann, so MERGE keeps that node: the name 'B' neither leads to
  // a new node nor renames her.
  auto r = ok(g, "MATCH (a:Person {name: 'Ann'}) MERGE (a {name: 'B'}) RETURN a.name AS n");
  EXPECT_EQ(r.stats->nodes_created, 0u);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_TRUE(Value::eq(r.rows[0][0], Value::string("Ann")));
  // Without properties any Temp node will do, and the earlier of the two, k 1, is taken.
  r = ok(g, "MERGE (n:Temp) RETURN n.k AS k");
  EXPECT_EQ(r.stats->nodes_created, 0u);
  EXPECT_TRUE(Value::eq(r.rows.at(0).at(0), Value::int64(1)));
}

// A relationship MERGE compares the relationship's properties too.
TEST(CypherWrite, MergeEdgeComparesProperties) {
  struct Case {
    const char* rel;
    uint64_t created;
  };
  // Ann has two KNOWS to Bob, from 2019 and 2020. Asking for either year must find it, so the
  // search cannot give up after the first relationship that differs. The year 2018 matches neither
  // and adds a third one beside them, and LIKES is a new type between the same nodes.
  const Case cases[] = {
      {"[r:KNOWS]", 0},
      {"[r:KNOWS {since: 2020}]", 0},
      {"[r:KNOWS {since: 2019}]", 0},
      {"[r:KNOWS {since: 2018}]", 1},
      {"[r:LIKES]", 1},
  };
  for (const Case& c : cases) {
    DirGraph g;
    seed(g);
    const std::string q = std::string("MATCH (a:Person {name: 'Ann'}), (b:Person {name: 'Bob'}) MERGE (a)-") + c.rel +
                          "->(b) RETURN r.since AS s";
    auto r = ok(g, q);
    EXPECT_EQ(r.stats->relationships_created, c.created) << c.rel;
    // The same query again must find what the first run found or created. It yields one row
    // although [r:KNOWS] fits two relationships.
    auto again = ok(g, q);
    EXPECT_EQ(again.stats->relationships_created, 0u) << c.rel;
    EXPECT_EQ(again.rows.size(), 1u) << c.rel;
  }
}

}  // namespace
}  // namespace ombrix::cypher
