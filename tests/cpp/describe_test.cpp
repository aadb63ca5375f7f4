// What the describe overviews read from the storage: the huge-graph
// overview works from counts, metadata and caches only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/introspection/describe.h"
#include "graph/storage/recording.h"

namespace ombrix {
namespace {

// `types` node types of one node each, the first two joined by one
// connection that the metadata declares.
DirGraph typed_graph(int types) {
  DirGraph g;
  g.graph = GraphBackend::recording(GraphBackend::memory());
  std::vector<uint32_t> nodes;
  for (int i = 0; i < types; ++i) {
    const std::string type = "T" + std::to_string(i);
    InternedKey t = g.interner.get_or_intern(type);
    uint32_t n = *g.graph.add_node(NodeData(t, Value::int64(i), Value::null(), PropertyStorage::from_map({})));
    g.type_indices.get_mut_or_insert(type).push_back(n);
    nodes.push_back(n);
  }
  InternedKey conn = g.interner.get_or_intern("LINKS");
  EXPECT_TRUE(g.graph.add_edge(nodes[0], nodes[1], EdgeData(conn, {})).has_value());
  g.update_connection_type_metadata("LINKS", "T0", "T1", {});
  return g;
}

std::vector<std::string_view> reads_of(const DirGraph& g, size_t from) {
  std::vector<std::string_view> log = g.graph.as_recording()->log();
  return {log.begin() + static_cast<long>(from), log.end()};
}

TEST(DescribeHugeOverview, ReadsOnlyTheCounts) {
  const DirGraph g = typed_graph(5001);
  const size_t before = g.graph.as_recording()->log_size();
  auto text = describe_graph(g, DescribeRequest{});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("<type_distribution>"), std::string::npos);
  for (std::string_view op : reads_of(g, before)) EXPECT_TRUE(op == "node_count" || op == "edge_count") << op;
  // The counts are not computed here, so the names form is written.
  EXPECT_NE(text->find("counts not yet cached"), std::string::npos);
  EXPECT_FALSE(g.has_edge_type_counts());
}

TEST(DescribeCompactOverview, ReadsNoConnection) {
  // 20 core types, one declared connection type with its endpoints: the
  // compact inventory answers from the metadata and the edge-type counts.
  const DirGraph g = typed_graph(20);
  (void)g.get_edge_type_counts();
  const size_t before = g.graph.as_recording()->log_size();
  auto text = describe_graph(g, DescribeRequest{});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("<types count=\"20\">"), std::string::npos);
  for (std::string_view op : reads_of(g, before))
    EXPECT_TRUE(op != "edge_references" && op != "edge_endpoint_keys" && op != "edges_directed" &&
                op != "node_weight")
        << op;
}

}  // namespace
}  // namespace ombrix
