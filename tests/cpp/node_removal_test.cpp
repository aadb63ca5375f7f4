// Node removal: connections go once each, and every list and index that
// names nodes forgets the removed ones, so that a reused slot is never
// reported under the old node's values.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/mutation/node_removal.h"

namespace ombrix {
namespace {

// Builds graphs directly on the storage layer, so its helpers also do the bookkeeping around each
// insertion.
struct Fixture {
  DirGraph g;

  uint32_t add(const std::string& type, int64_t id, std::vector<std::pair<std::string, Value>> props = {}) {
    PropertyMap map;
    for (auto& [k, v] : props) map[g.interner.get_or_intern(k)] = v;
    uint32_t n = *g.graph.add_node(NodeData(g.interner.get_or_intern(type), Value::int64(id),
                                            Value::string(type + std::to_string(id)),
                                            PropertyStorage::from_map(std::move(map))));
    // The graph alone does not fill the type list, so the node is appended here. Both this and the
    // index update need the slot number that add_node returned.
    g.type_indices.get_mut_or_insert(type).push_back(n);
    g.index_node_changed(n);
    return n;
  }
  uint32_t link(uint32_t a, uint32_t b, const std::string& type = "R") {
    uint32_t e = *g.graph.add_edge(a, b, EdgeData(g.interner.get_or_intern(type), {}));
    // The edge went in below the level that maintains cached counts, so a count taken earlier
    // would be stale.
    g.invalidate_edge_type_counts();
    return e;
  }
  NodeRemovalCounts remove(std::initializer_list<uint32_t> nodes) {
    return remove_nodes(g, absl::flat_hash_set<uint32_t>(nodes));
  }
  std::vector<uint32_t> type_list(const std::string& type) const {
    // An unknown type answers an empty list, so tests can compare without checking first.
    auto list = g.type_indices.get(type);
    return list ? list->to_vec() : std::vector<uint32_t>{};
  }
};

// The builder is a plain function pointer, so the lambdas in the table cannot capture anything and
// take all their state from the fixture.
struct RemovalCase {
  const char* name;
  // Builds the graph and answers the nodes to remove.
  std::vector<uint32_t> (*build)(Fixture&);
  uint64_t nodes_removed;
  uint64_t edges_removed;
  uint64_t edges_left;
};

const RemovalCase kRemovalCases[] = {
    {"connected pair counts its connection once",
     [](Fixture& f) {
       // The connection is reachable from both removed nodes, as outgoing from one and incoming to
       // the other, and must still count once.
       uint32_t a = f.add("P", 1), b = f.add("P", 2);
       f.link(a, b);
       return std::vector<uint32_t>{a, b};
     },
     2, 1, 0},
    {"self-loop counts once",
     [](Fixture& f) {
       // The loop is both an outgoing and an incoming connection of the same node.
       uint32_t a = f.add("P", 1);
       f.link(a, a);
       return std::vector<uint32_t>{a};
     },
     1, 1, 0},
    {"both directions of a node, other connections kept",
     [](Fixture& f) {
       // Removing a takes a to b and c to a; b to c touches neither end and stays.
       uint32_t a = f.add("P", 1), b = f.add("P", 2), c = f.add("P", 3);
       f.link(a, b);
       f.link(c, a);
       f.link(b, c);
       return std::vector<uint32_t>{a};
     },
     1, 2, 1},
    {"empty set changes nothing",
     [](Fixture& f) {
       uint32_t a = f.add("P", 1), b = f.add("P", 2);
       f.link(a, b);
       return std::vector<uint32_t>{};
     },
     0, 0, 1},
};

class RemovalCounts : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(RemovalCounts, CountsAndRemainingConnections) {
  const RemovalCase& c = GetParam();
  Fixture f;
  std::vector<uint32_t> nodes = c.build(f);
  // Taken after the build, because the cases create graphs of different sizes.
  const uint64_t before = f.g.graph.node_count();
  auto counts = remove_nodes(f.g, absl::flat_hash_set<uint32_t>(nodes.begin(), nodes.end()));
  EXPECT_EQ(counts.nodes_removed, c.nodes_removed);
  EXPECT_EQ(counts.edges_removed, c.edges_removed);
  EXPECT_EQ(f.g.graph.edge_count(), c.edges_left);
  EXPECT_EQ(f.g.graph.node_count(), before - c.nodes_removed);
  for (uint32_t n : nodes) EXPECT_EQ(f.g.node_weight(n), nullptr);
}

INSTANTIATE_TEST_SUITE_P(NodeRemoval, RemovalCounts, ::testing::ValuesIn(kRemovalCases),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, so "self-loop counts once" becomes "self_loop_counts_once".
                           // Case names must stay distinct after this replacement.
                           std::string s = info.param.name;
                           for (char& ch : s)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

// Removes the second and the last of four nodes, so the remaining list must close a gap and still
// keep its order. The Q node shares id 10 with a P node to show that the other type is left alone.
TEST(NodeRemoval, TypeListKeepsOrderAndIdIndexForgetsRemoved) {
  Fixture f;
  uint32_t a = f.add("P", 10), b = f.add("P", 11), c = f.add("P", 12), d = f.add("P", 13);
  uint32_t other = f.add("Q", 10);
  f.g.build_id_index_for_type("P");
  f.remove({b, d});
  EXPECT_EQ(f.type_list("P"), (std::vector<uint32_t>{a, c}));
  EXPECT_EQ(f.type_list("Q"), (std::vector<uint32_t>{other}));
  // The removal drops the whole id index of the type instead of editing it. The lookups below must
  // still answer correctly without it, and building it again must not bring back id 13.
  EXPECT_FALSE(f.g.id_indices.contains_type("P"));
  EXPECT_EQ(f.g.lookup_by_id("P", Value::int64(11)), std::nullopt);
  EXPECT_EQ(f.g.lookup_by_id("P", Value::int64(12)), c);
  f.g.build_id_index_for_type("P");
  EXPECT_EQ(f.g.lookup_by_id("P", Value::int64(13)), std::nullopt);
  EXPECT_EQ(f.g.lookup_by_id("P", Value::int64(10)), a);
}

// A slot freed by a removal is the next one reused: none of the indexes may
// still list it under the removed node's values.
TEST(NodeRemoval, IndexesDoNotReportAReusedSlot) {
  Fixture f;
  uint32_t a = f.add("P", 1, {{"age", Value::int64(30)}, {"city", Value::string("Oslo")}});
  uint32_t b = f.add("P", 2, {{"age", Value::int64(40)}, {"city", Value::string("Rome")}});
  f.g.create_index("P", "age");
  f.g.create_range_index("P", "age");
  std::vector<std::string> names{"age", "city"};
  f.g.create_composite_index("P", names);
  // Removes a only after all three indexes hold it, so each of them has an entry to forget.
  f.remove({a});
  // The new node takes a's slot, with values of its own.
  uint32_t fresh = f.add("P", 3, {{"age", Value::int64(50)}});
  // The checks below mean something only if the slot really was reused, hence a fatal assertion.
  ASSERT_EQ(fresh, a);

  // The value's entry must be gone altogether: the lookup answers nullopt, not an empty list.
  EXPECT_EQ(f.g.lookup_property_index("P", "age", Value::int64(30)), std::nullopt);
  EXPECT_EQ(f.g.lookup_property_index("P", "age", Value::int64(40)), std::vector<uint32_t>{b});
  // The range from 0 up to but excluding 45 covers the old age 30 and b's 40, but not the new
  // node's 50. A leftover entry for age 30 would therefore report the reused slot.
  auto in_range = f.g.range_index_query("P", "age", RangeBound::inclusive(Value::int64(0)),
                                        RangeBound::exclusive(Value::int64(45)));
  EXPECT_EQ(in_range, std::vector<uint32_t>{b});
  std::vector<Value> oslo{Value::int64(30), Value::string("Oslo")};
  EXPECT_EQ(f.g.lookup_composite_index("P", names, oslo), std::nullopt);
  // The new node comes last although its slot number is the lower one, because the type list
  // follows insertion order.
  EXPECT_EQ(f.type_list("P"), (std::vector<uint32_t>{b, fresh}));
}

TEST(NodeRemoval, EmbeddingsAndTimeseriesOfRemovedNodesGo) {
  Fixture f;
  uint32_t a = f.add("Doc", 1), b = f.add("Doc", 2), c = f.add("Doc", 3);
  EmbeddingStore store(2);
  for (uint32_t n : {a, b, c}) {
    // Each vector is derived from its node's number, so a row that ended up under the wrong node
    // would be noticed.
    float v[2] = {float(n), float(n) + 0.5f};
    ASSERT_TRUE(store.set(n, v).has_value());
  }
  f.g.embeddings.insert_or_assign(EmbeddingKey{"Doc", "text"}, std::move(store));
  f.g.timeseries_store[b] = NodeTimeseries{};
  f.g.timeseries_store[c] = NodeTimeseries{};

  // b was stored between the other two, so the store has to drop a middle row and still return c's
  // own vector. Only b and c have a timeseries, and c's must remain.
  f.remove({b});
  const EmbeddingStore* left = find_embedding_store(f.g.embeddings, "Doc", "text");
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->row_count(), 2u);
  EXPECT_FALSE(left->get(b).has_value());
  auto vc = left->get(c);
  ASSERT_TRUE(vc.has_value());
  EXPECT_EQ((*vc)[0], float(c));
  EXPECT_EQ((*vc)[1], float(c) + 0.5f);
  EXPECT_FALSE(f.g.timeseries_store.contains(b));
  EXPECT_TRUE(f.g.timeseries_store.contains(c));
}

TEST(NodeRemoval, RemovedConnectionsLeaveNoCachedCountsOrTypes) {
  Fixture f;
  uint32_t a = f.add("P", 1), b = f.add("P", 2);
  f.link(a, b, "KNOWS");
  // Fills the cached counts, and the next call fills the connection types. Without both, the
  // emptiness checked after the removal would prove nothing.
  EXPECT_EQ(f.g.get_edge_type_counts().at("KNOWS"), 1u);
  f.g.ensure_connection_types();
  ASSERT_FALSE(f.g.connection_types.empty());
  f.remove({a});
  // Has to come before the count lookup at the end, which may fill the cache again.
  EXPECT_FALSE(f.g.has_edge_type_counts());
  EXPECT_TRUE(f.g.connection_types.empty());
  EXPECT_FALSE(f.g.get_edge_type_counts().contains("KNOWS"));
}

// One node per kind of mark, all purged in a single call. Only the boolean true may match; the
// text "true" and the integer 1 are not converted.
TEST(NodeRemoval, PurgeProvisionalTakesOnlyBooleanTrue) {
  struct Mark {
    const char* what;
    std::optional<Value> value;
    bool purged;
  };
  const Mark marks[] = {
      {"boolean true", Value::boolean(true), true},
      {"boolean false", Value::boolean(false), false},
      {"text true", Value::string("true"), false},
      {"integer 1", Value::int64(1), false},
      {"no mark", std::nullopt, false},
  };
  Fixture f;
  std::vector<uint32_t> nodes;
  for (size_t i = 0; i < std::size(marks); ++i) {
    std::vector<std::pair<std::string, Value>> props;
    // The unmarked case gets no property at all, as opposed to one set to null.
    if (marks[i].value) props.emplace_back("_provisional", *marks[i].value);
    nodes.push_back(f.add("P", int64_t(i), props));
  }
  // The node marked false survives but loses its connection to the purged one, which accounts for
  // the single removed edge.
  uint32_t keep = nodes[1];
  f.link(nodes[0], keep);
  auto counts = purge_provisional(f.g);
  EXPECT_EQ(counts.nodes_removed, 1u);
  EXPECT_EQ(counts.edges_removed, 1u);
  for (size_t i = 0; i < std::size(marks); ++i)
    EXPECT_EQ(f.g.node_weight(nodes[i]) == nullptr, marks[i].purged) << marks[i].what;
}

TEST(NodeRemoval, PurgeWithoutPlaceholdersOnlyLearnsTheName) {
  Fixture f;
  uint32_t a = f.add("P", 1), b = f.add("P", 2);
  f.link(a, b);
  // A precondition for the last check: the name must be unknown beforehand, so that its presence
  // afterwards is due to the purge.
  ASSERT_FALSE(f.g.interner.contains(intern_key("_provisional")));
  auto counts = purge_provisional(f.g);
  EXPECT_EQ(counts.nodes_removed, 0u);
  EXPECT_EQ(counts.edges_removed, 0u);
  EXPECT_EQ(f.g.graph.node_count(), 2u);
  EXPECT_EQ(f.g.graph.edge_count(), 1u);
  EXPECT_TRUE(f.g.interner.contains(intern_key("_provisional")));
}

}  // namespace
}  // namespace ombrix
