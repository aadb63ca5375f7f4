// append_edges and append_nodes against the same edges or nodes added one
// by one: equal slots, lists, free lists and counts, whatever order the
// chunks run in; and a refused call that changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/storage/stable_graph.h"
#include "keyed_record.h"

namespace ombrix {
namespace {

using G = StableDiGraph<std::string, int>;
using KeyedG = StableDiGraph<std::string, testing_records::Keyed>;

template <class Graph>
void expect_same(const Graph& a, const Graph& b) {
  const typename Graph::Parts pa = a.to_parts(), pb = b.to_parts();
  EXPECT_EQ(pa.node_weights, pb.node_weights);
  EXPECT_EQ(pa.edge_weights, pb.edge_weights);
  EXPECT_EQ(pa.edge_ends, pb.edge_ends);
  EXPECT_EQ(pa.out_lists, pb.out_lists);
  EXPECT_EQ(pa.in_lists, pb.in_lists);
  EXPECT_EQ(pa.free_edges, pb.free_edges);
  EXPECT_EQ(a.edge_count(), b.edge_count());
}

// Nodes 0..nodes-1 and `old` random edges, every third of them removed
// (so later additions reuse their slots).
template <class Graph = G>
Graph starting_graph(uint32_t nodes, size_t old, std::mt19937& rng) {
  Graph g;
  for (uint32_t i = 0; i < nodes; ++i) (void)g.add_node("n" + std::to_string(i));
  std::uniform_int_distribution<uint32_t> pick(0, nodes - 1);
  std::vector<uint32_t> made;
  for (size_t i = 0; i < old; ++i) made.push_back(*g.add_edge(pick(rng), pick(rng), -1));
  for (size_t i = 0; i < made.size(); i += 3) (void)g.remove_edge(made[i]);
  return g;
}

struct Case {
  const char* name;
  uint32_t nodes;
  size_t old_edges, new_edges, chunks;
};

// Records with a slot key are coded after the chunks made them: the same
// cases, the codes widening past a byte where a batch brings 40,000 records.
template <class Graph>
void append_matches_add_in_order() {
  const Case cases[] = {
      {"empty batch", 10, 5, 0, 4},
      {"one chunk, reused slots", 50, 40, 200, 1},
      {"many chunks, fewer vacated slots than edges", 1000, 300, 40000, 8},
      {"many chunks, more vacated slots than edges", 300, 30000, 9000, 3},
      {"more chunks than nodes", 3, 0, 20000, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(42);
    Graph one_by_one = starting_graph<Graph>(c.nodes, c.old_edges, rng);
    Graph at_once = one_by_one;
    std::uniform_int_distribution<uint32_t> pick(0, c.nodes - 1);
    std::vector<uint32_t> sources(c.new_edges), targets(c.new_edges);
    for (size_t i = 0; i < c.new_edges; ++i) {
      sources[i] = pick(rng);
      targets[i] = i % 5 == 0 ? sources[i] : pick(rng);  // self loops too
    }
    for (size_t i = 0; i < c.new_edges; ++i)
      ASSERT_TRUE(one_by_one.add_edge(sources[i], targets[i], static_cast<int>(i)));
    // Chunks run backwards, two at a time on threads: nothing may depend on their order.
    auto run = [](size_t chunks, const auto& f) {
      for (size_t k = chunks; k > 0; k -= std::min<size_t>(k, 2)) {
        std::thread t([&] { f(k - 1); });
        if (k >= 2) f(k - 2);
        t.join();
      }
    };
    ASSERT_TRUE(at_once.append_edges(sources, targets, [](size_t i) { return static_cast<int>(i); }, run,
                                     c.chunks));
    expect_same(one_by_one, at_once);
  }
}

TEST(StableGraphAppendEdges, MatchesAddEdgeInOrder) {
  append_matches_add_in_order<G>();
  append_matches_add_in_order<KeyedG>();
}

// Batches of one or two edges at the same nodes, each reserved first as a
// loader does: the lists match add_edge's and their blocks stay within a
// small factor of the entries they hold.
TEST(StableGraphAppendEdges, SmallReservedBatchesAtOneNode) {
  G one_by_one, in_batches;
  for (G* g : {&one_by_one, &in_batches})
    for (int i = 0; i < 3; ++i) (void)g->add_node("n" + std::to_string(i));
  auto serial = [](size_t k, const auto& f) {
    for (size_t c = 0; c < k; ++c) f(c);
  };
  size_t edges = 0;
  for (int batch = 0; batch < 600; ++batch) {
    const std::vector<uint32_t> src = batch % 7 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, 1};
    const std::vector<uint32_t> dst = batch % 7 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{1, 2};
    for (size_t i = 0; i < src.size(); ++i) (void)one_by_one.add_edge(src[i], dst[i], batch);
    in_batches.reserve_lists(src, dst);
    ASSERT_TRUE(in_batches.append_edges(src, dst, [&](size_t) { return batch; }, serial, 1));
    edges += src.size();
    ASSERT_LE(in_batches.adjacency_block_bytes(), 3 * 16 * edges + 3 * 64) << "batch " << batch;
  }
  expect_same(one_by_one, in_batches);
}

TEST(StableGraphAppendEdges, RefusesDeadEndpointsOrUnequalListsChangingNothing) {
  std::mt19937 rng(7);
  G g = starting_graph(20, 30, rng);
  g.remove_node(4);
  const G before = g;
  auto serial = [](size_t chunks, const auto& f) {
    for (size_t k = 0; k < chunks; ++k) f(k);
  };
  auto weight = [](size_t) { return 1; };
  const struct {
    const char* name;
    std::vector<uint32_t> sources, targets;
  } cases[] = {
      {"vacated source", std::vector<uint32_t>(9000, 1), std::vector<uint32_t>(9000, 2)},
      {"vacated target", std::vector<uint32_t>(5, 3), {3, 3, 3, 3, 4}},
      {"out of range", {1, 2}, {2, 99}},
      {"unequal lengths", {1, 2}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> sources = c.sources;
    if (std::string(c.name) == "vacated source") sources[8500] = 4;
    EXPECT_FALSE(g.append_edges(sources, c.targets, weight, serial, 4));
    expect_same(before, g);
    EXPECT_EQ(before.free_edges(), g.free_edges());
  }
}

TEST(StableGraphAppendNodes, MatchesAddNodeInOrder) {
  const struct {
    const char* name;
    uint32_t nodes;
    size_t removed, added, chunks;
  } cases[] = {
      {"empty batch", 10, 3, 0, 4},
      {"fewer vacated slots than nodes", 30000, 500, 20000, 8},
      {"more vacated slots than nodes", 30000, 25000, 9000, 3},
      {"the highest slot vacated, then refilled", 9000, 1, 9000, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    G one_by_one = starting_graph(c.nodes, c.nodes, rng);
    // Vacates the last node, then nodes spread over the rest, in that order.
    for (size_t i = 0; i < c.removed; ++i)
      (void)one_by_one.remove_node(static_cast<uint32_t>(c.nodes - 1 - (i * 7919) % c.nodes));
    G at_once = one_by_one;
    std::vector<uint32_t> expected;
    for (size_t i = 0; i < c.added; ++i) expected.push_back(*one_by_one.add_node("new" + std::to_string(i)));
    auto run = [](size_t chunks, const auto& f) {
      for (size_t k = chunks; k > 0; --k) {
        std::thread t([&] { f(k - 1); });
        t.join();
      }
    };
    auto got = at_once.append_nodes(c.added, [](size_t i) { return "new" + std::to_string(i); }, run, c.chunks);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
    expect_same(one_by_one, at_once);
    EXPECT_EQ(one_by_one.free_nodes(), at_once.free_nodes());
    EXPECT_EQ(one_by_one.node_count(), at_once.node_count());
    EXPECT_EQ(one_by_one.node_bound(), at_once.node_bound());
  }
}

}  // namespace
}  // namespace ombrix
