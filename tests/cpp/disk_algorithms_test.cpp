// The whole-graph algorithms on a disk graph behind recording wrappers,
// which Python cannot build: the answers equal those of the same graph in
// memory, before and after the CSR build, and the passes reach the disk
// through the backend's own operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "graph/algorithms/centrality.h"
#include "graph/algorithms/communities.h"
#include "graph/algorithms/graph_algorithms.h"
#include "graph/storage/disk/graph.h"
#include "graph/storage/recording.h"

namespace ombrix::algo {
namespace {

// The keys are computed at compile time from the names, so edges can be built here without an
// interner.
constexpr InternedKey kA = intern_key("A");
constexpr InternedKey kB = intern_key("B");
constexpr InternedKey kW = intern_key("w");

// mkdtemp fills in the X's and creates the directory. Tests declare this before the graph, so the
// graph is destroyed first and its files are removed only afterwards.
struct TempDir {
  fs::Path path;
  TempDir() {
    char tmpl[] = "/tmp/ombrix_disk_algo_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Two dense groups joined by one connection, with parallel connections, a
// self-loop, both types, connections without a weight and two removed ones.
void fill(GraphBackend& g) {
  // Nodes 0 to 19 form one group and 20 to 39 the other.
  const size_t n = 40;
  for (size_t i = 0; i < n; ++i)
    ASSERT_TRUE(g.add_node(NodeData(intern_key("N"), Value::int64(static_cast<int64_t>(i)),
                                    Value::string("n" + std::to_string(i)), PropertyStorage::from_map({}))));
  // A fixed seed gives both backends the same graph on separate calls. The shift drops the low
  // bits, whose periods are short in a generator of this kind and would show in the small
  // remainders taken below.
  uint64_t x = 12345;
  auto next = [&] { return x = x * 6364136223846793005ULL + 1442695040888963407ULL, x >> 33; };
  for (int e = 0; e < 300; ++e) {
    const size_t half = (next() % 2) * (n / 2);
    // Separate declarators are evaluated in order, so the source is drawn before the target in
    // every run. With half at 20, both ends fall in 20 to 39.
    const auto s = static_cast<NodeIndex>(half + next() % (n / 2)), t = static_cast<NodeIndex>(half + next() % (n / 2));
    PropertyPairs props;
    // Edges 0, 7, 14 and so on carry no weight; the others get one from 0.5 to 10.4.
    if (e % 7 != 0) props.push_back({kW, Value::float64(0.5 + static_cast<double>(next() % 100) / 10.0)});
    ASSERT_TRUE(g.add_edge(s, t, EdgeData(e % 3 == 0 ? kB : kA, std::move(props))));
  }
  ASSERT_TRUE(g.add_edge(3, 3, EdgeData(kA, {})));
  // This is the only connection between the two groups, and its weight is an integer among floats.
  ASSERT_TRUE(g.add_edge(5, 30, EdgeData(kB, {{kW, Value::int64(2)}})));
  // Removing after all the additions leaves two vacated records, since no later edge can take
  // their place.
  ASSERT_TRUE(g.remove_edge(10));
  ASSERT_TRUE(g.remove_edge(11));
}

// Keying by node makes the comparison independent of the order in which an algorithm returns its
// scores.
std::map<NodeIndex, double> by_node(const Result<std::vector<NodeScore>>& r) {
  std::map<NodeIndex, double> m;
  for (const NodeScore& s : *r) m[s.node] = s.score;
  return m;
}

// The backends list edges in different orders, so floating-point sums may round differently; hence
// a tolerance and not equality.
void expect_close(const std::map<NodeIndex, double>& got, const std::map<NodeIndex, double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [n, s] : want) EXPECT_NEAR(got.at(n), s, 1e-12) << "node " << n;
}

// Sorts the members of each component, then the components by their members, so that two
// partitions compare equal whatever order they were found in.
std::vector<Component> family(std::vector<Component> c) {
  for (Component& x : c) std::sort(x.begin(), x.end());
  std::sort(c.begin(), c.end());
  return c;
}

// Runs each algorithm on both backends with the same options and compares the answers. It is
// called once before and once after compaction, so it must not change either graph.
void expect_same_answers(const GraphBackend& disk, const GraphBackend& mem) {
  const Deadline none;
  const std::optional<std::vector<std::string>> only_b = std::vector<std::string>{"B"};
  expect_close(by_node(pagerank(disk, {}, none)), by_node(pagerank(mem, {}, none)));
  expect_close(by_node(pagerank(disk, {0.85, 100, 1e-6, only_b}, none)), by_node(pagerank(mem, {0.85, 100, 1e-6, only_b}, none)));
  expect_close(by_node(degree_centrality(disk, {false, only_b}, none)), by_node(degree_centrality(mem, {false, only_b}, none)));
  expect_close(by_node(betweenness_centrality(disk, {}, none)), by_node(betweenness_centrality(mem, {}, none)));
  expect_close(by_node(closeness_centrality(disk, {true, 9, std::nullopt}, none)),
               by_node(closeness_centrality(mem, {true, 9, std::nullopt}, none)));
  EXPECT_EQ(family(*connected_components(disk, none)), family(*connected_components(mem, none)));
  EXPECT_EQ(family(strongly_connected_components(disk)), family(strongly_connected_components(mem)));
  // The first run weighs edges by w over all types; the second uses no weight property and only
  // type B.
  for (const LouvainOptions& o : {LouvainOptions{"w", 1.0, std::nullopt}, LouvainOptions{std::nullopt, 1.0, only_b}}) {
    auto got = louvain(disk, o, none), want = louvain(mem, o, none);
    // Community numbers are compared as they are, without renumbering, so both backends must also
    // label the groups alike.
    EXPECT_EQ(got->assignments, want->assignments);
    EXPECT_DOUBLE_EQ(got->modularity, want->modularity);
  }
  auto got = label_propagation(disk, {}, none), want = label_propagation(mem, {}, none);
  EXPECT_EQ(got->assignments, want->assignments);
  EXPECT_DOUBLE_EQ(got->modularity, want->modularity);
  const ConnectionTypeFilter b = connection_type_keys(only_b);
  const StringInterner interner;
  for (NodeIndex v = 0; v < 40; ++v) {
    EXPECT_EQ(filtered_neighbors(disk, v, b), filtered_neighbors(mem, v, b)) << "node " << v;
    // Storage order differs (memory lists newest first): the same multiset.
    std::vector<NodeIndex> pd = outgoing_peers(disk, v, kB), pm = outgoing_peers(mem, v, kB);
    std::sort(pd.begin(), pd.end());
    std::sort(pm.begin(), pm.end());
    EXPECT_EQ(pd, pm) << "node " << v;
    // Targets run from the start node itself to the far group, which node 0 can reach only through
    // the connection from 5 to 30.
    auto wd = shortest_path_weighted(disk, interner, 0, v, "w", PathFilters{}, none);
    auto wm = shortest_path_weighted(mem, interner, 0, v, "w", PathFilters{}, none);
    ASSERT_TRUE(wd && wm);
    // The node lists must be identical, so paths of equal cost have to be settled the same way on
    // both backends.
    EXPECT_EQ(wd->value.nodes, wm->value.nodes) << "node " << v;
    EXPECT_DOUBLE_EQ(wd->value.weight, wm->value.weight);
  }
}

TEST(DiskAlgorithms, BehindRecordingWrappersAnswerLikeMemoryBeforeAndAfterTheCsrBuild) {
  TempDir dir;
  auto made = DiskGraph::new_at_path(dir.path / "g");
  ASSERT_TRUE(made);
  // Two nested recorders check that disk access passes through more than one wrapper; is_disk and
  // as_disk_mut below must still find the disk graph inside.
  GraphBackend disk = GraphBackend::recording(GraphBackend::recording(GraphBackend::disk(std::move(*made))));
  GraphBackend mem;
  fill(disk);
  fill(mem);
  ASSERT_TRUE(disk.is_disk());
  expect_same_answers(disk, mem);  // every edge in the overflow lists
  // The whole-graph passes read the edge records through edge_endpoint_keys,
  // never by materialising edges one by one.
  const std::vector<std::string_view> log = disk.as_recording()->log();
  EXPECT_NE(std::find(log.begin(), log.end(), "edge_endpoint_keys"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "edge_references"), log.end());

  // CSR runs sorted by type, removed records dropped: the edges keep their
  // relative order, so the answers stay those of memory.
  ASSERT_TRUE(disk.as_disk_mut()->compact());
  expect_same_answers(disk, mem);
}

// The same invalid weight must fail on both backends with the same message, which quotes the
// weight.
TEST(DiskAlgorithms, NegativeWeightFailsWithTheMemoryText) {
  TempDir dir;
  auto made = DiskGraph::new_at_path(dir.path / "g");
  ASSERT_TRUE(made);
  GraphBackend disk = GraphBackend::recording(GraphBackend::disk(std::move(*made)));
  GraphBackend mem;
  StringInterner interner;
  interner.get_or_intern("A");
  for (GraphBackend* g : {&disk, &mem}) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(g->add_node(NodeData(intern_key("N"), Value::int64(i), Value(), {})));
    ASSERT_TRUE(g->add_edge(0, 1, EdgeData(kA, {{kW, Value::float64(1.0)}})));
    // Node 2 has no incoming connection, so only a path against this direction could link 0 to it.
    // The call must fail on the weight all the same, and the integer is printed as -3 with no
    // decimals.
    ASSERT_TRUE(g->add_edge(2, 1, EdgeData(kA, {{kW, Value::int64(-3)}})));
  }
  auto d = shortest_path_weighted(disk, interner, 0, 2, "w", PathFilters{}, std::nullopt);
  auto m = shortest_path_weighted(mem, interner, 0, 2, "w", PathFilters{}, std::nullopt);
  ASSERT_FALSE(d);
  ASSERT_FALSE(m);
  EXPECT_EQ(d.error().message(), m.error().message());
  EXPECT_NE(m.error().message().find("negative weight -3"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::algo
