/*
 * Loads connections from small row tables into a DirGraph and checks both the returned report and
 * the graph afterwards. Helpers build the table and a graph of Person nodes, run the load, and
 * then find nodes by id and edges by endpoint pair, so the assertions never depend on how the
 * graph numbers its nodes. The tests cover how a conflict mode settles repeated pairs, which loads
 * are refused before the graph changes, and how null, missing or differently typed ids are
 * treated. Each case starts from a fresh graph, so no state carries over between cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/mutation/maintain.h"

namespace ombrix {
namespace {

Value I(int64_t v) { return Value::int64(v); }
Value F(double v) { return Value::float64(v); }
Value S(std::string v) { return Value::string(std::move(v)); }

DataFrame frame(std::vector<std::string> names, std::vector<std::vector<Value>> rows) {
  auto f = DataFrame::from_rows(std::move(names), std::move(rows));
  EXPECT_TRUE(f.has_value());
  return std::move(f).value();
}

// A graph of `storage` form with Person nodes 1..n titled "p<i>".
DirGraph people(const char* storage, int64_t n) {
  DirGraph g = DirGraph::from_graph(std::move(GraphBackend::for_storage_mode(storage)).value());
  std::vector<std::vector<Value>> rows;
  for (int64_t i = 1; i <= n; ++i) rows.push_back({I(i), S("p" + std::to_string(i))});
  auto r = add_nodes_from_rows(g, frame({"id", "name"}, std::move(rows)), "Person", "id", "name",
                               std::nullopt);
  EXPECT_TRUE(r.has_value()) << r.error();
  return g;
}

// Both endpoints are Person, the id columns must be called "src" and "dst", and no title columns
// are passed. Tests that need titles or another endpoint type call add_connections_from_rows
// directly. A nullopt mode selects the default, which is "update".
Expected<ConnectionOperationReport, std::string> load(DirGraph& g, const DataFrame& f,
                                                       std::optional<std::string_view> mode,
                                                       std::string_view type = "KNOWS") {
  return add_connections_from_rows(g, f, type, "Person", "src", "Person", "dst", std::nullopt,
                                   std::nullopt, mode);
}

// Scans every node and accepts the id stored either as an int64 or as a unique id, so callers need
// not know which kind the graph holds. The cast to uint32_t means ids must be non-negative and fit
// in 32 bits; the tests use small ones.
uint32_t node_of(const DirGraph& g, int64_t id) {
  for (NodeIndex n : g.graph.node_indices())
    if (g.graph.node_weight(n)->id_view().to_owned() == I(id) ||
        g.graph.node_weight(n)->id_view().to_owned() == Value::unique_id(uint32_t(id)))
      return n;
  // ADD_FAILURE marks the test as failed but does not leave the function, so a value must still be
  // returned. Failures reported after this one may just follow from using node 0.
  ADD_FAILURE() << "no node " << id;
  return 0;
}

// The connections of `type` from node id s to node id t, newest first.
std::vector<EdgeIndex> between(const DirGraph& g, int64_t s, int64_t t, std::string_view type = "KNOWS") {
  std::vector<EdgeIndex> out;
  uint32_t src = node_of(g, s), dst = node_of(g, t);
  // Parallel edges each get an entry, so a result of size 1 proves that repeated rows were merged
  // into one connection rather than stored side by side.
  for (const EdgeRef& e : g.graph.edges_directed(src, Direction::Outgoing))
    if (e.target == dst && e.weight->connection_type == intern_key(type)) out.push_back(e.index);
  return out;
}

std::optional<Value> property_of(const DirGraph& g, EdgeIndex e, std::string_view name) {
  // The lookup yields a view, which is copied into an owned Value before returning. An absent
  // property stays nullopt, so tests can tell it apart from a stored value.
  std::optional<ValueView> v = g.graph.edge_property(e, intern_key(name));
  return v ? std::optional<Value>(v->to_owned()) : std::nullopt;
}

std::optional<Value> weight_of(const DirGraph& g, EdgeIndex e) { return property_of(g, e, "w"); }

TEST(ConnectionSum, AddsNumbersWithoutWrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    Value stored, incoming, expected;
  };
  // Integer sums stay integers until they would overflow, then become floats: kMax + 1 is expected
  // as 2^63 in a double, while kMax - 1 + 1 still fits and stays int64. When either side is not a
  // number, the incoming value wins, and a boolean counts as not a number.
  const std::vector<Case> cases = {
      {"int+int", I(2), I(3), I(5)},
      {"int+float", I(2), F(0.5), F(2.5)},
      {"float+int", F(0.5), I(2), F(2.5)},
      {"float+float", F(0.25), F(0.5), F(0.75)},
      {"overflow up", I(kMax), I(1), F(double(kMax) + 1.0)},
      {"overflow down", I(kMin), I(-1), F(double(kMin) - 1.0)},
      {"at the edge stays int", I(kMax - 1), I(1), I(kMax)},
      {"text replaces", I(2), S("x"), S("x")},
      {"number onto text replaces", S("x"), I(2), I(2)},
      {"bool replaces", I(2), Value::boolean(true), Value::boolean(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value got = sum_connection_values(c.stored, c.incoming);
    // The kind is checked separately from the value, so a sum that came back as the wrong numeric
    // kind fails here whatever Value equality makes of mixed kinds.
    EXPECT_EQ(got.tag(), c.expected.tag());
    EXPECT_EQ(got, c.expected);
  }
}

// Two rows for one pair in one load follow the mode whether or not the graph
// knew the connection type before the load.
TEST(ConnectionBatch, DuplicateRowsFollowTheModeForKnownAndNewTypes) {
  struct Case {
    const char* mode;
    uint64_t created;
    int64_t weight;
  };
  // The two rows carry weights 2 and then 3. Update and replace end with the later 3, skip and
  // preserve keep the first 2, and sum gives 2 + 3 = 5. The created count is of applied rows, not
  // edges, so it is 2 in every mode but skip, although a single edge results.
  const std::vector<Case> cases = {
      {"update", 2, 3}, {"replace", 2, 3}, {"skip", 1, 2}, {"preserve", 2, 2}, {"sum", 2, 5},
  };
  for (const char* storage : {"memory", "mapped"}) {
    for (bool known : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(storage) + (known ? " known " : " new ") + c.mode);
        DirGraph g = people(storage, 4);
        // Connecting 3 to 4 makes the type known to the graph while leaving the pair under test, 1
        // to 2, without an edge.
        if (known) ASSERT_TRUE(load(g, frame({"src", "dst"}, {{I(3), I(4)}}), std::nullopt));
        auto r = load(g, frame({"src", "dst", "w"}, {{I(1), I(2), I(2)}, {I(1), I(2), I(3)}}), c.mode);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->connections_created, c.created);
        // A duplicate dropped by "skip" does not add to this counter either; it shows up just as a
        // lower created count.
        EXPECT_EQ(r->connections_skipped, 0u);
        auto edges = between(g, 1, 2);
        ASSERT_EQ(edges.size(), 1u);
        EXPECT_EQ(weight_of(g, edges[0]), I(c.weight));
      }
    }
  }
}

// A large load executes every 1000 rows; rows of one pair in different
// executions still meet.
TEST(ConnectionBatch, LargeLoadMergesAcrossExecutions) {
  DirGraph g = people("memory", 10);
  std::vector<std::vector<Value>> rows;
  // Sources cycle through 1 to 10 and each target is the next id, with 10 wrapping round to 1.
  // That gives ten pairs with 250 rows each, and every weight is 1, so each sum must reach 250.
  // Executions of 1000, 1000 and 500 rows contribute 100, 100 and 50 to a pair.
  for (int i = 0; i < 2500; ++i) rows.push_back({I(1 + i % 10), I(1 + (i + 1) % 10), I(1)});
  auto r = load(g, frame({"src", "dst", "w"}, std::move(rows)), "sum");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->connections_created, 2500u);
  // Only "w" counts as a property; the two id columns do not.
  EXPECT_EQ(r->property_fields_tracked, 1u);
  EXPECT_EQ(g.graph.edge_count(), 10u);
  for (int64_t s = 1; s <= 10; ++s) {
    auto edges = between(g, s, s % 10 + 1);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(weight_of(g, edges[0]), I(250));
  }
}

TEST(ConnectionBatch, ReplaceDropsPropertiesTheRowLacks) {
  DirGraph g = people("memory", 2);
  ASSERT_TRUE(load(g, frame({"src", "dst", "w", "tag"}, {{I(1), I(2), I(2), S("a")}}), std::nullopt));
  ASSERT_TRUE(load(g, frame({"src", "dst", "w"}, {{I(1), I(2), I(7)}}), "replace"));
  auto edges = between(g, 1, 2);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(weight_of(g, edges[0]), I(7));
  EXPECT_EQ(property_of(g, edges[0], "tag"), std::nullopt);
}

// Titles come from the rows that are applied; a row the mode drops leaves
// its endpoints' titles alone.
TEST(ConnectionBatch, TitlesOnlyFromAppliedRows) {
  DirGraph g = people("memory", 3);
  ASSERT_TRUE(load(g, frame({"src", "dst"}, {{I(1), I(2)}}), std::nullopt));
  // The pair 1 to 2 already exists, so "skip" drops the first row, while 1 to 3 is new and gets
  // applied. Node 1 is the source in both rows and must end up with the title from the second.
  auto f = frame({"src", "dst", "sname", "dname"},
                 {{I(1), I(2), S("dropped-s"), S("dropped-d")}, {I(1), I(3), S("kept-s"), S("kept-d")}});
  auto r = add_connections_from_rows(g, f, "KNOWS", "Person", "src", "Person", "dst", "sname", "dname",
                                     "skip");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->connections_created, 1u);
  EXPECT_EQ(g.graph.node_weight(node_of(g, 1))->title_view().to_owned(), S("kept-s"));
  EXPECT_EQ(g.graph.node_weight(node_of(g, 2))->title_view().to_owned(), S("p2"));
  EXPECT_EQ(g.graph.node_weight(node_of(g, 3))->title_view().to_owned(), S("kept-d"));
}

// An endpoint type that neither exists nor gets placeholders refuses the
// load before anything changes: no placeholders of the other side, no titles.
TEST(ConnectionLoad, EndpointTypeCheckedBeforeAnyChange) {
  DirGraph g = people("memory", 1);
  // The source ids are all null, so there is no id from which a Ghost placeholder could be made.
  // Target 99 is missing and would become a placeholder if the target side were handled first,
  // which the node count of 1 rules out.
  auto f = frame({"src", "dst", "dname"}, {{Value::null(), I(1), S("t")}, {Value::null(), I(99), S("t")}});
  auto r = add_connections_from_rows(g, f, "KNOWS", "Ghost", "src", "Person", "dst", std::nullopt, "dname",
                                     std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Source type 'Ghost' does not exist in graph");
  EXPECT_EQ(g.graph.node_count(), 1u);
  EXPECT_FALSE(g.connection_type_metadata.contains("KNOWS"));

  // With no rows at all the endpoint types are still checked, here with the unknown type on the
  // target side.
  auto empty = add_connections_from_rows(g, frame({"src", "dst"}, {}), "KNOWS", "Person", "src", "Ghost",
                                         "dst", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Target type 'Ghost' does not exist in graph");
}

TEST(ConnectionLoad, RefusalsBeforeAnyChange) {
  struct Case {
    const char* name;
    DataFrame f;
    std::optional<std::string_view> mode;
    std::string message;
  };
  // Mode names are case-sensitive, so "Sum" is refused. The column messages list the columns in
  // the order of the frame.
  const std::vector<Case> cases = {
      {"mode", frame({"src", "dst"}, {{I(1), I(2)}}), "Sum",
       "Unknown conflict handling mode: 'Sum'. Valid options: 'update' (default), 'replace', 'skip', "
       "'preserve', 'sum'"},
      {"source column", frame({"a", "dst"}, {{I(1), I(2)}}), std::nullopt,
       "Source ID column 'src' not found in DataFrame. Available columns: [a, dst]"},
      {"target column", frame({"src", "b", "c"}, {{I(1), I(2), I(3)}}), std::nullopt,
       "Target ID column 'dst' not found in DataFrame. Available columns: [src, b, c]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g = people("memory", 2);
    auto r = load(g, c.f, c.mode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(g.graph.edge_count(), 0u);
  }
}

// One placeholder per distinct missing id, also when it is missing on both
// sides of the same type; the id index, property indexes and edge-type
// counts see the new state.
TEST(ConnectionLoad, PlaceholdersForMissingIds) {
  DirGraph g = people("memory", 2);
  // The id index, the property index and the count cache are all set up before the load, so the
  // checks below show that the load keeps them current. Setting them up afterwards would prove
  // nothing.
  g.build_id_index_for_type("Person");
  g.create_index("Person", "_provisional");
  EXPECT_EQ(g.get_edge_type_counts().size(), 0u);  // fills the cache
  // Id 7 is missing in three rows, on either side, and id 8 on both sides of one row, so two
  // placeholders join the two people for 4 nodes. The five pairs all differ, since 7 to 2 and 2 to
  // 7 are separate directions, which gives 5 connections.
  auto f = frame({"src", "dst"}, {{I(1), I(7)}, {I(7), I(2)}, {I(2), I(7)}, {I(8), I(8)}, {I(1), I(2)}});
  auto r = load(g, f, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stubs_vivified, 2u);
  EXPECT_EQ(r->connections_created, 5u);
  EXPECT_EQ(r->connections_skipped, 0u);
  EXPECT_EQ(g.graph.node_count(), 4u);
  for (int64_t id : {7, 8}) {
    SCOPED_TRACE(id);
    const NodeData* n = g.graph.node_weight(node_of(g, id));
    EXPECT_EQ(n->title_view().to_owned(), n->id_view().to_owned());
    auto flag = n->properties.get_owned(intern_key("_provisional"));
    ASSERT_TRUE(flag.has_value());
    EXPECT_EQ(*flag, Value::boolean(true));
  }
  auto indexed = g.lookup_property_index("Person", "_provisional", Value::boolean(true));
  ASSERT_TRUE(indexed.has_value());
  EXPECT_EQ(indexed->size(), 2u);
  EXPECT_EQ(g.get_edge_type_counts().at("KNOWS"), 5u);
  EXPECT_TRUE(g.lookup_by_id("Person", I(7)).has_value());
}

// Row ids find nodes across the numeric id kinds, whichever kind the nodes
// were keyed by; a text id never matches a number.
TEST(ConnectionLoad, NumericIdsMatchAcrossKinds) {
  struct Case {
    const char* name;
    Value node_id, row_id;
    bool found;
  };
  const std::vector<Case> cases = {
      {"unique-unique", Value::unique_id(5), Value::unique_id(5), true},
      {"unique-int", Value::unique_id(5), I(5), true},
      {"unique-float", Value::unique_id(5), F(5.0), true},
      {"int-unique", I(5), Value::unique_id(5), true},
      {"float-unique", F(5.0), Value::unique_id(5), true},
      {"unique-other", Value::unique_id(5), Value::unique_id(6), false},
      {"text-unique", S("5"), Value::unique_id(5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g;
    ASSERT_TRUE(add_nodes_from_rows(g, frame({"id"}, {{c.node_id}}), "T", "id", std::nullopt,
                                    std::nullopt));
    // The same id serves as both endpoints, so an edge is created whether or not the id matches. A
    // miss shows as one placeholder shared by both sides, making 2 nodes instead of 1.
    auto r = add_connections_from_rows(g, frame({"a", "b"}, {{c.row_id, c.row_id}}), "SELF", "T", "a",
                                       "T", "b", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->stubs_vivified, c.found ? 0u : 1u);
    EXPECT_EQ(g.graph.node_count(), c.found ? 1u : 2u);
    EXPECT_EQ(g.graph.edge_count(), 1u);
  }
}

TEST(ConnectionLoad, NullIdsAreCountedAndDescribed) {
  DirGraph g = people("memory", 2);
  // NaN counts as a null id, so the target side has two bad rows and the source side one. These
  // rows are skipped without creating placeholders, the last row still loads, and the messages
  // give one total per column, source first.
  auto f = frame({"src", "dst"}, {{Value::null(), I(2)}, {I(1), Value::null()}, {I(1), F(NAN)}, {I(1), I(2)}});
  auto r = load(g, f, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->connections_created, 1u);
  EXPECT_EQ(r->connections_skipped, 3u);
  EXPECT_EQ(r->stubs_vivified, 0u);
  EXPECT_EQ(r->errors, (std::vector<std::string>{"Skipped 1 rows: null values in source ID field 'src'",
                                                 "Skipped 2 rows: null values in target ID field 'dst'"}));
}

}  // namespace
}  // namespace ombrix
