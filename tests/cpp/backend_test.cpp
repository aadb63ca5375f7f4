// The storage interface: random mutation sequences against a reference model
// for the memory and mapped forms (and a recording wrapper over them), the
// logs of nested recording wrappers, deadlines, the mapped caches and the
// index-assisted reads, cloning and columnar node reads.
#include "graph/storage/mod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "graph/storage/recording.h"

namespace ombrix {
namespace {

constexpr InternedKey kR = intern_key("R");
constexpr InternedKey kS = intern_key("S");
constexpr InternedKey kName = intern_key("name");
// The model stores a node's type as an index into this table, while the backend gets the interned
// name.
const char* const kTypeNames[] = {"A", "B", "C"};
// The words share beginnings on purpose: "ba" finds banana and band, and "b" is both a whole word
// and a prefix of those two, so equality and prefix lookups give different answers.
const char* const kWords[] = {"apple", "apricot", "banana", "band", "b"};

constexpr auto Out = Direction::Outgoing;
constexpr auto In = Direction::Incoming;

// Without a name the property map stays empty, and a "name" lookup in the index then falls back to
// the title.
NodeData map_node(InternedKey type, Value id, Value title, std::optional<std::string> name = {}) {
  PropertyMap m;
  if (name) m[kName] = Value::string(*name);
  return NodeData(type, std::move(id), std::move(title), PropertyStorage::from_map(std::move(m)));
}

NodeData node_of(std::string_view type, std::string id, std::optional<std::string> name = {}) {
  return map_node(intern_key(type), Value::string(id), Value::string("t-" + id), std::move(name));
}

template <class It>
auto drain(It&& it) {
  // The element type is taken from an unevaluated next(), so no item is consumed before the loop
  // starts. Items are copied out, which lets callers pass a temporary iterator.
  std::vector<std::decay_t<decltype(*it.next())>> out;
  while (auto x = it.next()) out.push_back(*x);
  return out;
}

// ---- reference model ---------------------------------------------------------------

struct Model {
  struct Node {
    int type;
    std::string id, title;
    std::optional<std::string> name;
  };
  struct Edge {
    uint32_t s, t;
    InternedKey type;
    // Records insertion order. Edge indices cannot do that, because a removed edge's index is
    // handed out again.
    uint64_t stamp;
  };
  // Ordered maps make plain iteration run by ascending index, the order expected of the backend's
  // own iterators.
  std::map<uint32_t, Node> nodes;
  std::map<uint32_t, Edge> edges;
  std::vector<uint32_t> free_nodes, free_edges;
  uint32_t node_slots = 0, edge_slots = 0;
  uint64_t clock = 0;

  // Freed slots are reused last in, first out, and the slot count grows only when none is free.
  // With 3 slots, freeing 1 and then 2 makes the next three calls return 2, 1 and 3. The backend
  // must follow the same rule, since the tests compare the indices it returns.
  static uint32_t take(std::vector<uint32_t>& free, uint32_t& slots) {
    if (free.empty()) return slots++;
    uint32_t i = free.back();
    free.pop_back();
    return i;
  }
  uint32_t add_node(Node n) {
    uint32_t i = take(free_nodes, node_slots);
    nodes[i] = std::move(n);
    return i;
  }
  uint32_t add_edge(uint32_t s, uint32_t t, InternedKey type) {
    uint32_t e = take(free_edges, edge_slots);
    edges[e] = {s, t, type, clock++};
    return e;
  }
  void remove_edge(uint32_t e) {
    edges.erase(e);
    free_edges.push_back(e);
  }
  void remove_node(uint32_t n) {
    // list() returns a copy, so edges can be erased during the walk. The incoming list is made
    // only after the outgoing edges are gone, so a self-loop is freed once. The order, outgoing
    // before incoming and newest first, fixes which edge slots are reused next.
    for (uint32_t e : list(n, Out)) remove_edge(e);
    for (uint32_t e : list(n, In)) remove_edge(e);
    nodes.erase(n);
    free_nodes.push_back(n);
  }
  std::vector<uint32_t> list(uint32_t n, Direction d) const {
    std::vector<std::pair<uint64_t, uint32_t>> v;
    for (auto& [e, ed] : edges)
      if ((d == Out ? ed.s : ed.t) == n) v.push_back({ed.stamp, e});
    // Sorting backwards puts the newest edge first. Stamps are unique, so the edge index does not
    // decide the order; stamps 4, 9 and 6 come out as 9, 6, 4.
    std::sort(v.rbegin(), v.rend());
    std::vector<uint32_t> out;
    for (auto& p : v) out.push_back(p.second);
    return out;
  }
  // The end away from the node that was asked about. For a self-loop that is the node itself.
  uint32_t far(uint32_t e, Direction d) const { return d == Out ? edges.at(e).t : edges.at(e).s; }
  uint64_t count(uint32_t n, Direction d, std::optional<InternedKey> ct, std::optional<int> pt) const {
    // Both filters are optional and combine with "and"; the peer type is that of the far end, not
    // of `n`.
    uint64_t c = 0;
    for (uint32_t e : list(n, d))
      if ((!ct || edges.at(e).type == *ct) && (!pt || nodes.at(far(e, d)).type == *pt)) ++c;
    return c;
  }
  std::map<uint32_t, uint64_t> grouped(InternedKey ct, Direction d) const {
    // The key is the peer: the target for Out, the source for In. A node without a matching edge
    // has no entry, rather than a zero.
    std::map<uint32_t, uint64_t> out;
    for (auto& [e, ed] : edges)
      if (ed.type == ct) ++out[d == Out ? ed.t : ed.s];
    return out;
  }
  // The indexed value of "name": the property, else the title.
  std::vector<std::pair<std::string, uint32_t>> name_index(std::optional<int> type) const {
    std::vector<std::pair<std::string, uint32_t>> v;
    for (auto& [n, nd] : nodes)
      if (!type || nd.type == *type) v.push_back({nd.name ? *nd.name : nd.title, n});
    // Sorts by text and then by node index, so equal names list their nodes in ascending order.
    std::sort(v.begin(), v.end());
    return v;
  }
};

std::vector<uint32_t> eq_hits(const std::vector<std::pair<std::string, uint32_t>>& idx, const std::string& text) {
  std::vector<uint32_t> out;
  for (auto& [k, n] : idx)
    if (k == text) out.push_back(n);
  return out;
}

std::vector<uint32_t> prefix_hits(const std::vector<std::pair<std::string, uint32_t>>& idx,
                                  const std::string& prefix, size_t limit) {
  // The limit applies after ordering, so the result is the first `limit` matches by text, not the
  // lowest node indices.
  std::vector<uint32_t> out;
  for (auto& [k, n] : idx)
    if (out.size() < limit && k.starts_with(prefix)) out.push_back(n);
  return out;
}

// Gives the hash map's counts a fixed order and a type that compares directly with Model::grouped.
std::map<uint32_t, uint64_t> sorted(const NodeCountMap& m) { return {m.begin(), m.end()}; }

using EdgeTuple = std::tuple<uint32_t, uint32_t, uint32_t, InternedKey>;
std::vector<EdgeTuple> tuples(const std::vector<EdgeRef>& refs) {
  // Copies the type out of the edge record, so two lists compare by content and not by the address
  // of the weight.
  std::vector<EdgeTuple> out;
  for (const EdgeRef& r : refs) out.emplace_back(r.index, r.source, r.target, r.weight->connection_type);
  return out;
}

// Compares the complete readable state of the backend with the model. A failed ASSERT leaves only
// this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well. On the
// mapped form the check also fills the lazy caches, which the mutations that follow must then keep
// from going stale.
void expect_matches(const GraphBackend& b, const Model& m, bool mapped) {
  ASSERT_EQ(b.node_count(), m.nodes.size());
  ASSERT_EQ(b.edge_count(), m.edges.size());
  // The bound is one past the highest live index, not the number of slots: with nodes 0, 1 and 4
  // it is 5, and once 4 is removed it is 2.
  ASSERT_EQ(b.node_bound(), m.nodes.empty() ? 0 : m.nodes.rbegin()->first + 1);

  std::vector<uint32_t> want_nodes, want_edges;
  std::vector<EdgeTuple> want_refs;
  std::vector<EdgeEndpointKey> want_keys;
  for (auto& [n, nd] : m.nodes) want_nodes.push_back(n);
  for (auto& [e, ed] : m.edges) {
    want_edges.push_back(e);
    want_refs.emplace_back(e, ed.s, ed.t, ed.type);
    want_keys.push_back({ed.s, ed.t, ed.type});
  }
  ASSERT_EQ(drain(b.node_indices()), want_nodes);
  ASSERT_EQ(GraphBackend::collect_node_indices(b.node_indices()), want_nodes);
  ASSERT_EQ(drain(b.edge_indices()), want_edges);
  ASSERT_EQ(tuples(drain(b.edge_references())), want_refs);
  ASSERT_EQ(drain(b.edge_endpoint_keys()), want_keys);
  std::vector<InternedKey> weight_types;
  for (const EdgeRecord* w : b.edge_weights()) weight_types.push_back(w->connection_type);
  // Checked as fatal before the loop, which reads want_refs at the same positions.
  ASSERT_EQ(weight_types.size(), want_refs.size());
  for (size_t i = 0; i < weight_types.size(); ++i) EXPECT_EQ(weight_types[i], std::get<3>(want_refs[i]));

  for (auto& [e, ed] : m.edges) {
    ASSERT_NE(b.edge_weight(e), nullptr);
    EXPECT_EQ(b.edge_weight(e)->connection_type, ed.type);
    EXPECT_EQ(b.edge_endpoints(e), (std::pair{ed.s, ed.t}));
  }

  const auto far_ends = [&](const std::vector<uint32_t>& es, Direction d) {
    std::vector<uint32_t> out;
    for (uint32_t e : es) out.push_back(m.far(e, d));
    return out;
  };
  for (auto& [n, nd] : m.nodes) {
    SCOPED_TRACE("node " + std::to_string(n));
    EXPECT_EQ(b.node_type_of(n), intern_key(kTypeNames[nd.type]));
    EXPECT_EQ(b.get_node_id(n), Value::string(nd.id));
    EXPECT_EQ(b.get_node_title(n), Value::string(nd.title));
    EXPECT_EQ(b.get_node_property(n, kName),
              nd.name ? std::optional(Value::string(*nd.name)) : std::nullopt);
    // The answer has three values: 1 for equal, 0 for different and 2 when the property is absent.
    // There is no fall-back to the title here, so a node titled "apple" without a name still
    // answers 2.
    EXPECT_EQ(b.str_prop_eq(n, kName, nd.name.value_or("apple")), nd.name ? 1 : 2);
    EXPECT_EQ(b.str_prop_eq(n, kName, "zzz"), nd.name ? 0 : 2);

    for (Direction d : {Out, In}) {
      const std::vector<uint32_t> want = m.list(n, d);
      std::vector<EdgeTuple> want_t;
      for (uint32_t e : want) want_t.emplace_back(e, m.edges.at(e).s, m.edges.at(e).t, m.edges.at(e).type);
      EXPECT_EQ(tuples(drain(b.edges_directed(n, d))), want_t);
      // The type is not applied by this operation.
      EXPECT_EQ(tuples(drain(b.edges_directed_filtered(n, d, kR))), want_t);
      EXPECT_EQ(drain(b.neighbors_directed(n, d)), far_ends(want, d));

      // A type filter must keep the newest-first order, so `only_r` is cut from the same walk as
      // `all`.
      std::vector<PeerEdge> all, only_r;
      for (uint32_t e : want) {
        all.push_back({m.far(e, d), e});
        if (m.edges.at(e).type == kR) only_r.push_back({m.far(e, d), e});
      }
      EXPECT_EQ(drain(b.iter_peers_filtered(n, d, std::nullopt)), all);
      EXPECT_EQ(drain(b.iter_peers_filtered(n, d, kR)), only_r);

      // Runs all nine pairs of no filter or a given filter on edge type and peer type. The
      // deadline lies an hour ahead, so the deadline code takes part without ending the walk.
      for (std::optional<InternedKey> ct : {std::optional<InternedKey>(), std::optional(kR), std::optional(kS)})
        for (std::optional<int> pt : {std::optional<int>(), std::optional(0), std::optional(1)}) {
          auto got = b.count_edges_filtered(n, d, ct, pt ? std::optional(intern_key(kTypeNames[*pt])) : std::nullopt,
                                            std::chrono::steady_clock::now() + std::chrono::hours(1));
          ASSERT_TRUE(got);
          EXPECT_EQ(*got, m.count(n, d, ct, pt));
        }
    }
    EXPECT_EQ(tuples(drain(b.edges(n))), tuples(drain(b.edges_directed(n, Out))));

    // Outgoing peers come first, then incoming ones, and a self-loop is left out of the second
    // part so it counts once. If node 3 gained the edges 3->5, 3->3 and 4->3 in that order, the
    // result is 3, 5, 4.
    std::vector<uint32_t> undirected = far_ends(m.list(n, Out), Out);
    for (uint32_t e : m.list(n, In))
      if (m.edges.at(e).s != n) undirected.push_back(m.edges.at(e).s);
    EXPECT_EQ(drain(b.neighbors_undirected(n)), undirected);

    // Tests every ordered pair of nodes, including a node with itself. Among parallel edges the
    // newest must be found, which is the first match in the newest-first list.
    for (auto& [t, td] : m.nodes) {
      std::optional<uint32_t> want;
      for (uint32_t e : m.list(n, Out))
        if (m.edges.at(e).t == t) { want = e; break; }
      EXPECT_EQ(b.find_edge(n, t), want);
    }
  }

  for (Direction d : {Out, In}) {
    auto got = b.count_edges_grouped_by_peer(kR, d, std::nullopt);
    ASSERT_TRUE(got);
    EXPECT_EQ(sorted(*got), m.grouped(kR, d));
  }

  // Indices that are not live answer none everywhere.
  std::vector<uint32_t> dead = {kNoIndex, static_cast<uint32_t>(m.node_slots)};
  // A freed slot lies inside the storage but is vacant, unlike the other two indices, which lie
  // beyond it. The top of the free list is certain to be unused at this moment.
  if (!m.free_nodes.empty()) dead.push_back(m.free_nodes.back());
  for (uint32_t n : dead) {
    EXPECT_EQ(b.node_weight(n), nullptr);
    EXPECT_FALSE(b.node_type_of(n));
    EXPECT_FALSE(b.get_node_id(n));
    EXPECT_EQ(b.str_prop_eq(n, kName, "apple"), 2);
    EXPECT_FALSE(b.edges_directed(n, Out).next());
    EXPECT_FALSE(b.neighbors_undirected(n).next());
    // Counting at a dead node succeeds with 0; it is not an error.
    EXPECT_EQ(*b.count_edges_filtered(n, Out, kR, std::nullopt, std::nullopt), 0u);
  }
  for (uint32_t e : {kNoIndex, static_cast<uint32_t>(m.edge_slots)}) {
    EXPECT_EQ(b.edge_weight(e), nullptr);
    EXPECT_FALSE(b.edge_endpoints(e));
  }

  // Index-assisted reads: the mapped form answers from its caches, the
  // memory form has no index.
  if (!mapped) {
    EXPECT_FALSE(b.lookup_peer_counts(kR));
    EXPECT_FALSE(b.sources_for_conn_type_bounded(kR, false, 0));
    EXPECT_FALSE(b.lookup_by_property_eq("A", "name", "apple"));
    EXPECT_FALSE(b.lookup_by_property_prefix("A", "name", "a", 5));
    EXPECT_FALSE(b.lookup_by_property_eq_any_type("name", "apple"));
    EXPECT_FALSE(b.lookup_by_property_prefix_any_type("name", "a", 5));
    return;
  }
  auto peers = b.lookup_peer_counts(kR);
  ASSERT_TRUE(peers);
  // These counts are grouped by target, hence Out.
  EXPECT_EQ(sorted(*peers), m.grouped(kR, Out));
  // The set drops repeated sources and sorts them, because a node with several R edges must be
  // listed once.
  std::set<uint32_t> sources;
  for (auto& [e, ed] : m.edges)
    if (ed.type == kR) sources.insert(ed.s);
  std::vector<uint32_t> src(sources.begin(), sources.end());
  // With false the bound of 1 has no effect and the full list is due; with true at most the first
  // two sources are.
  EXPECT_EQ(b.sources_for_conn_type_bounded(kR, false, 1), src);
  EXPECT_EQ(b.sources_for_conn_type_bounded(kR, true, 2),
            std::vector<uint32_t>(src.begin(), src.begin() + std::min<size_t>(2, src.size())));

  std::vector<std::string> texts(std::begin(kWords), std::end(kWords));
  for (int t = 0; t < 3; ++t) {
    auto idx = m.name_index(t);
    for (const std::string& w : texts) {
      auto eq = b.lookup_by_property_eq(kTypeNames[t], "name", w);
      auto pre = b.lookup_by_property_prefix(kTypeNames[t], "name", w.substr(0, 2), 3);
      // A type without live nodes answers none, while a type with nodes but no match answers an
      // empty list.
      if (idx.empty()) {
        EXPECT_FALSE(eq);
        EXPECT_FALSE(pre);
        continue;
      }
      EXPECT_EQ(eq, eq_hits(idx, w)) << kTypeNames[t] << " " << w;
      // For the word "b" the two-letter cut is just "b", so it also matches banana and band, and
      // the limit of 3 can cut the list short.
      EXPECT_EQ(pre, prefix_hits(idx, w.substr(0, 2), 3)) << kTypeNames[t] << " " << w;
    }
  }
  auto all = m.name_index(std::nullopt);
  for (const std::string& w : texts) {
    if (all.empty()) {
      EXPECT_FALSE(b.lookup_by_property_eq_any_type("name", w));
      continue;
    }
    EXPECT_EQ(b.lookup_by_property_eq_any_type("name", w), eq_hits(all, w));
    EXPECT_EQ(b.lookup_by_property_prefix_any_type("name", w.substr(0, 1), 4), prefix_hits(all, w.substr(0, 1), 4));
  }
}

// ---- random sequences ---------------------------------------------------------------------

enum class FormCase { Memory, Mapped, RecordingOverMapped };

struct RandomCase {
  const char* name;
  FormCase form;
  // A fixed seed makes a failing sequence repeat exactly.
  uint32_t seed;
  int steps;
};

GraphBackend make_form(FormCase f) {
  switch (f) {
    case FormCase::Memory: return GraphBackend::memory();
    case FormCase::Mapped: return GraphBackend::mapped();
    default: return GraphBackend::recording(GraphBackend::mapped());
  }
}

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class BackendRandom : public ::testing::TestWithParam<RandomCase> {};

// Applies one random sequence to the backend and to the model and compares them along the way.
// Random choices are drawn from the model alone, so two forms with the same seed and step count
// see the same operations. Returned indices are compared too, so a backend that reuses slots in
// another order fails at the next insertion.
TEST_P(BackendRandom, MatchesReferenceModel) {
  const RandomCase& c = GetParam();
  GraphBackend b = make_form(c.form);
  const bool mapped = c.form != FormCase::Memory;
  Model m;
  std::mt19937 rng(c.seed);
  // `n` must be at least 1, since n - 1 would wrap around at 0. This is why the cases below leave
  // early when the model has no node or edge to choose from.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto any_of = [&](auto& map) {
    auto it = map.begin();
    std::advance(it, pick(map.size()));
    return it->first;
  };
  // add node, add edge, remove edge, remove node, retype edge, rename node,
  // edge to a dead node
  std::discrete_distribution<int> op({4, 8, 3, 1, 1, 1, 1});
  // The weights add up to 19, so on average 8 of 19 steps add an edge and 1 of 19 removes a node,
  // and the graph tends to grow. A step that finds nothing to act on still counts.
  for (int step = 0; step < c.steps; ++step) {
    switch (op(rng)) {
      case 0: {
        // The step number makes ids unique. Titles come from the same words as names, so a node
        // found by its title can share a key with one found by its name.
        Model::Node nd{int(pick(3)), "id" + std::to_string(step), kWords[pick(5)], std::nullopt};
        if (pick(3) != 0) nd.name = kWords[pick(5)];
        auto got = b.add_node(map_node(intern_key(kTypeNames[nd.type]), Value::string(nd.id),
                                       Value::string(nd.title), nd.name));
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, m.add_node(nd));
        break;
      }
      case 1: {
        if (m.nodes.empty()) break;
        // One draw in eight forces a self-loop, which chance alone would rarely give in a large
        // graph.
        uint32_t s = any_of(m.nodes), t = pick(8) == 0 ? s : any_of(m.nodes);
        InternedKey type = pick(2) ? kR : kS;
        auto got = b.add_edge(s, t, EdgeData(type, {}));
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, m.add_edge(s, t, type));
        break;
      }
      case 2: {
        if (m.edges.empty()) break;
        uint32_t e = any_of(m.edges);
        auto got = b.remove_edge(e);
        ASSERT_TRUE(got);
        // Read before the model drops the edge, because m.edges[e] would insert an empty entry
        // afterwards.
        EXPECT_EQ(got->connection_type, m.edges[e].type);
        m.remove_edge(e);
        // A second removal must fail. If it freed the slot again, one index could later be handed
        // out for two edges.
        EXPECT_FALSE(b.remove_edge(e));
        break;
      }
      case 3: {
        if (m.nodes.empty()) break;
        uint32_t n = any_of(m.nodes);
        ASSERT_TRUE(b.remove_node(n));
        m.remove_node(n);
        break;
      }
      case 4: {
        if (m.edges.empty()) break;
        uint32_t e = any_of(m.edges);
        // Retyping changes the edge in place: its index and stamp stay, so it keeps its position
        // in the lists of both ends.
        m.edges[e].type = (m.edges[e].type == kR ? kS : kR);
        ASSERT_TRUE(b.set_connection_type(e, m.edges[e].type));
        break;
      }
      case 5: {
        if (m.nodes.empty()) break;
        uint32_t n = any_of(m.nodes);
        // The change goes through a raw pointer, so the backend does not see the write itself. The
        // mapped form must therefore drop its property indexes when it hands the pointer out.
        NodeData* w = b.node_weight_mut(n);
        ASSERT_NE(w, nullptr);
        std::string name = kWords[pick(5)];
        ASSERT_TRUE(w->properties.insert(kName, Value::string(name)));
        m.nodes[n].name = name;
        break;
      }
      case 6: {
        if (m.nodes.empty()) break;
        // Uses the slot freed last or, if there is none, the first index not yet in use. Both
        // directions must be refused without taking an edge slot, or the next successful add_edge
        // would return a different index from the model's.
        uint32_t dead = m.free_nodes.empty() ? m.node_slots : m.free_nodes.back();
        EXPECT_FALSE(b.add_edge(any_of(m.nodes), dead, EdgeData(kR, {})));
        EXPECT_FALSE(b.add_edge(dead, any_of(m.nodes), EdgeData(kR, {})));
        break;
      }
    }
    // Comparing is costly, so it happens at step 0 and every 20th step after it. Caches filled by
    // one comparison are still there for the next 20 mutations, which is what exposes a missed
    // invalidation.
    if (step % 20 == 0) {
      ASSERT_NO_FATAL_FAILURE(expect_matches(b, m, mapped));
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_matches(b, m, mapped));

  // A clone answers the same and continues with the same slot reuse.
  GraphBackend copy = b.clone();
  ASSERT_NO_FATAL_FAILURE(expect_matches(copy, m, mapped));
  if (!m.nodes.empty() && !m.edges.empty()) {
    uint32_t e = m.edges.begin()->first;
    // The slot just freed is on top of both free lists, so both adds below must return `e`,
    // whatever older vacant slots the clone carried over.
    ASSERT_TRUE(copy.remove_edge(e) && b.remove_edge(e));
    uint32_t s = m.nodes.begin()->first;
    EXPECT_EQ(*copy.add_edge(s, s, EdgeData(kR, {})), e);
    EXPECT_EQ(*b.add_edge(s, s, EdgeData(kR, {})), e);
  }
}

// Memory and Mapped share seed 11 and 400 steps and so run the same sequence, as do the two cases
// with seed 13. The lambda supplies the test name suffix, which must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, BackendRandom,
    ::testing::Values(RandomCase{"Memory", FormCase::Memory, 11, 400},
                      RandomCase{"Mapped", FormCase::Mapped, 11, 400},
                      RandomCase{"RecordingOverMapped", FormCase::RecordingOverMapped, 12, 300},
                      RandomCase{"MemoryOtherSeed", FormCase::Memory, 13, 300},
                      RandomCase{"MappedOtherSeed", FormCase::Mapped, 13, 300}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- recording wrapper ----------------------------------------------------------------------

TEST(RecordingBackend, EveryReadLogsItsNameOncePerWrapper) {
  // The graph is filled before it is wrapped, so both logs are empty when the reads begin.
  GraphBackend inner = GraphBackend::mapped();
  uint32_t a = *inner.add_node(node_of("A", "a", "apple"));
  uint32_t b = *inner.add_node(node_of("A", "b"));
  uint32_t e = *inner.add_edge(a, b, EdgeData(kR, {}));
  GraphBackend outer = GraphBackend::recording(GraphBackend::recording(std::move(inner)));
  const RecordingGraph* r1 = outer.as_recording();
  ASSERT_NE(r1, nullptr);
  const RecordingGraph* r2 = r1->inner().as_recording();
  ASSERT_NE(r2, nullptr);
  // A wrapper has no mode name of its own; the name has to be asked of the innermost backend.
  EXPECT_EQ(outer.storage_mode_name(), std::nullopt);
  EXPECT_EQ(r2->inner().storage_mode_name(), "mapped");

  struct Case {
    const char* name;
    std::function<void(const GraphBackend&)> call;
  };
  // The rows follow the numeric order of ReadOp, which the loop after them relies on. Iterators
  // returned here are not drained: asking for one is already the read that gets logged.
  const std::vector<Case> cases = {
      {"edge_count", [](auto& g) { g.edge_count(); }},
      {"node_bound", [](auto& g) { g.node_bound(); }},
      {"node_count", [](auto& g) { g.node_count(); }},
      {"edge_weight", [&](auto& g) { g.edge_weight(e); }},
      {"get_node_id", [&](auto& g) { g.get_node_id(a); }},
      {"node_weight", [&](auto& g) { g.node_weight(a); }},
      {"str_prop_eq", [&](auto& g) { g.str_prop_eq(a, kName, "apple"); }},
      {"edge_indices", [](auto& g) { g.edge_indices(); }},
      {"edge_weights", [](auto& g) { g.edge_weights(); }},
      {"node_indices", [](auto& g) { g.node_indices(); }},
      {"node_type_of", [&](auto& g) { g.node_type_of(a); }},
      {"reset_arenas", [](auto& g) { g.reset_arenas(); }},
      {"edge_endpoints", [&](auto& g) { g.edge_endpoints(e); }},
      {"edges_directed", [&](auto& g) { g.edges_directed(a, Out); }},
      {"get_node_title", [&](auto& g) { g.get_node_title(a); }},
      {"edge_references", [](auto& g) { g.edge_references(); }},
      {"get_node_property", [&](auto& g) { g.get_node_property(a, kName); }},
      {"edge_endpoint_keys", [](auto& g) { g.edge_endpoint_keys(); }},
      {"lookup_peer_counts", [](auto& g) { g.lookup_peer_counts(kR); }},
      {"neighbors_directed", [&](auto& g) { g.neighbors_directed(a, In); }},
      {"iter_peers_filtered", [&](auto& g) { g.iter_peers_filtered(a, Out, kR); }},
      {"count_edges_filtered", [&](auto& g) { (void)g.count_edges_filtered(a, Out, kR, std::nullopt, std::nullopt); }},
      {"neighbors_undirected", [&](auto& g) { g.neighbors_undirected(a); }},
      {"lookup_by_property_eq", [](auto& g) { g.lookup_by_property_eq("A", "name", "apple"); }},
      {"edges_directed_filtered", [&](auto& g) { g.edges_directed_filtered(a, Out, kR); }},
      {"lookup_by_property_prefix", [](auto& g) { g.lookup_by_property_prefix("A", "name", "a", 1); }},
      {"count_edges_grouped_by_peer", [](auto& g) { (void)g.count_edges_grouped_by_peer(kR, Out, std::nullopt); }},
      {"sources_for_conn_type_bounded", [](auto& g) { g.sources_for_conn_type_bounded(kR, true, 1); }},
      {"lookup_by_property_eq_any_type", [](auto& g) { g.lookup_by_property_eq_any_type("name", "x"); }},
      {"lookup_by_property_prefix_any_type", [](auto& g) { g.lookup_by_property_prefix_any_type("name", "x", 1); }},
      {"edges", [&](auto& g) { g.edges(a); }},
      {"find_edge", [&](auto& g) { g.find_edge(a, b); }},
  };
  // Ensures there is one row per operation and keeps cases[i] in range in the later loop.
  ASSERT_EQ(cases.size(), kReadOpCount);
  std::vector<std::string_view> want;
  for (const Case& c : cases) {
    // The logs are compared with all names so far, so a read that internally used another logged
    // read would show up as an extra entry. Comparing both logs shows that the outer wrapper
    // passes the same operation on to the inner one.
    c.call(outer);
    want.push_back(c.name);
    ASSERT_EQ(r1->log(), want) << c.name;
    ASSERT_EQ(r2->log(), want) << c.name;
  }
  for (size_t i = 0; i < kReadOpCount; ++i)
    EXPECT_EQ(read_op_name(static_cast<ReadOp>(i)), cases[i].name);

  // Mutations and the unwrapping accessors log nothing, and reach the
  // innermost backend.
  uint32_t c = *outer.add_node(node_of("B", "c"));
  uint32_t e2 = *outer.add_edge(c, a, EdgeData(kS, {}));
  ASSERT_NE(outer.node_weight_mut(c), nullptr);
  ASSERT_TRUE(outer.set_connection_type(e2, kR));
  ASSERT_TRUE(outer.remove_edge(e2));
  // Index 99 does not exist, so this covers a failing mutation as well: it must leave the logs
  // alone too.
  EXPECT_FALSE(outer.add_edge(c, 99, EdgeData(kS, {})));
  ASSERT_TRUE(outer.remove_node(c));
  EXPECT_FALSE(outer.is_disk());
  // Counts on the unwrapped graph. Calling outer.node_count() here would add an entry and break
  // the size checks below.
  EXPECT_EQ(outer.as_stable_digraph().node_count(), 2u);
  EXPECT_NE(outer.as_mapped(), nullptr);
  outer.clear_conn_type_cache();
  outer.clear_node_type_cache();
  EXPECT_EQ(r1->log_size(), kReadOpCount);
  EXPECT_EQ(r2->log_size(), kReadOpCount);

  // A clone is wrapped the same way but starts with empty logs.
  GraphBackend copy = outer.clone();
  ASSERT_NE(copy.as_recording(), nullptr);
  ASSERT_NE(copy.as_recording()->inner().as_recording(), nullptr);
  // This read is the clone's first, so its log must hold just this name, and the original's log
  // must not grow.
  EXPECT_EQ(copy.node_count(), 2u);
  EXPECT_EQ(copy.as_recording()->log(), (std::vector<std::string_view>{"node_count"}));
  EXPECT_EQ(r1->log_size(), kReadOpCount);
}

// ---- deadlines ------------------------------------------------------------------------------

struct FakeClock {
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  // Static because now() is, so every test has to reset both fields before it builds a
  // DeadlineRhythm.
  static inline int reads = 0;
  static inline time_point now_value{};
  static time_point now() {
    ++reads;
    return now_value;
  }
};

// The clock is read at visits 0, k, 2k and so on, where k is kDeadlineCheckInterval. So k visits
// cost one read, k + 1 cost two and 2k + 1 cost three.
TEST(Deadline, RhythmReadsClockAtFirstAndEvery2To20thVisit) {
  struct Case {
    uint64_t visits;
    int reads;
  };
  for (const Case& c : {Case{1, 1}, Case{kDeadlineCheckInterval, 1}, Case{kDeadlineCheckInterval + 1, 2},
                        Case{2 * kDeadlineCheckInterval + 1, 3}}) {
    FakeClock::reads = 0;
    FakeClock::now_value = {};
    // The deadline is one second after the fake clock's standing time, so these visits cannot time
    // out.
    DeadlineRhythm<FakeClock> r(FakeClock::time_point{} + std::chrono::seconds(1));
    for (uint64_t i = 0; i < c.visits; ++i) ASSERT_TRUE(r.visit());
    EXPECT_EQ(FakeClock::reads, c.reads) << c.visits;
  }
  // A clock that passes the deadline is noticed at the next multiple.
  FakeClock::reads = 0;
  FakeClock::now_value = {};
  DeadlineRhythm<FakeClock> r(FakeClock::time_point{} + std::chrono::seconds(1));
  ASSERT_TRUE(r.visit());
  // The clock jumps to 2 s, past the deadline at 1 s, right after the first read. The next k - 1
  // visits still pass because they do not look at the clock; visit k does, and fails.
  FakeClock::now_value += std::chrono::seconds(2);
  for (uint64_t i = 1; i < kDeadlineCheckInterval; ++i) ASSERT_TRUE(r.visit());
  EXPECT_FALSE(r.visit());
  // Without a deadline the clock is never read.
  FakeClock::reads = 0;
  DeadlineRhythm<FakeClock> none(std::nullopt);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(none.visit());
  EXPECT_EQ(FakeClock::reads, 0);
}

TEST(Deadline, PassedDeadlineTimesOutWhenAnItemIsVisited) {
  // The first visit already reads the clock, so with a past deadline a walk over a single edge is
  // enough to time out.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "memory");
    GraphBackend b = mapped ? GraphBackend::mapped() : GraphBackend::memory();
    // Node `a` gets a self-loop of type S, which gives both of its directions something to visit,
    // while `lone` has no edges.
    uint32_t a = *b.add_node(node_of("A", "a")), lone = *b.add_node(node_of("B", "b"));
    ASSERT_TRUE(b.add_edge(a, a, EdgeData(kS, {})));
    // Wraps a clone, so that the plain and the recording form can be tested side by side.
    GraphBackend wrapped = GraphBackend::recording(b.clone());

    for (const GraphBackend* g : {&b, &wrapped}) {
      // An edge of another type is still visited: the walk fails.
      auto r = g->count_edges_filtered(a, Out, std::nullopt, std::nullopt, past);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Query timed out");
      EXPECT_FALSE(g->count_edges_filtered(a, In, std::nullopt, intern_key("A"), past));
      // Nothing to visit: 0.
      EXPECT_EQ(g->count_edges_filtered(lone, Out, kR, std::nullopt, past).value_or(99), 0u);
      // value_or(99) turns a timeout into a number that no case expects, so an error cannot pass
      // for a count of 0.
      EXPECT_EQ(g->count_edges_filtered(kNoIndex, Out, kR, std::nullopt, past).value_or(99), 0u);
    }
    // The only edge has type S. The memory form must still visit it to find that it is not R, and
    // so it times out.
    auto grouped = b.count_edges_grouped_by_peer(kR, Out, past);
    if (mapped) {
      // The mapped form answers from its cache and does not consult it.
      ASSERT_TRUE(grouped);
      EXPECT_TRUE(grouped->empty());
    } else {
      ASSERT_FALSE(grouped);
      EXPECT_EQ(grouped.error(), "Query timed out");
      // With no edges at all the memory form visits nothing, and the same past deadline does no
      // harm.
      EXPECT_TRUE(GraphBackend::memory().count_edges_grouped_by_peer(kR, Out, past));
    }
  }
  // Mapped with a connection type and a peer type walks the cached edges.
  GraphBackend m = GraphBackend::mapped();
  uint32_t x = *m.add_node(node_of("A", "x"));
  ASSERT_TRUE(m.add_edge(x, x, EdgeData(kR, {})));
  // Knowing the peer's type means visiting the edge, so the deadline is read. In the next call the
  // run for type S is empty and the answer is 0.
  EXPECT_FALSE(m.count_edges_filtered(x, Out, kR, intern_key("A"), past));
  EXPECT_EQ(m.count_edges_filtered(x, Out, kS, intern_key("A"), past).value_or(99), 0u);
  // Without a peer type the count is the length of the cached run: nothing
  // is visited, so the deadline is not read.
  EXPECT_EQ(m.count_edges_filtered(x, Out, kR, std::nullopt, past).value_or(99), 1u);
}

// ---- forms ----------------------------------------------------------------------------------

TEST(Backend, StorageModesAndEmptyForms) {
  struct Case {
    const char* mode;
    bool ok;
    const char* needle;
  };
  // Mode names are case-sensitive, "disk" is refused with a message of its own, and an empty name
  // is quoted in the error. The needle is used only for the refused rows.
  for (const Case& c : {Case{"memory", true, ""}, Case{"mapped", true, ""},
                        Case{"disk", false, "a disk graph needs a path"},
                        Case{"Memory", false, "expected 'memory' or 'mapped'"},
                        Case{"", false, "found \"\""}}) {
    auto b = GraphBackend::for_storage_mode(c.mode);
    ASSERT_EQ(b.has_value(), c.ok) << c.mode;
    if (!c.ok) {
      EXPECT_NE(b.error().message().find(c.needle), std::string::npos) << b.error().message();
      continue;
    }
    EXPECT_EQ(b->storage_mode_name(), c.mode);
    EXPECT_FALSE(b->is_disk());
    // The values are unsigned counts, so a sum of 0 means that all three are 0.
    EXPECT_EQ(b->node_count() + b->edge_count() + b->node_bound(), 0u);
    EXPECT_FALSE(b->node_indices().next());
    EXPECT_FALSE(b->edge_indices().next());
    EXPECT_FALSE(b->edge_references().next());
    EXPECT_FALSE(b->edge_weights().next());
    EXPECT_FALSE(b->edge_endpoint_keys().next());
    EXPECT_TRUE(b->count_edges_grouped_by_peer(kR, Out, std::nullopt)->empty());
  }
  EXPECT_EQ(GraphBackend().form(), GraphBackend::Form::Memory);
}

TEST(Backend, BoxedIteratorsSkipAndHint) {
  GraphBackend b = GraphBackend::memory();
  uint32_t a = *b.add_node(node_of("A", "a"));
  // All edges are self-loops of one node; the odd indices have type R and the even ones type S.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(b.add_edge(a, a, EdgeData(i % 2 ? kR : kS, {})));
  ASSERT_TRUE(b.remove_edge(1));  // slot 1 vacant: 5 live edges in 6 slots

  auto w = b.edge_weights();
  // Vacant slots are found only by walking, so the lower bound is 0 and the upper bound is the
  // number of slots left, here 6 for 5 live edges.
  EXPECT_EQ(w.size_hint(), (SizeHint{0, 6}));
  EXPECT_EQ(w.advance_by(2), 0u);  // skips edges 0 and 2
  // Reaching edge 2 passed slots 0, 1 and 2, the vacant one included, which leaves 3 slots.
  EXPECT_EQ(w.size_hint(), (SizeHint{0, 3}));
  // advance_by returns the number of steps it could not take: 5 asked less edges 3, 4 and 5 gives
  // 2.
  EXPECT_EQ(w.advance_by(5), 2u);  // three were left
  EXPECT_FALSE(w.next());

  auto keys = b.edge_endpoint_keys();
  EXPECT_EQ(keys.size_hint(), (SizeHint{0, std::nullopt}));
  auto third = keys.nth(2);  // edges 0, 2, 3 -> the third live one is 3
  ASSERT_TRUE(third);
  EXPECT_EQ(third->connection_type, kR);
  // nth counts from 0 and uses items up. Only edges 4 and 5 are left, so a third one does not
  // exist.
  EXPECT_FALSE(keys.nth(2));

  // Peers of type R, newest first: edges 5, 3 (1 was removed).
  auto peers = b.iter_peers_filtered(a, In, kR);
  EXPECT_EQ(peers.size_hint(), (SizeHint{0, std::nullopt}));
  EXPECT_EQ(peers.nth(1), (PeerEdge{a, 3}));
  EXPECT_FALSE(peers.next());
}

TEST(Backend, CloneRemapsColumnarCellsAndReadsStoreIds) {
  StringInterner interner;
  const InternedKey age = interner.get_or_intern("age");
  const InternedKey type = interner.get_or_intern("P");
  SharedSlots layout(PropertySlots::from_keys({age}).value());
  ColumnStore store = ColumnStore::create(layout, {}, interner);
  // A row is built from one id, one title and one property row, pushed in step. Row 0 has values
  // throughout; row 1 has a null id, a null title and no properties.
  store.push_id(Value::string("p0"));
  store.push_title(Value::string("P zero"));
  store.push_row({{age, Value::int64(40)}});
  store.push_id(Value::null());
  store.push_title(Value::null());
  store.push_row({});
  auto cell = SharedStoreCell::make(Cow<ColumnStore>(std::move(store)));

  GraphBackend b = GraphBackend::mapped();
  uint32_t n0 = *b.add_node(NodeData(type, Value::null(), Value::null(), PropertyStorage::columnar(cell, 0)));
  // A columnar node whose store holds no id keeps its inline value.
  uint32_t n1 = *b.add_node(NodeData(type, Value::null(), Value::null(), PropertyStorage::columnar(cell, 1)));
  // Points to the same empty row 1 as the node before, but with inline values, which must show
  // because the store has none.
  uint32_t n2 = *b.add_node(NodeData(type, Value::int64(7), Value::string("seven"), PropertyStorage::columnar(cell, 1)));

  EXPECT_EQ(b.get_node_id(n0), Value::string("p0"));
  EXPECT_EQ(b.get_node_title(n0), Value::string("P zero"));
  EXPECT_EQ(b.get_node_id(n1), Value::null());
  EXPECT_EQ(b.get_node_title(n1), Value::null());
  EXPECT_EQ(b.get_node_id(n2), Value::int64(7));
  EXPECT_EQ(b.get_node_property(n0, age), Value::int64(40));
  EXPECT_EQ(b.get_node_property(n1, age), std::nullopt);
  // The property exists as the integer 40, and text does not match a number: the answer is 0 for
  // different, not 2 for absent.
  EXPECT_EQ(b.str_prop_eq(n0, age, "40"), 0);
  EXPECT_EQ(b.str_prop_eq(n1, age, "40"), 2);
  // The "id" fall-back indexes String ids only.
  EXPECT_EQ(b.lookup_by_property_eq("P", "id", "p0"), (std::vector<uint32_t>{n0}));

  StoreCellRemap remap;
  SharedStoreCell entry = remap.remap(cell);  // the graph copy's column-store entry
  // The same remap must serve the store entry and the clone. That is what makes the copied nodes
  // and the entry share one cell, while the original's nodes stay on the old one.
  GraphBackend copy = b.clone(remap);
  for (uint32_t n : {n0, n1, n2}) {
    const auto* col = copy.node_weight(n)->properties.as_columnar();
    ASSERT_NE(col, nullptr);
    EXPECT_EQ(col->cell, entry);
    EXPECT_EQ(b.node_weight(n)->properties.as_columnar()->cell, cell);
  }
  EXPECT_EQ(copy.get_node_id(n0), Value::string("p0"));

  absl::flat_hash_map<InternedKey, SharedStoreCell> stores = {{type, cell}};
  EXPECT_EQ(columnar_heap_bytes(stores), cell->store->heap_bytes());
  EXPECT_GT(columnar_heap_bytes(stores), 0u);
}

// ---- mapped caches --------------------------------------------------------------------------

TEST(MappedCaches, MutationsEmptyTheCachesTheyCouldMakeStale) {
  GraphBackend b = GraphBackend::mapped();
  // Gives a direct view of the caches, so the checks can tell an emptied cache from one that a
  // lookup has already rebuilt.
  const MappedGraph& m = *b.as_mapped();
  uint32_t a = *b.add_node(node_of("A", "a", "apple"));
  uint32_t c = *b.add_node(node_of("A", "c", "cherry"));
  ASSERT_TRUE(b.add_edge(a, c, EdgeData(kR, {})));

  // Taken before any mutation and held to the end, to show later that an entry outlives its
  // removal from the cache.
  auto entry = m.conn_type_cache.get_or_build(m.graph, kR);
  EXPECT_EQ(b.lookup_by_property_eq("A", "name", "apple"), (std::vector<uint32_t>{a}));
  EXPECT_EQ(b.lookup_by_property_eq_any_type("name", "cherry"), (std::vector<uint32_t>{c}));

  // Adding a node empties the property indexes only; the next lookup finds it.
  uint32_t a2 = *b.add_node(node_of("A", "a2", "apple"));
  // The cache checks must come before the next lookup, since that lookup builds the property index
  // again.
  EXPECT_TRUE(m.conn_type_cache.contains(kR));
  EXPECT_EQ(m.property_index_cache.size() + m.global_property_index_cache.size(), 0u);
  EXPECT_EQ(b.lookup_by_property_eq("A", "name", "apple"), (std::vector<uint32_t>{a, a2}));

  // Changing a node through node_weight_mut likewise.
  ASSERT_TRUE(b.node_weight_mut(c)->properties.insert(kName, Value::string("apple")));
  EXPECT_EQ(b.lookup_by_property_eq_any_type("name", "apple"), (std::vector<uint32_t>{a, c, a2}));

  // Edge mutations empty the connection-type cache; an entry taken before
  // stays usable by its holder.
  for (int which = 0; which < 3; ++which) {
    // Builds the entry anew in each round, so its absence after the mutation is due to that
    // mutation alone.
    ASSERT_TRUE(m.conn_type_cache.get_or_build(m.graph, kR));
    if (which == 0) {
      ASSERT_TRUE(b.add_edge(c, a, EdgeData(kR, {})));
    }
    if (which == 1) {
      // Edge 0 already has type R, so even a call that changes nothing empties the cache.
      ASSERT_TRUE(b.set_connection_type(0, kR));
    }
    if (which == 2) {
      ASSERT_TRUE(b.remove_edge(0));
    }
    EXPECT_FALSE(m.conn_type_cache.contains(kR)) << which;
    // The "name" index built by the lookup before the loop must survive, because edges do not
    // affect property values.
    EXPECT_EQ(m.global_property_index_cache.size(), 1u) << which;
  }
  // The old entry still lists `a` as the only source. A fresh one lists only `c`, because edge 0
  // from `a` is gone and edge 1 runs from `c` to `a`.
  EXPECT_EQ(entry->out_edges.nodes, (std::vector<uint32_t>{a}));
  EXPECT_EQ(b.sources_for_conn_type_bounded(kR, false, 0), (std::vector<uint32_t>{c}));

  // A type without edges has an entry with empty groupings and counts.
  auto none = m.conn_type_cache.get_or_build(m.graph, intern_key("nothing"));
  EXPECT_TRUE(none->out_edges.nodes.empty() && none->in_edges.edges.empty());
  // The offsets have one more element than the nodes, so an empty grouping still holds a single 0.
  EXPECT_EQ(none->out_edges.offsets, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(none->in_counts.empty() && none->out_counts.empty());
  EXPECT_EQ(b.sources_for_conn_type_bounded(intern_key("nothing"), false, 0), std::vector<uint32_t>{});
  EXPECT_TRUE(b.lookup_peer_counts(intern_key("nothing"))->empty());

  // The copy of a mapped backend starts with empty caches.
  GraphBackend copy = b.clone();
  EXPECT_EQ(copy.as_mapped()->property_index_cache.size(), 0u);
  EXPECT_FALSE(copy.as_mapped()->conn_type_cache.contains(intern_key("nothing")));
}

TEST(MappedCaches, ConcurrentReadersBuildAndShareEntries) {
  GraphBackend b = GraphBackend::mapped();
  // Type and word repeat every 15 nodes, so each type has several nodes named "band"; type A has
  // nodes 3, 18, 33 and so on up to 198.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(b.add_node(node_of(kTypeNames[i % 3], "n" + std::to_string(i), kWords[i % 5])));
  for (uint32_t i = 0; i < 600; ++i) ASSERT_TRUE(b.add_edge(i % 200, (i * 7) % 200, EdgeData(i % 2 ? kR : kS, {})));
  const GraphBackend& reader = b;
  // Sized before the threads start. A thread writes only its own element, so the results need no
  // lock.
  std::vector<std::vector<uint32_t>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto hits = reader.lookup_by_property_eq(kTypeNames[t % 3], "name", "band");
        auto sources = reader.sources_for_conn_type_bounded(t % 2 ? kR : kS, false, 0);
        auto count = reader.count_edges_filtered(uint32_t(round), Out, kR, std::nullopt, std::nullopt);
        // A missing answer, or one that differs from the previous round, stores a marker that
        // cannot equal the expected list, so the failure is reported by the main thread after the
        // join.
        if (!hits || !sources || !count || (round > 0 && *hits != seen[t])) {
          seen[t] = {kNoIndex};
          break;
        }
        seen[t] = *hits;
      }
    });
  for (auto& th : threads) th.join();
  // Runs after the join and takes the expected list from a copy queried by one thread.
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(seen[t], *GraphBackend(b).lookup_by_property_eq(kTypeNames[t % 3], "name", "band")) << t;
}

TEST(MappedCaches, BuildEntryGroupsByNodeAscending) {
  // The lists are given out of order to show that nodes get sorted while the edges within one list
  // keep their order.
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> lists = {{9, {4, 7}}, {2, {1}}, {5, {0, 3, 8}}};
  EdgeCsr csr = ConnTypeCache::build_entry(std::move(lists));
  EXPECT_EQ(csr.nodes, (std::vector<uint32_t>{2, 5, 9}));
  // Node i owns the edges from offsets[i] up to, but not including, offsets[i + 1]. Node 5 is at
  // position 1, so it owns positions 1 to 3, which hold 0, 3 and 8.
  EXPECT_EQ(csr.offsets, (std::vector<uint32_t>{0, 1, 4, 6}));
  EXPECT_EQ(csr.edges, (std::vector<uint32_t>{1, 0, 3, 8, 4, 7}));
  auto of5 = csr.edges_of(5);
  EXPECT_EQ(std::vector<uint32_t>(of5.begin(), of5.end()), (std::vector<uint32_t>{0, 3, 8}));
  // 3 falls between two stored nodes and 10 lies past the last one, so both ways of missing are
  // covered.
  EXPECT_TRUE(csr.edges_of(3).empty());
  EXPECT_TRUE(csr.edges_of(10).empty());
}

TEST(SortedPropertyIndex, BuildFallbacksAndLookups) {
  StableGraph g;
  const InternedKey label = intern_key("label"), nid = intern_key("nid");
  auto add = [&](NodeData d) { return *g.add_node(std::move(d)); };
  PropertyMap with_int;
  with_int[label] = Value::int64(5);
  with_int[nid] = Value::int64(5);
  PropertyMap with_label;
  with_label[label] = Value::string("ab");
  // 0: title only; 1: String label "ab"; 2: Int64 label, Int64 id;
  // 3: title "ab"; 4: String id "ab", non-String title; 5: another type.
  uint32_t n0 = add(map_node(intern_key("T"), Value::int64(1), Value::string("abc")));
  uint32_t n1 = add(NodeData(intern_key("T"), Value::int64(2), Value::string("zz"), PropertyStorage::from_map(with_label)));
  // Neither the label nor the title of this node is a String, so it must not appear under "label"
  // at all.
  uint32_t n2 = add(NodeData(intern_key("T"), Value::int64(3), Value::int64(3), PropertyStorage::from_map(with_int)));
  uint32_t n3 = add(map_node(intern_key("T"), Value::int64(4), Value::string("ab")));
  uint32_t n4 = add(map_node(intern_key("T"), Value::string("ab"), Value::null()));
  uint32_t n5 = add(map_node(intern_key("U"), Value::string("ab"), Value::string("ab")));
  (void)n2;

  struct Case {
    const char* property;
    std::optional<std::string_view> type;
    std::vector<std::string> keys;
    std::vector<uint32_t> ids;
  };
  const std::vector<Case> cases = {
      // A String property wins over the title; an Int64 one falls back.
      {"label", "T", {"ab", "ab", "abc"}, {n1, n3, n0}},
      {"label", std::nullopt, {"ab", "ab", "ab", "abc"}, {n1, n3, n5, n0}},
      // The id fall-back takes String ids only; the Int64 "nid" is skipped.
      {"nid", "T", {"ab"}, {n4}},
      {"qid", std::nullopt, {"ab", "ab"}, {n4, n5}},
      // No fall-back for other names.
      {"colour", "T", {}, {}},
  };
  for (const Case& c : cases) {
    auto idx = SortedPropertyIndex::build(g, c.type, c.property);
    // Keys and ids are parallel arrays sorted by text and then by node index, which is why n1
    // comes before n3 for the shared key "ab".
    EXPECT_EQ(idx.keys, c.keys) << c.property;
    EXPECT_EQ(idx.ids, c.ids) << c.property;
  }

  auto idx = SortedPropertyIndex::build(g, std::nullopt, "label");
  EXPECT_EQ(idx.lookup_eq("ab"), (std::vector<uint32_t>{n1, n3, n5}));
  EXPECT_EQ(idx.lookup_eq("a"), std::vector<uint32_t>{});  // a proper prefix matches nothing
  EXPECT_EQ(idx.lookup_eq("abcd"), std::vector<uint32_t>{});
  // A limit of 0 gives an empty list even though matches exist, and the empty prefix in the next
  // call matches every key, so there only the limit ends the list.
  EXPECT_EQ(idx.lookup_prefix("ab", 0), std::vector<uint32_t>{});
  EXPECT_EQ(idx.lookup_prefix("", 2), (std::vector<uint32_t>{n1, n3}));
  EXPECT_EQ(idx.lookup_prefix("abc", 9), (std::vector<uint32_t>{n0}));
  EXPECT_EQ(idx.lookup_prefix("a", 9), (std::vector<uint32_t>{n1, n3, n5, n0}));
  EXPECT_EQ(idx.lookup_prefix("b", 9), std::vector<uint32_t>{});

  // Byte order: a byte >= 0x80 sorts after ASCII.
  StableGraph h;
  // The title starts with byte 0xC3, above 'z' at 0x7A. Comparing signed chars would make it
  // negative and sort it first, so the keys must compare as unsigned bytes.
  ASSERT_TRUE(h.add_node(map_node(intern_key("T"), Value::int64(0), Value::string("\xc3\xa9"))));
  ASSERT_TRUE(h.add_node(map_node(intern_key("T"), Value::int64(1), Value::string("z"))));
  EXPECT_EQ(SortedPropertyIndex::build(h, "T", "name").keys,
            (std::vector<std::string>{"z", "\xc3\xa9"}));
}

}  // namespace
}  // namespace ombrix
