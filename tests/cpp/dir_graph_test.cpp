/*
 * Checks the bookkeeping that DirGraph keeps around its storage backend: defaults, cloning, type
 * metadata, field aliases and slot lookup. Each test builds its own small graph, interns type
 * names first because nodes carry keys rather than text, and then reads the answers back through
 * DirGraph. The clone test follows one columnar node whose property lives in a store cell that the
 * node and the graph's column-store map both hold, so a write has to show through both.
 */
#include <gtest/gtest.h>

#include "graph/dir_graph.h"

namespace ombrix {
namespace {

// The two ways to get a graph differ: a default one is stamped with the current format and
// library, while one wrapped around an existing backend reads 0 and an empty text, with the same
// vacuum threshold.
TEST(DirGraph, NewAndFromGraphDefaults) {
  DirGraph g;
  EXPECT_EQ(g.format_version, 2u);
  EXPECT_EQ(g.library_version, "0.10.0");
  EXPECT_EQ(g.auto_vacuum_threshold, 0.3);
  EXPECT_EQ(g.version, 0u);
  EXPECT_FALSE(g.read_only);
  EXPECT_FALSE(g.schema_locked);
  EXPECT_EQ(g.graph.node_count(), 0u);
  DirGraph f = DirGraph::from_graph(GraphBackend::memory());
  EXPECT_EQ(f.format_version, 0u);
  EXPECT_EQ(f.library_version, "");
  EXPECT_EQ(f.auto_vacuum_threshold, 0.3);
}

TEST(DirGraph, CloneSharesOnlyWhatItShould) {
  DirGraph g;
  InternedKey t = g.interner.get_or_intern("T");
  SharedSlots slots(*PropertySlots::from_keys({intern_key("p")}));
  auto cell = SharedStoreCell::make();
  cell->store = Cow<ColumnStore>(ColumnStore::create(slots, {{"p", "int64"}}, g.interner));
  uint32_t row = cell->store.make_mut().push_row({{intern_key("p"), Value::int64(1)}});
  auto n = g.graph.add_node(NodeData(t, Value::int64(1), Value(), PropertyStorage::columnar(cell, row)));
  ASSERT_TRUE(n);
  g.type_indices.get_mut_or_insert("T").push_back(*n);
  g.column_stores.emplace("T", cell);
  g.type_schemas.emplace("T", slots);
  g.edge_type_counts.set(EdgeTypeCounts{{"KNOWS", 3}});
  g.version = 5;

  // Everything above is set before this point, so each later check tells copied state from shared
  // state.
  DirGraph c = g.clone();
  EXPECT_EQ(c.version, 5u);
  EXPECT_EQ(c.wkt_cache, g.wkt_cache);
  EXPECT_EQ(c.temp_dirs, g.temp_dirs);
  EXPECT_TRUE(c.type_schemas.at("T").same_as(slots));
  // Cache cells are copied by content, then independent.
  ASSERT_TRUE(c.edge_type_counts.is_filled());
  c.edge_type_counts.clear();
  EXPECT_TRUE(g.edge_type_counts.is_filled());
  // The store is shared until the first write, and the clone's nodes and its
  // column-store entry keep sharing one cell.
  const auto& ccell = c.column_stores.at("T");
  // The cells differ but the stores inside them are still the same object, so cloning has not yet
  // copied any column data.
  EXPECT_NE(ccell.get(), cell.get());
  EXPECT_TRUE(ccell->store.same_as(cell->store));
  NodeData* cn = c.graph.node_weight_mut(*n);
  // This write has to detach the clone's store: the clone then reads 2 while the original node
  // below still reads 1.
  ASSERT_TRUE(cn->properties.insert(intern_key("p"), Value::int64(2)));
  EXPECT_EQ(cn->properties.as_columnar()->cell.get(), ccell.get());
  EXPECT_EQ(c.column_stores.at("T")->store->get(row, intern_key("p")), Value::int64(2));
  EXPECT_EQ(g.node_weight(*n)->properties.get(intern_key("p"))->get(), Value::int64(1));
}

TEST(DirGraph, MetadataAliasesAndTypes) {
  DirGraph g;
  EXPECT_FALSE(g.has_node_type("A"));
  g.update_node_type_metadata("A", {{"x", "int64"}});
  // A second update merges into the first: x changes from int64 to string and y is added, which
  // leaves two properties.
  g.update_node_type_metadata("A", {{"x", "string"}, {"y", "bool"}});
  EXPECT_TRUE(g.has_node_type("A"));
  EXPECT_EQ(g.get_node_type_metadata("A")->at("x"), "string");
  EXPECT_EQ(g.get_node_type_metadata("A")->size(), 2u);
  EXPECT_EQ(g.node_type_names_set(), std::vector<std::string>{"A"});

  g.update_connection_type_metadata("R", "A", "B", {});
  // Repeating the endpoints must not list A or B twice; only the property is new.
  g.update_connection_type_metadata("R", "A", "B", {{"w", "float64"}});
  const auto& info = g.connection_type_metadata.at("R");
  EXPECT_EQ(info.source_types.size(), 1u);
  EXPECT_EQ(info.target_types.size(), 1u);

  g.id_field_aliases["A"] = "code";
  // For A the same name is an alias of both fields, and the id wins over the title.
  g.title_field_aliases["A"] = "code";
  g.title_field_aliases["B"] = "label";
  EXPECT_EQ(g.resolve_field_alias("A", "code"), "id");
  EXPECT_EQ(g.resolve_field_alias("B", "label"), "title");
  EXPECT_EQ(g.resolve_field_alias("B", "other"), "other");

  // Group order and duplicates survive: node 2 is in two groups and comes out twice, and the empty
  // group adds nothing.
  std::vector<std::pair<int, std::vector<uint32_t>>> groups = {{0, {1, 2}}, {1, {2, 3}}, {2, {}}};
  EXPECT_EQ(flatten_group_nodes(groups), (std::vector<uint32_t>{1, 2, 2, 3}));
}

TEST(DirGraph, ConnectionTypesComeFromTheGraphNotTheInterner) {
  DirGraph g;
  InternedKey a = g.interner.get_or_intern("A");
  g.interner.get_or_intern("age");  // a property name
  auto n1 = g.graph.add_node(NodeData(a, Value::int64(1), Value(), PropertyStorage()));
  auto n2 = g.graph.add_node(NodeData(a, Value::int64(2), Value(), PropertyStorage()));
  ASSERT_TRUE(g.graph.add_edge(*n1, *n2, EdgeData::make("KNOWS", {}, g.interner)));
  EXPECT_TRUE(g.has_connection_type("KNOWS"));
  EXPECT_FALSE(g.has_connection_type("age"));
  EXPECT_FALSE(g.has_connection_type("A"));
  g.ensure_connection_types();
  EXPECT_EQ(g.connection_types.size(), 1u);
  EXPECT_TRUE(g.has_connection_type("KNOWS"));

  // With no edges at all, declared metadata is enough to make a connection type known.
  DirGraph m;
  m.update_connection_type_metadata("LIKES", "A", "A", {});
  EXPECT_TRUE(m.has_connection_type("LIKES"));
  EXPECT_FALSE(m.has_connection_type("KNOWS"));
  EXPECT_FALSE(DirGraph().has_connection_type("KNOWS"));
}

TEST(DirGraph, NodeWeightOfVacantOrMissingSlots) {
  DirGraph g;
  InternedKey a = g.interner.get_or_intern("A");
  auto n = g.graph.add_node(NodeData(a, Value::int64(1), Value(), PropertyStorage()));
  ASSERT_TRUE(n);
  EXPECT_NE(g.node_weight(*n), nullptr);
  // An index past the slots and, below, the slot of a removed node both give null instead of
  // failing.
  EXPECT_EQ(g.node_weight(*n + 100), nullptr);
  g.graph.remove_node(*n);
  EXPECT_EQ(g.node_weight(*n), nullptr);
}

}  // namespace
}  // namespace ombrix
