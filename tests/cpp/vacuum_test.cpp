/*
 * Tests that compacting a graph after deletions renumbers live nodes and edges without gaps and
 * that data keyed by node index follows. A typical test builds a ring of Person nodes, deletes
 * some while the indexes stay stale, takes a snapshot by id, runs the vacuum and compares a second
 * snapshot with the first. Ids do not change, so the snapshots must match, while stores and
 * lookups are checked against the new numbers. Columnar graphs are also checked for fresh column
 * stores. The last group covers when the automatic vacuum starts, which depends on tombstones,
 * threshold and storage form.
 */
#include "graph/vacuum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "graph/storage/recording.h"

namespace ombrix {
namespace {

// ---- fixtures ----------------------------------------------------------------

constexpr const char* kType = "Person";

// `n` Person nodes with id i, title "n<i>" and age 10 i, a chain of KNOWS
// edges i -> i+1 with weight i, and a back edge from the last node to 0.
DirGraph make_graph(int n, GraphBackend backend = GraphBackend::memory()) {
  // Node index, id and insertion position are equal at the start, and the tests rely on it. Edge i
  // runs from node i to i + 1 and the back edge comes last, so for n = 10 edges 0 to 8 form the
  // chain and edge 9 is 9 -> 0.
  DirGraph g = DirGraph::from_graph(std::move(backend));
  InternedKey t = g.interner.get_or_intern(kType);
  InternedKey age = g.interner.get_or_intern("age");
  InternedKey knows = g.interner.get_or_intern("KNOWS");
  InternedKey w = g.interner.get_or_intern("w");
  for (int i = 0; i < n; ++i) {
    // An age is ten times the id, so a value names its node even after renumbering: age 50 means
    // id 5.
    PropertyMap props{{age, Value::int64(10 * i)}};
    auto idx = g.graph.add_node(NodeData(t, Value::int64(i), Value::string("n" + std::to_string(i)),
                                         PropertyStorage::from_map(std::move(props))));
    EXPECT_TRUE(idx);
    // Adding a node to the storage does not touch the type list, so it is filled by hand.
    g.type_indices.get_mut_or_insert(kType).push_back(*idx);
  }
  for (int i = 0; i + 1 < n; ++i)
    EXPECT_TRUE(g.graph.add_edge(i, i + 1, EdgeData(knows, {{w, Value::int64(i)}})));
  // A single node gets no edge to itself. Weight -1 sets the back edge apart from the chain, whose
  // weights run from 0 to n - 2.
  if (n > 1) {
    EXPECT_TRUE(g.graph.add_edge(n - 1, 0, EdgeData(knows, {{w, Value::int64(-1)}})));
  }
  return g;
}

// Removes nodes (and their edges) the way node deletion does, leaving every
// index stale.
void remove_nodes(DirGraph& g, const std::vector<uint32_t>& nodes) {
  // ASSERT_TRUE needs a void function and, on failure, returns from this helper alone, so the
  // calling test goes on. The remaining nodes keep their indices here: with node 4 of 10 gone,
  // node 5 stays at 5 until a vacuum runs.
  for (uint32_t n : nodes) ASSERT_TRUE(g.graph.remove_node(n));
}

// Compares id, title and age together, so a single property lost or swapped in a rebuild makes two
// snapshots differ.
struct NodeSnap {
  Value id, title, age;
  friend bool operator==(const NodeSnap&, const NodeSnap&) = default;
};
// Endpoints are stored as node ids, so an edge attached to the wrong node by renumbering shows up
// as a difference.
struct EdgeSnap {
  Value source_id, target_id, weight;
  friend bool operator==(const EdgeSnap&, const EdgeSnap&) = default;
};

// Live nodes and edges by identity (ids, not indices), in index order.
std::pair<std::vector<NodeSnap>, std::vector<EdgeSnap>> snapshot(const DirGraph& g) {
  // intern_key computes the key without registering it in the graph's interner, which is why it
  // works on a const graph.
  InternedKey age = intern_key("age");
  InternedKey w = intern_key("w");
  std::vector<NodeSnap> nodes;
  for (NodeIndex n : g.graph.node_indices()) {
    const NodeData* d = g.graph.node_weight(n);
    // A node without an age is recorded with an empty Value instead of being skipped, so the list
    // still has one entry per live node.
    auto a = d->properties.get(age);
    nodes.push_back({d->id_view().to_owned(), d->title_view().to_owned(), a ? a->get() : Value()});
  }
  std::vector<EdgeSnap> edges;
  for (const EdgeRef& e : g.graph.edge_references()) {
    auto wv = g.graph.edge_property(e.index, w);
    edges.push_back({g.graph.node_weight(e.source)->id_view().to_owned(),
                     g.graph.node_weight(e.target)->id_view().to_owned(), wv ? wv->to_owned() : Value()});
  }
  return {nodes, edges};
}

// Index of the live node whose id is `id`.
uint32_t node_with_id(const DirGraph& g, int64_t id) {
  // Scans the storage instead of asking the id index, so the answer cannot come from a stale
  // index. Returns kNoIndex when no live node has the id.
  for (NodeIndex n : g.graph.node_indices())
    if (g.graph.node_weight(n)->own_id() == Value::int64(id)) return n;
  return kNoIndex;
}

// Both samples derive from v, so a series can be recognised after its key has changed.
NodeTimeseries series(double v) {
  NodeTimeseries ts;
  ts.channels["v"] = {v, v + 0.5};
  return ts;
}

// ---- vacuum ---------------------------------------------------------------------

TEST(Vacuum, DeletingNode4Of10RenumbersInOrderAndCarriesEverythingOver) {
  // Node 4 sits in the middle, so indices 0 to 3 must stay and 5 to 9 must each drop by one.
  // Vectors and series are attached to the deleted node, to nodes that move and to nodes that do
  // not, and are inserted out of index order.
  DirGraph g = make_graph(10);
  EmbeddingStore store(2, "cosine");
  ASSERT_TRUE(store.set(4, std::vector<float>{4.0f, 4.5f}));
  ASSERT_TRUE(store.set(7, std::vector<float>{7.0f, 7.5f}));
  ASSERT_TRUE(store.set(2, std::vector<float>{2.0f, 2.5f}));
  g.embeddings.emplace(EmbeddingKey{kType, "bio"}, std::move(store));
  g.timeseries_store.emplace(4, series(4));
  g.timeseries_store.emplace(9, series(9));
  g.timeseries_store.emplace(1, series(1));
  g.build_id_index_for_type(kType);
  g.ensure_connection_types();
  g.create_index(kType, "age");
  g.create_range_index(kType, "age");
  const std::vector<std::string> age_only{"age"};
  g.create_composite_index(kType, age_only);

  remove_nodes(g, {4});
  // Taken after the deletion, so it holds 9 nodes and 8 edges: edges 3 (3 -> 4) and 4 (4 -> 5)
  // went with node 4. The survivors 0 to 2 and 5 to 9 become edges 0 to 7.
  auto before = snapshot(g);
  VacuumReport report = *vacuum_with_report(g);

  // The map lists each surviving node, including those whose index did not change, which is why
  // nodes_remapped is 9 and not 5. The deleted node has no entry.
  NodeRemap expected{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 4}, {6, 5}, {7, 6}, {8, 7}, {9, 8}};
  EXPECT_EQ(report.node_map, expected);
  EXPECT_EQ(report.nodes_remapped, 9u);
  EXPECT_EQ(report.tombstones_removed, 1u);
  // The properties are plain maps here, so there is no column store to rebuild.
  EXPECT_FALSE(report.columnar_rebuilt);

  EXPECT_EQ(g.graph.node_count(), 9u);
  // A bound equal to the node count means that no vacant slot is left between live nodes.
  EXPECT_EQ(g.graph.node_bound(), 9u);
  EXPECT_EQ(g.graph.form(), GraphBackend::Form::Memory);
  // Every node and edge keeps its identity and relative order.
  EXPECT_EQ(snapshot(g), before);
  // Edges were renumbered 0, 1, ... in their old order, so each node's lists
  // run from the highest new edge index down.
  std::vector<EdgeIndex> edge_ids;
  for (EdgeIndex e : g.graph.edge_indices()) edge_ids.push_back(e);
  ASSERT_EQ(edge_ids.size(), g.graph.edge_count());
  for (size_t i = 0; i < edge_ids.size(); ++i) EXPECT_EQ(edge_ids[i], i);
  for (NodeIndex n : g.graph.node_indices())
    for (Direction dir : {Direction::Outgoing, Direction::Incoming}) {
      std::vector<EdgeIndex> list;
      for (const EdgeRef& e : g.graph.edges_directed(n, dir)) list.push_back(e.index);
      EXPECT_TRUE(std::is_sorted(list.rbegin(), list.rend())) << "node " << n;
    }

  // Embeddings follow their nodes; the deleted node's vector is gone.
  const EmbeddingStore* s = find_embedding_store(g.embeddings, kType, "bio");
  ASSERT_NE(s, nullptr);
  // Three vectors went in and the one for node 4 was dropped, leaving 2 rows of 2 floats, hence 4
  // values in the data.
  EXPECT_EQ(s->row_count(), 2u);
  EXPECT_EQ(s->dimension(), 2u);
  EXPECT_EQ(s->metric(), std::optional<std::string>("cosine"));
  EXPECT_EQ(s->data().size(), 4u);
  ASSERT_TRUE(s->get(6));
  EXPECT_EQ(std::vector<float>(s->get(6)->begin(), s->get(6)->end()), (std::vector<float>{7.0f, 7.5f}));
  ASSERT_TRUE(s->get(2));
  EXPECT_EQ(std::vector<float>(s->get(2)->begin(), s->get(2)->end()), (std::vector<float>{2.0f, 2.5f}));
  // Indices 7 and 4 are live again, now held by the nodes with ids 8 and 5, which never had a
  // vector. A row left under its old key would wrongly be served for them.
  EXPECT_FALSE(s->get(7));
  EXPECT_FALSE(s->get(4));

  // Timeseries follow their nodes too.
  TimeseriesStore want_ts{{8, series(9)}, {1, series(1)}};
  // The series of node 9 moves to key 8 with its samples unchanged, node 1 keeps its key, and the
  // series of node 4 is dropped.
  EXPECT_EQ(g.timeseries_store, want_ts);

  // Type list rebuilt, id index and connection-type set forgotten (a stale id
  // index would still answer 5 for id 5).
  EXPECT_EQ(g.type_indices.get(kType)->to_vec(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(g.id_indices.contains_type(kType));
  EXPECT_TRUE(g.connection_types.empty());
  // The id index was just shown to be absent, so this lookup has to work without a prepared one.
  // Id 5 is now at index 4, while id 4 must not be found although index 4 is in use.
  EXPECT_EQ(g.lookup_by_id(kType, Value::int64(5)), 4u);
  EXPECT_EQ(g.lookup_by_id(kType, Value::int64(4)), std::nullopt);

  // Property, range and composite indexes answer with the new indices.
  EXPECT_EQ(g.lookup_property_index(kType, "age", Value::int64(50)), std::vector<uint32_t>{4});
  // Age 40 belonged only to the deleted node, so its entry must be gone rather than point at the
  // node that took over index 4.
  EXPECT_EQ(g.lookup_property_index(kType, "age", Value::int64(40)), std::nullopt);
  const std::vector<Value> fifty{Value::int64(50)};
  EXPECT_EQ(g.lookup_composite_index(kType, age_only, fifty), std::vector<uint32_t>{4});
  // The half-open range from 30 to 70 matches ages 30, 50 and 60, which belong to ids 3, 5 and 6
  // and so to indices 3, 4 and 5. Age 40 was deleted and 70 is excluded.
  EXPECT_EQ(g.range_index_query(kType, "age", RangeBound::inclusive(Value::int64(30)),
                                RangeBound::exclusive(Value::int64(70))),
            (std::vector<uint32_t>{3, 4, 5}));
}

TEST(Vacuum, EmbeddingRowsFollowTheirNodes) {
  // Vectors for nodes 2 and 5; node 2 deleted, node 5 becomes node 4.
  EmbeddingStore store(3);
  // Node 5 is stored first on purpose, so row order differs from node order. Node 2 is missing
  // from the map, so its row must be dropped. Afterwards row 0 belongs to node 4, and row_nodes
  // and node_rows have to agree on that.
  ASSERT_TRUE(store.set(5, std::vector<float>{5, 6, 7}));
  ASSERT_TRUE(store.set(2, std::vector<float>{2, 3, 4}));
  NodeRemap map{{0, 0}, {1, 1}, {3, 2}, {4, 3}, {5, 4}};
  remap_embedding_store(store, map);
  EXPECT_EQ(store.row_count(), 1u);
  EXPECT_EQ(store.row_nodes(), std::vector<uint64_t>{4});
  EXPECT_EQ(std::vector<float>(store.data().begin(), store.data().end()), (std::vector<float>{5, 6, 7}));
  EXPECT_EQ(store.node_rows().at(4), 0u);
}

TEST(Vacuum, NothingToRebuild) {
  // Removals are given as indices into the fresh ring, so edge 9 of the ten-node graph is the back
  // edge.
  struct Case {
    const char* name;
    int nodes;
    std::vector<uint32_t> remove_nodes;
    std::vector<uint32_t> remove_edges;
  };
  const std::vector<Case> cases = {
      {"empty graph", 0, {}, {}},
      {"no deletions", 5, {}, {}},
      // Vacant slots above the highest live node do not count.
      {"last node deleted", 10, {9}, {}},
      {"top three deleted", 10, {7, 8, 9}, {}},
      {"only edges deleted", 10, {}, {0, 3, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mapped form acts as a marker: a rebuild would leave the graph in the memory form, so an
    // unchanged form shows that none took place.
    DirGraph g = make_graph(c.nodes, GraphBackend::mapped());
    remove_nodes(g, c.remove_nodes);
    for (uint32_t e : c.remove_edges) ASSERT_TRUE(g.graph.remove_edge(e));
    // In the empty graph key 3 names no node. Its survival shows that the series store was not
    // passed through a remap, which would drop a key without a live node.
    g.timeseries_store.emplace(3, series(3));
    const auto& sg = g.graph.as_stable_digraph();
    // Slot counts include vacated slots, so they would shrink if the storage were rebuilt, even
    // where the node count stays the same.
    size_t node_slots = sg.node_slot_count(), edge_slots = sg.edge_slot_count();
    auto before = snapshot(g);

    // An empty map tells the caller that no index changed and that indices held elsewhere are
    // still good.
    EXPECT_TRUE(g.vacuum().empty());
    // The storage was not rebuilt: same form, same slots.
    EXPECT_EQ(g.graph.form(), GraphBackend::Form::Mapped);
    EXPECT_EQ(g.graph.as_stable_digraph().node_slot_count(), node_slots);
    EXPECT_EQ(g.graph.as_stable_digraph().edge_slot_count(), edge_slots);
    EXPECT_EQ(snapshot(g), before);
    EXPECT_EQ(g.timeseries_store.size(), 1u);
    EXPECT_TRUE(g.timeseries_store.contains(3));
  }
}

TEST(Vacuum, ExplicitVacuumLeavesAnyFormInMemory) {
  // A function pointer lets each case build its backend afresh, since the graph takes the backend
  // over by move.
  struct Case {
    const char* name;
    GraphBackend (*make)();
  };
  const std::vector<Case> cases = {
      {"mapped", [] { return GraphBackend::mapped(); }},
      {"recording over memory", [] { return GraphBackend::recording(GraphBackend::memory()); }},
      {"recording over mapped", [] { return GraphBackend::recording(GraphBackend::mapped()); }},
      {"recording over recording",
       [] { return GraphBackend::recording(GraphBackend::recording(GraphBackend::mapped())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g = make_graph(8, c.make());
    // Removing 0 and 3 leaves ids 1, 2, 4, 5, 6 and 7 at indices 0 to 5, so the node with id 7
    // must end at index 5.
    remove_nodes(g, {0, 3});
    auto before = snapshot(g);
    auto map = g.vacuum();
    EXPECT_EQ(map.size(), 6u);
    EXPECT_EQ(g.graph.form(), GraphBackend::Form::Memory);
    // Recording layers are gone after the vacuum, however many were stacked.
    EXPECT_EQ(g.graph.as_recording(), nullptr);
    EXPECT_EQ(snapshot(g), before);
    EXPECT_EQ(g.graph.node_bound(), 6u);
    EXPECT_EQ(node_with_id(g, 7), 5u);
  }
}

TEST(Vacuum, RebuildTypeIndicesListsLiveNodesAscending) {
  DirGraph g = make_graph(6);
  InternedKey other = g.interner.get_or_intern("Other");
  // New nodes fill the most recently vacated slots first: 4, then 2.
  remove_nodes(g, {2, 4});
  // The order of the ids is the reverse of the slot order: id 100 lands in slot 4 and id 101 in
  // slot 2. The list for Other must still read 2, 4, since it follows indices and not insertion.
  ASSERT_EQ(*g.graph.add_node(NodeData(other, Value::int64(100), Value(), PropertyStorage())), 4u);
  ASSERT_EQ(*g.graph.add_node(NodeData(other, Value::int64(101), Value(), PropertyStorage())), 2u);
  // A node whose type key the interner lacks is filed under "<unknown>".
  ASSERT_EQ(*g.graph.add_node(NodeData(intern_key("never interned"), Value(), Value(), PropertyStorage())), 6u);
  // The new nodes went straight into the storage, so the old lists lack them and still show 2 and
  // 4 under Person. The rebuild has to correct both.
  g.rebuild_type_indices();
  EXPECT_EQ(g.type_indices.get(kType)->to_vec(), (std::vector<uint32_t>{0, 1, 3, 5}));
  EXPECT_EQ(g.type_indices.get("Other")->to_vec(), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(g.type_indices.get("<unknown>")->to_vec(), std::vector<uint32_t>{6});
  EXPECT_EQ(g.type_indices.type_count(), 3u);
}

TEST(Vacuum, ReindexFollowsTheLiveNodes) {
  DirGraph g = make_graph(10);
  const std::vector<std::string> age_only{"age"};
  g.create_index(kType, "age");
  g.create_range_index(kType, "age");
  g.create_composite_index(kType, age_only);
  g.build_id_index_for_type(kType);
  g.ensure_connection_types();
  // A saved key with no live index behind it, used to check that reindex does not build one from
  // it.
  g.property_index_keys = {{"Saved", "key"}};

  // Changes made behind the indexes' back: two nodes removed, and a new node
  // with a new value in a reused slot.
  remove_nodes(g, {2, 5});
  InternedKey t = g.interner.get_or_intern(kType);
  auto added = g.graph.add_node(NodeData(t, Value::int64(42), Value(),
                                         PropertyStorage::from_map({{intern_key("age"), Value::int64(999)}})));
  // Node 5 was removed last, so its slot is filled first. The slot is now live with another id and
  // age, so a check for vacant slots alone would not reveal stale entries.
  ASSERT_EQ(*added, 5u);
  // Unlike a vacuum, reindex moves no node: slot 2 stays vacant and the other nodes keep their
  // numbers.
  g.reindex();

  EXPECT_EQ(g.type_indices.get(kType)->to_vec(), (std::vector<uint32_t>{0, 1, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(g.lookup_property_index(kType, "age", Value::int64(20)), std::nullopt);
  EXPECT_EQ(g.lookup_property_index(kType, "age", Value::int64(50)), std::nullopt);
  EXPECT_EQ(g.lookup_property_index(kType, "age", Value::int64(999)), std::vector<uint32_t>{5});
  const std::vector<Value> v999{Value::int64(999)};
  EXPECT_EQ(g.lookup_composite_index(kType, age_only, v999), std::vector<uint32_t>{5});
  // Ages 0, 10, 30, 40 and 60 remain in this closed range. Ages 20 and 50 were deleted, and the
  // new node in slot 5 has age 999.
  EXPECT_EQ(g.range_index_query(kType, "age", RangeBound::inclusive(Value::int64(0)),
                                RangeBound::inclusive(Value::int64(60))),
            (std::vector<uint32_t>{0, 1, 3, 4, 6}));
  EXPECT_EQ(g.lookup_by_id(kType, Value::int64(42)), 5u);
  EXPECT_EQ(g.lookup_by_id(kType, Value::int64(5)), std::nullopt);
  EXPECT_TRUE(g.connection_types.empty());
  // Only live index maps are rebuilt; saved key lists are left alone.
  EXPECT_FALSE(g.has_property_index("Saved", "key"));
  EXPECT_EQ(g.property_index_keys.size(), 1u);
}

// ---- columnar graphs -------------------------------------------------------------

// Every live columnar node sits in its type's current store, which holds one
// row per live node.
void expect_stores_hold_live_nodes(const DirGraph& g) {
  // One store is expected because these graphs hold a single type, which is also why its row count
  // can be compared with the count of the whole graph.
  ASSERT_EQ(g.column_stores.size(), 1u);
  const SharedStoreCell& cell = g.column_stores.at(kType);
  EXPECT_EQ(cell->store->row_count(), g.graph.node_count());
  for (NodeIndex n : g.graph.node_indices()) {
    const auto* col = g.graph.node_weight(n)->properties.as_columnar();
    ASSERT_NE(col, nullptr);
    // Compares the cells by address. A node still attached to an older cell could read correct
    // values and pass the snapshot check.
    EXPECT_EQ(col->cell.get(), cell.get());
  }
}

TEST(Vacuum, ColumnarGraphWithTombstonesGetsFreshStores) {
  DirGraph g = make_graph(10);
  // Columns are enabled before the limit is set, so the directory count below is taken before any
  // limit could apply.
  g.enable_columnar();
  // With the limit on, a rebuild would spill; vacuum switches it off.
  g.memory_limit = 1;
  size_t dirs = g.temp_dirs->size();
  remove_nodes(g, {4});
  auto before = snapshot(g);
  VacuumReport report = *vacuum_with_report(g);
  EXPECT_EQ(report.nodes_remapped, 9u);
  EXPECT_TRUE(report.columnar_rebuilt);
  EXPECT_EQ(snapshot(g), before);
  expect_stores_hold_live_nodes(g);
  // The limit is switched off just for the rebuild, so it must be back afterwards, and an
  // unchanged directory count shows that nothing was spilled.
  EXPECT_EQ(g.memory_limit, std::optional<uint64_t>(1));
  EXPECT_EQ(g.temp_dirs->size(), dirs);
}

TEST(Vacuum, ColumnarGraphWithoutTombstones) {
  struct Case {
    const char* name;
    bool dead_rows;  // the last node removed, leaving its row in the store
  };
  for (const Case& c : {Case{"store matches the nodes", false}, Case{"store has a dead row", true}}) {
    SCOPED_TRACE(c.name);
    DirGraph g = make_graph(10);
    g.enable_columnar();
    if (c.dead_rows) {
      // Removing the last node lowers the bound to 9, equal to the node count, so there is no
      // tombstone. The store still has 10 rows for 9 nodes, and that mismatch alone must trigger
      // new stores.
      remove_nodes(g, {9});
      // Takes node 9 out of the Person list, where remove_nodes had left it.
      g.rebuild_type_indices();
    }
    SharedStoreCell old_cell = g.column_stores.at(kType);  // kept alive: no address reuse
    auto before = snapshot(g);
    EXPECT_TRUE(g.vacuum().empty());
    EXPECT_EQ(snapshot(g), before);
    expect_stores_hold_live_nodes(g);
    // The cell is replaced exactly when there was a dead row. With matching counts the old store
    // stays in place.
    EXPECT_EQ(g.column_stores.at(kType) != old_cell, c.dead_rows);
  }
}

// ---- auto-vacuum ----------------------------------------------------------------

TEST(AutoVacuum, ThresholdRules) {
  struct Case {
    const char* name;
    uint32_t deleted;  // the lowest node indices, all below the highest live node
    std::optional<double> threshold;
    bool runs;
  };
  // Two conditions must both hold: more than 100 tombstones, and a share of the bound strictly
  // above the threshold. With 1000 nodes, 101 deletions give 0.101, which passes 0.1 but not
  // 0.101. At threshold 1.0 even 999 deletions give just 0.999.
  const std::vector<Case> cases = {
      {"0.101 exceeds 0.1", 101, 0.1, true},
      {"100 tombstones never run", 100, 0.0, false},
      {"equal to the threshold does not run", 101, 0.101, false},
      {"threshold none", 101, std::nullopt, false},
      {"none with many tombstones", 900, std::nullopt, false},
      {"threshold 0.0 runs at 101", 101, 0.0, true},
      {"threshold 1.0 never runs", 999, 1.0, false},
      {"default 0.3 below", 300, 0.3, false},
      {"default 0.3 above", 301, 0.3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g = make_graph(1000);
    g.auto_vacuum_threshold = c.threshold;
    std::vector<uint32_t> gone;
    for (uint32_t i = 0; i < c.deleted; ++i) gone.push_back(i);
    remove_nodes(g, gone);
    // The bare rule and the method that acts on it must agree. Node 999 stays live in these cases,
    // so the bound is still 1000 here.
    EXPECT_EQ(auto_vacuum_due(c.threshold, g.graph.node_bound(), g.graph.node_count()), c.runs);
    EXPECT_EQ(g.check_auto_vacuum(), c.runs);
    EXPECT_EQ(g.graph.node_count(), 1000u - c.deleted);
    EXPECT_EQ(g.graph.node_bound(), c.runs ? 1000u - c.deleted : 1000u);
  }
}

TEST(AutoVacuum, CountsOnlyTombstonesBelowTheHighestLiveNode) {
  // With no nodes the bound is 0, so there is no share to compute and the check must simply
  // decline.
  DirGraph empty;
  EXPECT_FALSE(empty.check_auto_vacuum());
  // 500 trailing slots vacated: node_bound falls with them.
  DirGraph g = make_graph(1000);
  g.auto_vacuum_threshold = 0.0;
  std::vector<uint32_t> gone;
  for (uint32_t i = 500; i < 1000; ++i) gone.push_back(i);
  remove_nodes(g, gone);
  // Bound and count are both 500, so there are 0 tombstones, and even threshold 0.0 does not start
  // a run. The 1000 slots that remain confirm it.
  EXPECT_FALSE(g.check_auto_vacuum());
  EXPECT_EQ(g.graph.as_stable_digraph().node_slot_count(), 1000u);
}

TEST(AutoVacuum, RunsOnlyOnTheMemoryForm) {
  // Form and run flag are listed separately because a run also strips recording layers, while a
  // declined run leaves them in place.
  struct Case {
    const char* name;
    GraphBackend (*make)();
    bool runs;
    GraphBackend::Form form_after;
  };
  const std::vector<Case> cases = {
      {"memory", [] { return GraphBackend::memory(); }, true, GraphBackend::Form::Memory},
      {"recording over memory", [] { return GraphBackend::recording(GraphBackend::memory()); }, true,
       GraphBackend::Form::Memory},
      {"recording over recording over memory",
       [] { return GraphBackend::recording(GraphBackend::recording(GraphBackend::memory())); }, true,
       GraphBackend::Form::Memory},
      {"mapped", [] { return GraphBackend::mapped(); }, false, GraphBackend::Form::Mapped},
      {"recording over mapped", [] { return GraphBackend::recording(GraphBackend::mapped()); }, false,
       GraphBackend::Form::Recording},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g = make_graph(300, c.make());
    // 150 of 300 nodes are deleted, which is over 100 tombstones and a share of 0.5, so the rule
    // on numbers is met in each case and the storage form alone decides.
    g.auto_vacuum_threshold = 0.1;
    std::vector<uint32_t> gone;
    for (uint32_t i = 0; i < 150; ++i) gone.push_back(i);
    remove_nodes(g, gone);
    // is_memory_form looks through recording layers to the backend beneath, so recording over
    // mapped does not qualify.
    EXPECT_EQ(is_memory_form(g.graph), c.runs);
    EXPECT_EQ(g.check_auto_vacuum(), c.runs);
    EXPECT_EQ(g.graph.form(), c.form_after);
    EXPECT_EQ(g.graph.node_bound(), c.runs ? 150u : 300u);
    EXPECT_EQ(g.graph.node_count(), 150u);
  }
}

TEST(AutoVacuum, SetterAcceptsZeroToOneOrNone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> value;
    bool ok;
  };
  // Both ends of the range are allowed, and -0.0 passes because it compares equal to 0.0. NaN
  // fails every ordered comparison, so a check that merely looks for values below 0 or above 1
  // would let it in.
  const std::vector<Case> cases = {
      {0.0, true}, {1.0, true}, {0.5, true}, {std::nullopt, true}, {-0.0, true},
      {-0.001, false}, {1.001, false}, {nan, false}, {inf, false}, {-inf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::to_string(*c.value) : "none");
    DirGraph g;
    auto st = g.set_auto_vacuum(c.value);
    EXPECT_EQ(bool(st), c.ok);
    if (c.ok) {
      EXPECT_EQ(g.auto_vacuum_threshold.has_value(), c.value.has_value());
      if (c.value) {
        EXPECT_EQ(*g.auto_vacuum_threshold, *c.value);
      }
      // An accepted value raises the version by one, even for none. A rejected value must leave
      // both version and threshold as they were in a new graph.
      EXPECT_EQ(g.version, 1u);
    } else {
      EXPECT_EQ(st.error(), kAutoVacuumThresholdMessage);
      EXPECT_EQ(g.auto_vacuum_threshold, kDefaultAutoVacuumThreshold);
      EXPECT_EQ(g.version, 0u);
    }
  }
}

}  // namespace
}  // namespace ombrix
