// Node batches and add_nodes_from_rows: execution rhythm, id coercion and
// the placeholder flag, which the Python method cannot observe directly.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/mutation/batch.h"
#include "graph/mutation/maintain.h"

namespace ombrix {
namespace {

DataFrame frame(std::vector<std::string> names, std::vector<std::vector<Value>> rows) {
  auto df = DataFrame::from_rows(std::move(names), std::move(rows));
  EXPECT_TRUE(df.has_value());
  return std::move(*df);
}

// Loads into type P with ids from column "id" and no title column. A failed load is recorded and
// yields an empty report, so the caller's count checks still run.
NodeOperationReport load(DirGraph& g, const DataFrame& df, std::optional<std::string_view> mode = std::nullopt) {
  auto r = add_nodes_from_rows(g, df, "P", "id", std::nullopt, mode);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : NodeOperationReport{};
}

// A missing node, a missing field and a null value all become nullopt, so callers cannot tell a
// removed property from one set to null. The value is returned as an owned copy.
std::optional<Value> prop(const DirGraph& g, uint32_t node, std::string_view name) {
  const NodeData* n = g.node_weight(node);
  if (!n) return std::nullopt;
  auto v = n->get_field(name);
  if (!v || v->get().is_null()) return std::nullopt;
  return v->to_owned();
}

struct RhythmCase {
  size_t rows;
  bool updates;  // existing-node items instead of new ones
  // The two counts separate executions triggered by add from the one finish may still have to do.
  uint64_t executions_before_finish;
  uint64_t executions_after_finish;
};

// 2500 new nodes execute at 1000 and 2000 while adding, and finish handles the last 500, making 3.
// 2500 updates wait for finish, and so do 999 new nodes. With exactly 1000, finish has nothing
// left to run, yet a batch of zero rows still executes once.
TEST(NodeBatch, ExecutesEveryThousandNewNodesInLargeLoadsOnly) {
  const RhythmCase cases[] = {
      {99, false, 0, 1},     {999, false, 0, 1}, {1000, false, 1, 1},
      {2500, false, 2, 3},   {2500, true, 0, 1}, {0, false, 0, 1},
  };
  for (const RhythmCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << (c.updates ? " updates" : " new"));
    DirGraph g;
    // Gives the graph one node, in slot 0, as the target of the update items. Its id is 0, so the
    // new items below count their ids from 1.
    auto seed = add_nodes_from_rows(g, frame({"id"}, {{Value::int64(0)}}), "P", "id", std::nullopt, std::nullopt);
    ASSERT_TRUE(seed.has_value());
    NodeBatch batch(c.rows);
    for (size_t i = 0; i < c.rows; ++i) {
      if (c.updates)
        batch.add(ExistingNodeItem{0, std::nullopt, {}, ConflictHandling::Update}, g);
      else
        batch.add(NewNodeItem{"P", Value::int64(int64_t(i) + 1), Value::null(), {}}, g);
    }
    EXPECT_EQ(batch.executions(), c.executions_before_finish);
    NodeBatch::Totals totals = batch.finish(g);
    EXPECT_EQ(batch.executions(), c.executions_after_finish);
    EXPECT_EQ(totals.created, c.updates ? 0 : c.rows);
    EXPECT_EQ(totals.updated, c.updates ? c.rows : 0);
  }
}

// The total must include the nodes created by the execution inside add, since finish itself has
// nothing left to create.
TEST(NodeBatch, LargeClassWithNothingPendingDoesNotExecuteAgain) {
  DirGraph g;
  NodeBatch batch(1000);
  for (int i = 0; i < 1000; ++i) batch.add(NewNodeItem{"P", Value::int64(i), Value::null(), {}}, g);
  ASSERT_EQ(batch.executions(), 1u);
  EXPECT_EQ(batch.finish(g).created, 1000u);
  EXPECT_EQ(batch.executions(), 1u);
}

struct CoercionCase {
  Value stored;
  Value incoming;
  bool matches;
};

// Two loads into a fresh graph: a match shows up as one update and no creation, a mismatch as the
// reverse. Integer 7 and float 7.0 match in both directions, 7.5 is not truncated to 7, and the
// text "7" stays a different id.
TEST(AddNodesFromRows, IdsMatchAcrossNumericFormsOnly) {
  const CoercionCase cases[] = {
      {Value::int64(7), Value::float64(7.0), true},
      {Value::int64(7), Value::string("7"), false},
      {Value::float64(7.0), Value::int64(7), true},
      {Value::int64(7), Value::float64(7.5), false},
      {Value::string("a"), Value::string("a"), true},
  };
  for (const CoercionCase& c : cases) {
    SCOPED_TRACE(c.stored.debug_text() + " vs " + c.incoming.debug_text());
    DirGraph g;
    load(g, frame({"id", "v"}, {{c.stored, Value::int64(1)}}));
    NodeOperationReport r = load(g, frame({"id", "v"}, {{c.incoming, Value::int64(2)}}));
    EXPECT_EQ(r.nodes_updated, c.matches ? 1u : 0u);
    EXPECT_EQ(r.nodes_created, c.matches ? 0u : 1u);
  }
}

struct FlagCase {
  const char* mode;
  bool flag_kept;
};

TEST(AddNodesFromRows, UpdatingAPlaceholderClearsItsFlagExceptUnderPreserve) {
  const FlagCase cases[] = {{"update", false}, {"sum", false}, {"preserve", true}, {"replace", false}};
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.mode);
    DirGraph g;
    load(g, frame({"id", "_provisional"}, {{Value::int64(1), Value::boolean(true)}}));
    // This frame has no _provisional column, so a cleared flag can only come from the update logic
    // and not from the incoming row.
    load(g, frame({"id", "name"}, {{Value::int64(1), Value::string("n")}}), c.mode);
    ASSERT_EQ(g.type_indices.get("P")->size(), 1u);
    uint32_t node = (*g.type_indices.get("P"))[0];
    EXPECT_EQ(prop(g, node, "_provisional").has_value(), c.flag_kept);
    // The node had no name before, so even preserve, which keeps existing values, writes it.
    EXPECT_EQ(prop(g, node, "name"), std::optional<Value>(Value::string("n")));
  }
}

// Mode names are case-sensitive: "Skip" is refused although 'skip' is valid. The node count of 0
// shows that a bad mode, type or title column is refused before any row is stored.
TEST(AddNodesFromRows, FailuresLeaveNodesAlone) {
  struct Case {
    std::string_view type;
    std::optional<std::string_view> title;
    std::optional<std::string_view> mode;
    std::string message;
  };
  const Case cases[] = {
      {"P", std::nullopt, "Skip",
       "Unknown conflict handling mode: 'Skip'. Valid options: 'update' (default), 'replace', 'skip', "
       "'preserve', 'sum'"},
      {"", std::nullopt, std::nullopt, "Node type cannot be empty"},
      {"P", "label", std::nullopt, "Column 'label' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    DirGraph g;
    auto r = add_nodes_from_rows(g, frame({"id"}, {{Value::int64(1)}}), c.type, "id", c.title, c.mode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(g.graph.node_count(), 0u);
  }
}

TEST(AddNodesFromRows, RepeatedIdsCreateOneNodeInTheIdIndexToo) {
  DirGraph g;
  load(g, frame({"id"}, {{Value::int64(1)}}));
  // Builds the index before the second load, so that load has to keep it up to date.
  g.build_id_index_for_type("P");
  NodeOperationReport r =
      load(g, frame({"id", "v"}, {{Value::int64(2), Value::int64(1)}, {Value::int64(2), Value::int64(2)}}));
  // The first row with id 2 creates the node and the second must find it within the same load. The
  // later value of v wins, and the index ends with two entries, for ids 1 and 2.
  EXPECT_EQ(r.nodes_created, 1u);
  EXPECT_EQ(r.nodes_updated, 1u);
  auto node = g.lookup_by_id("P", Value::int64(2));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(prop(g, *node, "v"), std::optional<Value>(Value::int64(2)));
  EXPECT_EQ(g.id_indices.get("P")->size(), 2u);
}

}  // namespace
}  // namespace ombrix
