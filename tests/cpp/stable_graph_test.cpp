// The stable-index multigraph: random operation sequences against a plain
// reference model, slot reuse order, list order, checked preconditions and
// the consistency checks of from_parts.
#include "graph/storage/stable_graph.h"

#include "keyed_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <thread>
#include <vector>

namespace ombrix {
namespace {

using G = StableDiGraph<std::string, int>;

using testing_records::Keyed;
using KeyedG = StableDiGraph<std::string, Keyed>;
// The random mixes on KeyedG would pass over plain storage as well, so the choice of the coded
// store for keyed records is pinned here at compile time.
static_assert(std::is_same_v<KeyedG::EdgeSlots, CodedSlots<Keyed>>);

// The reference: maps of live nodes and edges, each edge stamped with the
// time it was added; a node's lists are its edges ordered by the stamp.
struct Model {
  // The stamp is needed because an index says nothing about age: after edge 0 is removed, the next
  // edge added takes index 0 again yet must stand as the newest in its lists.
  struct Edge {
    uint32_t s, t;
    int w;
    uint64_t stamp;
  };
  std::map<uint32_t, std::string> nodes;
  std::map<uint32_t, Edge> edges;
  std::vector<uint32_t> free_nodes, free_edges;  // last = reused first
  // Stamps are unique, so the set runs oldest to newest and the edge number never decides the
  // order. A self-loop has an entry under its node in both maps.
  std::map<uint32_t, std::set<std::pair<uint64_t, uint32_t>>> at[2];  // (stamp, edge) by source, target
  // These count the slots ever made and do not shrink on removal, so each one is also the next
  // fresh index once the matching free list is empty.
  uint32_t node_slots = 0, edge_slots = 0;
  uint64_t clock = 0;

  // Takes the slot vacated last, as the graph is expected to, and opens a new one only when none
  // is vacant. The returned index is what the tests compare with the graph's own answer.
  uint32_t add_node(std::string w) {
    uint32_t n;
    if (!free_nodes.empty()) { n = free_nodes.back(); free_nodes.pop_back(); }
    else n = node_slots++;
    nodes[n] = std::move(w);
    return n;
  }
  // Does not check that the ends are live; callers draw them from the live nodes. Both lists get
  // the same stamp, so the edge has the same age seen from either end.
  uint32_t add_edge(uint32_t s, uint32_t t, int w) {
    uint32_t e;
    if (!free_edges.empty()) { e = free_edges.back(); free_edges.pop_back(); }
    else e = edge_slots++;
    edges[e] = {s, t, w, clock};
    at[0][s].insert({clock, e});
    at[1][t].insert({clock, e});
    ++clock;
    return e;
  }
  // Reads the stamp-ordered set backwards to give the newest edge first, and gives an empty list
  // for a node without entries. The result is a separate vector, which lets remove_node erase
  // edges while it loops over it.
  std::vector<uint32_t> list(uint32_t n, Direction d) const {
    std::vector<uint32_t> out;
    const auto& by_node = at[d == Direction::Outgoing ? 0 : 1];
    if (auto it = by_node.find(n); it != by_node.end())
      for (auto p = it->second.rbegin(); p != it->second.rend(); ++p) out.push_back(p->second);
    return out;
  }
  void remove_edge(uint32_t e) {
    const Edge& ed = edges.at(e);
    // ed refers into the edges map, so both list entries have to go before the edge itself is
    // erased; afterwards its stamp and ends could no longer be read.
    at[0][ed.s].erase({ed.stamp, e});
    at[1][ed.t].erase({ed.stamp, e});
    edges.erase(e);
    free_edges.push_back(e);
  }
  void remove_node(uint32_t n) {
    // The incoming list is read only after the outgoing edges are gone, so a self-loop is removed
    // once; a second remove_edge would throw from edges.at. This order also fixes which edge slots
    // are reused first.
    for (uint32_t e : list(n, Direction::Outgoing)) remove_edge(e);
    for (uint32_t e : list(n, Direction::Incoming)) remove_edge(e);
    nodes.erase(n);
    free_nodes.push_back(n);
  }
  // One past the highest live index, which the ordered map keeps last: live nodes 0 and 2 give 3,
  // whatever vacant slots lie beyond.
  size_t bound() const { return nodes.empty() ? 0 : nodes.rbegin()->first + 1; }
};

// The node's list newest first, checking that each entry names the far end.
template <class Graph>
std::vector<uint32_t> walk(const Graph& g, uint32_t n, Direction d) {
  std::vector<uint32_t> out;
  auto list = g.adjacency(n, d);
  // The graph stores a list oldest first, so the walk starts at its end. Testing i before lowering
  // it keeps the unsigned counter from wrapping and skips the loop for an empty list.
  for (size_t i = list.size(); i-- > 0;) {
    auto ends = g.edge_endpoints(list[i].edge);
    EXPECT_TRUE(ends.has_value());
    if (ends) {
      EXPECT_EQ(d == Direction::Outgoing ? ends->first : ends->second, n);
      EXPECT_EQ(d == Direction::Outgoing ? ends->second : ends->first, list[i].peer);
    }
    out.push_back(list[i].edge);
  }
  return out;
}

// Compares counts, bound, live indices, weights, ends and both lists of every node. The fatal
// assertions leave only this helper, so a caller that cannot go on with a broken graph has to ask
// HasFailure itself.
template <class Graph>
void expect_equal(const Graph& g, const Model& m) {
  ASSERT_EQ(g.node_count(), m.nodes.size());
  ASSERT_EQ(g.edge_count(), m.edges.size());
  ASSERT_EQ(g.node_bound(), m.bound());
  std::vector<uint32_t> nodes, edges, want_nodes, want_edges;
  for (uint32_t n : g.node_indices()) nodes.push_back(n);
  for (uint32_t e : g.edge_indices()) edges.push_back(e);
  for (auto& [n, w] : m.nodes) want_nodes.push_back(n);
  for (auto& [e, ed] : m.edges) want_edges.push_back(e);
  // The wanted indices come from ordered maps, so this also requires the graph's iterators to run
  // in ascending order and to pass over vacant slots.
  ASSERT_EQ(nodes, want_nodes);
  ASSERT_EQ(edges, want_edges);
  for (auto& [n, w] : m.nodes) {
    ASSERT_NE(g.node_weight(n), nullptr);
    EXPECT_EQ(*g.node_weight(n), w);
    EXPECT_EQ(walk(g, n, Direction::Outgoing), m.list(n, Direction::Outgoing)) << "node " << n;
    EXPECT_EQ(walk(g, n, Direction::Incoming), m.list(n, Direction::Incoming)) << "node " << n;
  }
  for (auto& [e, ed] : m.edges) {
    ASSERT_NE(g.edge_weight(e), nullptr);
    EXPECT_EQ(*g.edge_weight(e), ed.w);
    EXPECT_EQ(g.edge_endpoints(e), (std::pair{ed.s, ed.t}));
  }
}

// A weight of 0 switches an operation off, as remove_node in ChurnEdges. With weights 3, 6, 1 and
// 1, a step adds an edge 6 times in 11.
struct MixCase {
  const char* name;
  uint32_t seed;
  int steps;
  int add_node, add_edge, remove_edge, remove_node;  // relative weights
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages;
// without it the parameter would appear as raw bytes.
void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

class StableGraphRandom : public ::testing::TestWithParam<MixCase> {};

// Applies each random operation to the graph and to the model and requires the same index or
// weight from both. The seed comes from the case, so a failing mix can be run again with the same
// draws.
template <class Graph>
void run_against_model(const MixCase& c) {
  std::mt19937 rng(c.seed);
  // The position of a weight is the number pick returns, so this order has to match the case
  // labels of the switch below.
  std::discrete_distribution<int> pick({double(c.add_node), double(c.add_edge),
                                        double(c.remove_edge), double(c.remove_node)});
  Graph g;
  Model m;
  // Needs a map with at least one entry, since size() - 1 would wrap on an empty one. That is why
  // the operations below skip their step when nothing is live.
  auto any_of = [&](auto& map) {
    auto it = map.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, map.size() - 1)(rng));
    return it->first;
  };
  for (int step = 0; step < c.steps; ++step) {
    switch (pick(rng)) {
      case 0: {
        // Naming the node after the step makes every weight distinct, so a weight that ends up in
        // the wrong slot is noticed.
        std::string w = "n" + std::to_string(step);
        auto got = g.add_node(w);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, m.add_node(w));
        break;
      }
      case 1: {
        if (m.nodes.empty()) break;
        uint32_t s = any_of(m.nodes);
        // One edge in eight is a self-loop, the rest pick any live target.
        uint32_t t = rng() % 8 == 0 ? s : any_of(m.nodes);
        auto got = g.add_edge(s, t, step);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, m.add_edge(s, t, step));
        break;
      }
      case 2: {
        if (m.edges.empty()) break;
        uint32_t e = any_of(m.edges);
        // The weight is read before the model drops the edge; afterwards operator[] would insert a
        // blank one.
        int w = m.edges[e].w;
        auto got = g.remove_edge(e);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, w);
        m.remove_edge(e);
        // A second removal has to answer none. Were the slot freed twice, two later edges would be
        // given the same index.
        EXPECT_FALSE(g.remove_edge(e).has_value());
        break;
      }
      case 3: {
        if (m.nodes.empty()) break;
        uint32_t n = any_of(m.nodes);
        auto got = g.remove_node(n);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, m.nodes[n]);
        m.remove_node(n);
        break;
      }
    }
    // A full comparison walks every list, so it runs on every sixteenth step; the indices and
    // weights returned are checked on each one.
    if (step % 16 == 0) expect_equal(g, m);
  }
  expect_equal(g, m);
  // The copy keeps indices and the reuse order.
  Graph copy = g;
  // The original and its copy each add one node and must choose the same slot, which holds only if
  // the free list was copied too. One add_node on the model then stands for both graphs.
  auto a = copy.add_node("x"), b = g.add_node("x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  m.add_node("x");
  expect_equal(g, m);
  expect_equal(copy, m);
}

TEST_P(StableGraphRandom, MatchesReferenceModel) { run_against_model<G>(GetParam()); }
// Every edge has its own record (its step), so the codes widen past one
// byte on the longer mixes.
TEST_P(StableGraphRandom, CodedRecordsMatchReferenceModel) { run_against_model<KeyedG>(GetParam()); }

// Codes take no byte while one record is all there is, then widen to one
// byte, two and four as the distinct records pass 1, 256 and 65,536; every
// slot keeps its record through each widening, through removal and reuse,
// and through a rebuild from slots.
TEST(StableGraph, CodedRecordsKeepEveryValueAcrossWidenings) {
  KeyedG g;
  const uint32_t a = *g.add_node("a"), b = *g.add_node("b");
  // Enough distinct records to pass 65,536, so the four-byte codes are reached as well.
  const int kEdges = 70000;
  std::vector<uint32_t> ids;
  // One record on many slots, some vacated and reused: no byte a slot.
  for (int i = 0; i < 50; ++i) ids.push_back(*g.add_edge(a, b, Keyed(1)));
  // Positions 0, 5, up to 45 are vacated in that order and come back from the last: the first new
  // edge takes the slot of ids[45], the next that of ids[40].
  for (int i = 0; i < 50; i += 5) ASSERT_EQ(g.remove_edge(ids[i])->v, 1);
  for (int i = 0; i < 50; i += 5) ASSERT_EQ(*g.add_edge(b, a, Keyed(1)), ids[45 - i]);
  EXPECT_EQ(g.edge_slots().width(), 0u);
  for (uint32_t e : ids) ASSERT_EQ(g.edge_weight(e)->v, 1);
  ASSERT_EQ(g.remove_edge(ids[7])->v, 1);
  // Leaves 49 ids with record 1. The slot just vacated is the only free one, so the edge with
  // record 2 takes it and lands at position 49.
  ids.erase(ids.begin() + 7);
  for (int i = 2; i <= kEdges; ++i) {
    ids.push_back(*g.add_edge(i % 2 ? a : b, i % 3 ? b : a, Keyed(i)));
    if (i == 2) {
      EXPECT_EQ(g.edge_slots().width(), 1u);
      // The step from no byte to one is where the slots first get stored codes, so the older slots
      // must still read record 1 and not the new record.
      for (size_t k = 0; k < 49; ++k) ASSERT_EQ(g.edge_weight(ids[k])->v, 1) << k;
      EXPECT_EQ(g.edge_weight(ids[49])->v, 2);
    }
    // Code 0 is the empty record: record i has code i.
    if (i == 255 || i == 256) EXPECT_EQ(g.edge_slots().width(), i == 255 ? 1u : 2u);
    // Two bytes reach code 65,535, so record 65,535 still fits and record 65,536 is the first to
    // need four.
    if (i == 65535 || i == 65536) EXPECT_EQ(g.edge_slots().width(), i == 65535 ? 2u : 4u);
  }
  // Record i was pushed at position i + 47, after the 49 ids with record 1: position 49 reads 2
  // and position 60 reads 13.
  for (size_t k = 0; k < ids.size(); ++k) ASSERT_EQ(g.edge_weight(ids[k])->v, k < 49 ? 1 : int(k) - 47) << k;
  // A reused slot reads its new record.
  ASSERT_EQ(g.remove_edge(ids[60])->v, 13);
  EXPECT_EQ(g.edge_weight(ids[60]), nullptr);
  EXPECT_EQ(*g.add_edge(a, a, Keyed(7)), ids[60]);
  EXPECT_EQ(g.edge_weight(ids[60])->v, 7);
  EXPECT_TRUE(g.set_edge_weight(ids[0], Keyed(kEdges + 5)));
  EXPECT_FALSE(g.set_edge_weight(static_cast<uint32_t>(g.edge_slot_count() + 5), Keyed(1)));
  // The record just set must be found under the very code its slot holds, while a record that was
  // never added has no code at all.
  EXPECT_EQ(g.edge_slots().find_code(Keyed(kEdges + 5)), g.edge_slots().code(ids[0]));
  EXPECT_FALSE(g.edge_slots().find_code(Keyed(kEdges + 6)).has_value());
  auto p = g.to_parts();
  // The parts are not moved in, because the loop below reads them again as the expected values.
  auto back = KeyedG::from_parts(p);
  ASSERT_TRUE(back);
  for (size_t e = 0; e < p.edge_weights.size(); ++e)
    if (p.edge_weights[e]) ASSERT_EQ(back->edge_weight(static_cast<uint32_t>(e))->v, p.edge_weights[e]->v) << e;
}

// Both parameterised tests run on every mix. The last argument turns a case's name into part of
// the test name, so names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Mixes, StableGraphRandom,
    ::testing::Values(MixCase{"GrowMostly", 1, 600, 3, 6, 1, 1},
                      MixCase{"ChurnEdges", 2, 1500, 1, 4, 4, 0},
                      MixCase{"ChurnNodes", 3, 1500, 4, 5, 1, 3},
                      MixCase{"DenseSmall", 4, 2000, 1, 10, 3, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StableGraph, SlotReuseAndBound) {
  G g;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(g.add_node("n"));
  // Removing a lower node keeps the bound; removing the top lowers it past
  // every trailing vacant slot.
  g.remove_node(3);
  EXPECT_EQ(g.node_bound(), 5u);
  g.remove_node(1);
  g.remove_node(4);
  // Slots 4 and 3 are both vacant at the top, so the bound falls past them to just above node 2.
  // The slots themselves remain, and the slot count stays at 5.
  EXPECT_EQ(g.node_bound(), 3u);
  EXPECT_EQ(g.node_slot_count(), 5u);
  // The most recently vacated slot comes back first: 4, then 1, then 3.
  EXPECT_EQ(*g.add_node("a"), 4u);
  // Filling slot 4 lifts the bound straight back to 5, although slots 1 and 3 below it are still
  // vacant.
  EXPECT_EQ(g.node_bound(), 5u);
  EXPECT_EQ(*g.add_node("b"), 1u);
  EXPECT_EQ(*g.add_node("c"), 3u);
  EXPECT_EQ(*g.add_node("d"), 5u);

  // Edges: a removed edge index is the next one handed out.
  uint32_t e0 = *g.add_edge(0, 1, 0), e1 = *g.add_edge(0, 1, 1);
  g.remove_edge(e0);
  EXPECT_EQ(*g.add_edge(2, 3, 2), e0);
  // The edge before took the only vacated slot, so this one opens a new slot right after e1.
  EXPECT_EQ(*g.add_edge(2, 3, 3), e1 + 1);

  G empty;
  EXPECT_EQ(empty.node_bound(), 0u);
  EXPECT_FALSE(empty.node_indices().next());
  EXPECT_FALSE(empty.edge_indices().next());
}

TEST(StableGraph, ListsRunNewestFirstAndSelfLoopHeadsBoth) {
  G g;
  uint32_t a = *g.add_node("a"), b = *g.add_node("b");
  // The loop is added last, so it heads both lists of a, while b's incoming list never sees it.
  uint32_t e1 = *g.add_edge(a, b, 1), e2 = *g.add_edge(a, b, 2), loop = *g.add_edge(a, a, 3);
  EXPECT_EQ(walk(g, a, Direction::Outgoing), (std::vector{loop, e2, e1}));
  EXPECT_EQ(walk(g, a, Direction::Incoming), (std::vector{loop}));
  EXPECT_EQ(walk(g, b, Direction::Incoming), (std::vector{e2, e1}));
  // Unlinking from the middle of a list keeps the rest in order.
  g.remove_edge(e2);
  EXPECT_EQ(walk(g, a, Direction::Outgoing), (std::vector{loop, e1}));
  EXPECT_EQ(walk(g, b, Direction::Incoming), (std::vector{e1}));
  // A self-loop has to be unlinked from two lists of the same node; the check below looks at the
  // incoming one.
  g.remove_edge(loop);
  EXPECT_TRUE(walk(g, a, Direction::Incoming).empty());
}

TEST(StableGraph, RemoveNodeFreesEdgesOutgoingThenIncomingNewestFirst) {
  G g;
  uint32_t a = *g.add_node("a"), b = *g.add_node("b");
  uint32_t out1 = *g.add_edge(a, b, 0), in1 = *g.add_edge(b, a, 0);
  uint32_t out2 = *g.add_edge(a, b, 0), in2 = *g.add_edge(b, a, 0);
  uint32_t keep = *g.add_edge(b, b, 0);
  // The four edges between a and b must leave b's lists too, not only those of a; the self-loop
  // keep, on b alone, is all that stays there.
  g.remove_node(a);
  EXPECT_EQ(g.edge_count(), 1u);
  EXPECT_EQ(walk(g, b, Direction::Outgoing), (std::vector{keep}));
  EXPECT_EQ(walk(g, b, Direction::Incoming), (std::vector{keep}));
  // Freed in the order out2, out1, in2, in1: reuse runs backwards.
  EXPECT_EQ(g.free_edges(), (std::vector{out2, out1, in2, in1}));
  // The free list is used from its end, so in1, freed last, comes back first.
  EXPECT_EQ(*g.add_edge(b, b, 0), in1);
}

TEST(StableGraph, RefusesDeadEndpointsAndAnswersNoneForDeadIndices) {
  G g;
  uint32_t a = *g.add_node("a"), b = *g.add_node("b");
  g.remove_node(b);
  struct Case { uint32_t s, t; const char* needle; };
  for (const Case& c : {Case{a, b, "target node index 1 is not a live node"},
                        Case{b, a, "source node index 1 is not a live node"},
                        Case{a, 7, "target node index 7"},
                        Case{kNoIndex, a, "source node index 4294967295"}}) {
    auto r = g.add_edge(c.s, c.t, 0);
    ASSERT_FALSE(r);
    // Only a part of the message is looked for: which end was refused and its index. When b is the
    // source, the text must speak of the source, not the target.
    EXPECT_NE(r.error().message().find(c.needle), std::string::npos) << r.error().message();
  }
  // A refused edge must leave no slot behind, not even a vacant one, or later indices would shift.
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_EQ(g.edge_slot_count(), 0u);
  // b is a vacated slot, 2 is the first index past the two slots, and kNoIndex is the largest
  // 32-bit value, which a check that adds one to the index would wrap to 0.
  for (uint32_t i : {b, 2u, kNoIndex}) {
    EXPECT_EQ(g.node_weight(i), nullptr);
    EXPECT_TRUE(g.adjacency(i, Direction::Outgoing).empty());
    EXPECT_FALSE(g.remove_node(i));
  }
  for (uint32_t e : {0u, kNoIndex}) {
    EXPECT_EQ(g.edge_weight(e), nullptr);
    EXPECT_FALSE(g.edge_endpoints(e));
    EXPECT_FALSE(g.remove_edge(e));
  }
}

TEST(StableGraph, FromPartsRoundTripsAndRejectsInconsistentState) {
  G g;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.add_node("n" + std::to_string(i)));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(g.add_edge(i % 4, (i * 3) % 4, i));
  // Edges 0 and 4 are loops on node 0, edges 2 and 6 loops on node 2, and the other four join
  // nodes 1 and 3. After both removals edges 0, 4 and 6 live, node 1 is vacant and node 3 has no
  // edges.
  g.remove_edge(2);
  g.remove_node(1);

  auto back = G::from_parts(g.to_parts());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->node_bound(), g.node_bound());
  EXPECT_EQ(back->free_edges(), g.free_edges());
  for (uint32_t n : g.node_indices())
    EXPECT_EQ(walk(*back, n, Direction::Outgoing), walk(g, n, Direction::Outgoing));

  using Parts = G::Parts;
  // This is edge 0, a self-loop on node 0, which every spoiler below receives as the live edge to
  // damage.
  uint32_t live_edge = *g.edge_indices().next();
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture anything and the live edge is handed
    // in as an argument.
    void (*spoil)(Parts&, uint32_t);
  };
  const Case cases[] = {
      {"short endpoints", [](Parts& p, uint32_t) { p.edge_ends.pop_back(); }},
      {"short lists", [](Parts& p, uint32_t) { p.in_lists.pop_back(); }},
      {"endpoint dead", [](Parts& p, uint32_t e) { p.edge_ends[e].node[1] = 1; }},
      {"endpoint out of range", [](Parts& p, uint32_t e) { p.edge_ends[e].node[0] = 99; }},
      {"edge listed twice", [](Parts& p, uint32_t e) {
         p.out_lists[p.edge_ends[e].source()].push_back(e);
       }},
      {"edge in the wrong list", [](Parts& p, uint32_t e) {
         auto& from = p.out_lists[p.edge_ends[e].source()];
         from.erase(std::find(from.begin(), from.end(), e));
         // Moves the edge to the list of another live node, so that only the mismatch with its
         // source is wrong: edge 0 goes from the list of node 0 to that of node 2.
         p.out_lists[p.edge_ends[e].source() == 0 ? 2 : 0].push_back(e);
       }},
      {"edge left out of lists", [](Parts& p, uint32_t e) {
         auto& in = p.in_lists[p.edge_ends[e].target()];
         in.erase(std::find(in.begin(), in.end(), e));
       }},
      {"record missing", [](Parts& p, uint32_t e) { p.edge_weights[e].reset(); }},
      {"free list repeats", [](Parts& p, uint32_t) { p.free_edges.push_back(p.free_edges.back()); }},
      {"free list names live slot", [](Parts& p, uint32_t e) { p.free_edges.back() = e; }},
      {"vacant node has edges", [](Parts& p, uint32_t e) { p.out_lists[1].push_back(e); }},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh parts, so the damage of one cannot be the reason the next is
    // refused.
    Parts p = g.to_parts();
    c.spoil(p, live_edge);
    EXPECT_FALSE(G::from_parts(std::move(p))) << c.name;
  }
}

// Lists placed together by a bulk build, then changed: shrunk inside their
// blocks, grown out of them one node at a time (so that the shared block
// store is left mostly unused and the rest, shrunk lists among them, packed
// anew), their nodes removed. Walks
// match the model throughout, and no byte is held once every node is gone.
TEST(StableGraph, ListsOfABulkBuildChangeLikeAnyOther) {
  enum class Bulk { FromSlots, AppendEdges, ReserveThenAppend, FromParts, Copy };
  const struct {
    const char* name;
    Bulk how;
  } cases[] = {{"from_slots", Bulk::FromSlots},
               {"append_edges onto nodes without lists", Bulk::AppendEdges},
               {"reserve_lists, then append_edges in batches", Bulk::ReserveThenAppend},
               {"from_parts", Bulk::FromParts},
               {"a copy", Bulk::Copy}};
  // Big enough that the lists' store is repacked once most nodes left it.
  constexpr uint32_t kNodes = 20000;
  constexpr size_t kEdges = 70000;
  // Ranges and chunks run on two threads, backwards.
  auto on_threads = [](size_t count, const auto& body) {
    // Takes the items in pairs from the end, the higher one on a thread. A count of 5 runs 4 with
    // 3, then 2 with 1, then 0 alone.
    for (size_t k = count; k > 0; k -= std::min<size_t>(k, 2)) {
      std::thread t([&] { body(k - 1, k); });
      if (k >= 2) body(k - 2, k - 1);
      // The thread's lambda refers to k, so it must be joined before the loop lowers k.
      t.join();
    }
  };
  // Turns the range form into the chunk form append_edges calls: each range is one item wide, so
  // its lower end is the chunk number.
  auto chunks = [&](size_t k, const auto& f) { on_threads(k, [&](size_t lo, size_t) { f(lo); }); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    Model m;
    std::vector<uint32_t> src, dst;
    for (uint32_t i = 0; i < kNodes; ++i) m.add_node("n" + std::to_string(i));
    // Taking the smaller of two draws favours low numbers: a source falls among the first 5,000
    // nodes about 7 times in 16 instead of 4 in 16.
    for (size_t i = 0; i < kEdges; ++i) {
      // Skewed ends, one in eight a self-loop: long lists beside short ones.
      const uint32_t s = std::min(rng() % kNodes, rng() % kNodes);
      const uint32_t t = rng() % 8 == 0 ? s : rng() % kNodes;
      src.push_back(s);
      dst.push_back(t);
      m.add_edge(s, t, int(i));
    }
    auto appended = [&](bool reserve_first) {
      G g;
      for (uint32_t i = 0; i < kNodes; ++i) (void)g.add_node("n" + std::to_string(i));
      if (reserve_first) g.reserve_lists(src, dst);
      // With reservation the edges come in three batches of 23,334, 23,334 and 23,332, though the
      // room was reserved for all of them at once; without it there is a single batch.
      const size_t step = reserve_first ? kEdges / 3 + 1 : kEdges;
      for (size_t lo = 0; lo < kEdges; lo += step) {
        const size_t len = std::min(step, kEdges - lo);
        // The weight callback counts from the start of its batch, so lo is added to give each edge
        // the number the model has for it.
        EXPECT_TRUE(g.append_edges(std::span(src).subspan(lo, len), std::span(dst).subspan(lo, len),
                                   [&](size_t i) { return int(lo + i); }, chunks, 8));
      }
      return g;
    };
    G g;
    switch (c.how) {
      case Bulk::FromSlots: {
        std::vector<std::optional<std::string>> nodes;
        for (uint32_t i = 0; i < kNodes; ++i) nodes.emplace_back("n" + std::to_string(i));
        std::vector<std::optional<int>> weights;
        std::vector<G::EdgeEnds> ends(kEdges);
        for (size_t i = 0; i < kEdges; ++i) {
          weights.emplace_back(int(i));
          ends[i].node[0] = src[i];
          ends[i].node[1] = dst[i];
        }
        g = G::from_slots(std::move(nodes), std::move(weights), std::move(ends), on_threads);
        break;
      }
      case Bulk::AppendEdges: g = appended(false); break;
      case Bulk::ReserveThenAppend: g = appended(true); break;
      case Bulk::FromParts: g = *G::from_parts(appended(false).to_parts()); break;
      case Bulk::Copy: {
        // Being const, built can only be copied from, not moved. It is destroyed at the end of
        // this block, so the copy must stand without it.
        const G built = appended(false);
        g = built;
        break;
      }
    }
    expect_equal(g, m);
    ASSERT_FALSE(HasFailure());  // a broken list could make remove_node spin
    // Removes every third edge, 23,334 in all, to shrink lists within their blocks and fill the
    // free list for the additions that follow.
    for (uint32_t e = 0; e < kEdges; e += 3) {
      const auto got = g.remove_edge(e);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, m.edges[e].w);
      m.remove_edge(e);
    }
    expect_equal(g, m);
    ASSERT_FALSE(HasFailure());
    // Three nodes in four gain four outgoing edges, 60,000 in all, so the vacated edge slots run
    // out and new ones are opened. Nodes 3, 7, 11 and so on are passed over, which leaves most of
    // their outgoing lists short.
    for (uint32_t n = 0; n < kNodes; ++n) {
      if (n % 4 == 3) continue;
      for (int i = 0; i < 4; ++i) {
        const uint32_t t = rng() % kNodes;
        ASSERT_EQ(*g.add_edge(n, t, -int(n)), m.add_edge(n, t, -int(n)));
      }
      const uint32_t f = rng() % kNodes;
      if (n % 5 == 0) ASSERT_EQ(*g.add_edge(f, n, 1), m.add_edge(f, n, 1));
    }
    expect_equal(g, m);
    ASSERT_FALSE(HasFailure());
    for (uint32_t n = 0; n < kNodes; n += 2) {
      ASSERT_TRUE(g.remove_node(n));
      m.remove_node(n);
    }
    expect_equal(g, m);
    ASSERT_FALSE(HasFailure());
    // The model is no longer followed here: with the odd nodes gone too, the graph must simply be
    // empty and hold no list storage.
    for (uint32_t n = 1; n < kNodes; n += 2) ASSERT_TRUE(g.remove_node(n));
    EXPECT_EQ(g.edge_count(), 0u);
    EXPECT_EQ(g.adjacency_block_bytes(), 0u);
  }
}

// from_slots against the slow way a loader would take: every slot added in
// order (holes and vacant connection slots as placeholders, vacant ones on a
// temporary endpoint when no node is live), then the placeholders removed.
TEST(StableGraph, FromSlotsMatchesAddingEverySlotAndRemovingTheVacantOnes) {
  struct Case {
    const char* name;
    uint32_t node_slots;
    std::vector<uint32_t> holes;
    std::vector<std::optional<std::pair<uint32_t, uint32_t>>> edges;  // none: vacant slot
  };
  using E = std::optional<std::pair<uint32_t, uint32_t>>;
  const Case cases[] = {
      {"empty", 0, {}, {}},
      {"nodes only, a hole", 4, {1}, {}},
      {"vacant connection slots only", 0, {}, {E(), E()}},
      {"mixed", 6, {0, 4},
       {E({1, 2}), E(), E({2, 2}), E({3, 1}), E(), E({5, 3}), E({1, 2}), E({5, 5})}},
      {"trailing holes", 5, {3, 4}, {E({0, 2}), E({2, 0}), E()}},
  };
  auto one_range = [](size_t count, const auto& body) { body(0, count); };
  auto single_steps = [](size_t count, const auto& body) {
    // Hands out one item per call, highest first, so a result that relied on ascending or
    // contiguous ranges would differ from the reference.
    for (size_t i = count; i-- > 0;) body(i, i + 1);  // out of order on purpose
  };
  auto reference = [](const Case& c) {
    G g;
    for (uint32_t n = 0; n < c.node_slots; ++n) (void)g.add_node("n" + std::to_string(n));
    std::optional<uint32_t> anchor;
    // A vacant slot needs some live node to hang its placeholder on. Node 0 serves even where it
    // is listed as a hole, because holes are removed last.
    if (std::any_of(c.edges.begin(), c.edges.end(), [](const E& e) { return !e; }))
      anchor = c.node_slots > 0 ? 0 : *g.add_node("anchor");
    std::vector<uint32_t> vacant;
    for (size_t e = 0; e < c.edges.size(); ++e) {
      if (c.edges[e]) {
        (void)g.add_edge(c.edges[e]->first, c.edges[e]->second, int(e));
      } else {
        (void)g.add_edge(*anchor, *anchor, -1);
        vacant.push_back(uint32_t(e));
      }
    }
    // The placeholders go first and in ascending order, which fixes the free list: slots 1 and 4
    // of the mixed case leave 4 to be reused first. Removing their node before them would free
    // them newest first.
    for (uint32_t e : vacant) g.remove_edge(e);
    if (anchor && c.node_slots == 0) g.remove_node(*anchor);
    for (uint32_t h : c.holes) g.remove_node(h);
    return g;
  };
  for (const Case& c : cases) {
    for (int split = 0; split < 2; ++split) {
      G want = reference(c);
      std::vector<std::optional<std::string>> nodes(c.node_slots);
      for (uint32_t n = 0; n < c.node_slots; ++n)
        if (std::find(c.holes.begin(), c.holes.end(), n) == c.holes.end()) nodes[n] = "n" + std::to_string(n);
      // The reference leaves the vacated slot of its temporary node behind, so the input gets one
      // empty node slot to match it.
      if (c.node_slots == 0 && std::any_of(c.edges.begin(), c.edges.end(), [](const E& e) { return !e; }))
        nodes.emplace_back();
      std::vector<std::optional<int>> weights(c.edges.size());
      std::vector<G::EdgeEnds> ends(c.edges.size());
      for (size_t e = 0; e < c.edges.size(); ++e) {
        // A vacant slot keeps default ends and no weight; the comparison of edge_ends therefore
        // expects a removed placeholder to read like a default one.
        if (!c.edges[e]) continue;
        weights[e] = int(e);
        ends[e].node[0] = c.edges[e]->first;
        ends[e].node[1] = c.edges[e]->second;
      }
      G got = split ? G::from_slots(std::move(nodes), std::move(weights), std::move(ends), single_steps)
                    : G::from_slots(std::move(nodes), std::move(weights), std::move(ends), one_range);
      // The parts are compared whole, free lists with their order included, since that order
      // decides which slots later additions take.
      const G::Parts a = got.to_parts(), b = want.to_parts();
      EXPECT_EQ(a.node_weights, b.node_weights) << c.name;
      EXPECT_EQ(a.edge_weights, b.edge_weights) << c.name;
      EXPECT_EQ(a.edge_ends, b.edge_ends) << c.name;
      EXPECT_EQ(a.out_lists, b.out_lists) << c.name;
      EXPECT_EQ(a.in_lists, b.in_lists) << c.name;
      EXPECT_EQ(a.free_nodes, b.free_nodes) << c.name;
      EXPECT_EQ(a.free_edges, b.free_edges) << c.name;
      EXPECT_EQ(got.node_count(), want.node_count()) << c.name;
      EXPECT_EQ(got.edge_count(), want.edge_count()) << c.name;
      EXPECT_EQ(got.node_bound(), want.node_bound()) << c.name;
      // The next additions take the same slots.
      const uint32_t n = *want.add_node("x");
      EXPECT_EQ(*got.add_node("x"), n) << c.name;
      EXPECT_EQ(*got.add_edge(n, n, 9), *want.add_edge(n, n, 9)) << c.name;
    }
  }
}

}  // namespace
}  // namespace ombrix
