// The pattern matcher over small graphs: start candidates (with and without
// indexes), single hops, hop ranges in both forms, bindings, limits,
// deadlines and the worker-pool step.
#include "graph/core/pattern_matching/matcher.h"

#include "graph/core/pattern_matching/element_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "graph/dir_graph.h"
#include "oneapi/tbb/global_control.h"
#include "oneapi/tbb/task_arena.h"

namespace ombrix {
namespace {

// Runs the pattern matcher on small graphs and checks its matches, expansions, start candidates
// and error texts against hand-counted or separately computed answers. Builder fills a DirGraph
// and keeps its type lists and property names in step with it; context and parse turn that graph
// and a pattern text into inputs for pattern_match, pattern_expand, step_edges and
// node_candidates. node_rows then reduces matches to node indexes, so results from two graphs
// compare directly as long as both added their nodes in the same order. A MatchContext holds only
// a pointer to the graph, so the Builder must outlive its use.
class Builder {
 public:
  uint32_t node(const std::string& type, Value id, PropertyMap props = {}, Value title = Value::null()) {
    InternedKey t = g.interner.get_or_intern(type);
    uint32_t n = *g.graph.add_node(NodeData(t, std::move(id), std::move(title), PropertyStorage::from_map(std::move(props))));
    // Typed start nodes are read from this list, so a node added to the graph alone would be
    // missed by a pattern such as (n:P).
    g.type_indices.get_mut_or_insert(type).push_back(n);
    return n;
  }
  uint32_t edge(uint32_t s, uint32_t t, const std::string& type, PropertyPairs props = {}) {
    InternedKey k = g.interner.get_or_intern(type);
    return *g.graph.add_edge(s, t, EdgeData(k, std::move(props)));
  }
  DirGraph g;
  // Lets the storage test run one build routine over either backend; the names still have to be
  // interned here, as in the default constructor.
  explicit Builder(GraphBackend backend) : g(DirGraph::from_graph(std::move(backend))) { intern_names(); }
  // Property keys of the fixtures, with their names known to the interner.
  static InternedKey prop(const std::string& name) { return intern_key(name); }
  Builder() { intern_names(); }
  void intern_names() {
    // prop() computes a key without touching the interner, so each property name used by a fixture
    // has to be listed here for lookups by name, such as properties.at("w"), to work.
    for (const char* name : {"age", "w", "city"}) g.interner.get_or_intern(name);
  }
};

MatchContext context(const DirGraph& g, std::optional<size_t> max_results = std::nullopt) {
  MatchContext ctx;
  // Stored as a pointer: passing a temporary graph would leave the context dangling.
  ctx.graph = &g;
  ctx.max_results = max_results;
  return ctx;
}

Pattern parse(std::string_view text) {
  auto p = parse_pattern(text);
  EXPECT_TRUE(p.has_value()) << text;
  // A text that fails to parse is recorded as a test failure and yields an empty pattern, for
  // which pattern_match returns no matches.
  return p ? std::move(*p) : Pattern{};
}

uint32_t index_of(const MatchBinding& b) {
  // Node bindings come in two forms, and refs_only in the context selects NodeRef; accepting both
  // lets the helpers serve either setting.
  if (const auto* n = b.get_if<MatchBinding::Node>()) return n->index;
  if (const auto* r = b.get_if<MatchBinding::NodeRef>()) return r->index;
  ADD_FAILURE() << "not a node binding";
  return 0;
}

// (variable, node index) of the node bindings of every match, in order.
std::vector<std::vector<std::pair<std::string, uint32_t>>> node_rows(const std::vector<PatternMatch>& ms) {
  std::vector<std::vector<std::pair<std::string, uint32_t>>> rows;
  for (const PatternMatch& m : ms) {
    std::vector<std::pair<std::string, uint32_t>> row;
    // Connection and path bindings are filtered out first, because index_of reports a test failure
    // for anything that is not a node.
    for (const auto& [name, b] : m.bindings)
      if (b.get_if<MatchBinding::Node>() || b.get_if<MatchBinding::NodeRef>()) row.emplace_back(name, index_of(b));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> names_of(const PatternMatch& m) {
  std::vector<std::string> out;
  for (const auto& [name, b] : m.bindings) out.push_back(name);
  return out;
}

// ---- shapes and errors -----------------------------------------------------------------

TEST(PatternMatchShapes, HandBuiltPatternsAndEmptyOnes) {
  Builder b;
  b.node("P", Value::int64(1));
  MatchContext ctx = context(b.g);
  // An empty pattern is no error and gives no matches, even though the graph holds a node that a
  // pattern () would match.
  auto empty = pattern_match(ctx, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* what;
    std::vector<PatternElement> elements;
    const char* message;
  };
  // Elements must alternate node, connection, node. Each case breaks that rule at a different
  // position, and the message is compared in full, so a change of wording fails here too.
  const Case cases[] = {
      {"edge first", {EdgePattern{}}, "Pattern must start with a node in parentheses. Example: (n:Person) or ()"},
      {"edge at the end",
       {NodePattern{}, EdgePattern{}},
       "Edge pattern must be followed by a node pattern. Example: ()-[:KNOWS]->(n:Person)"},
      {"node for edge",
       {NodePattern{}, NodePattern{}, NodePattern{}},
       "Expected edge pattern after node. Use -[:TYPE]-> for outgoing, <-[:TYPE]- for incoming."},
      {"edge for node",
       {NodePattern{}, EdgePattern{}, EdgePattern{}},
       "Expected node pattern after edge. Complete the pattern with a node: ()-[:EDGE]->(node)"},
  };
  for (const Case& c : cases) {
    auto r = pattern_match(ctx, c.elements);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
}

TEST(PatternMatchShapes, DeadlineAlreadyPassed) {
  Builder b;
  uint32_t a = b.node("P", Value::int64(1));
  // The self-loop gives the pattern below a connection to follow, so the match gets as far as its
  // first step.
  b.edge(a, a, "K");
  MatchContext ctx = context(b.g);
  // One second in the past, so the first check that is made fails however fast the test runs.
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // Typed start nodes come from the type list, which checks no deadline;
  // the first step does.
  auto r = pattern_match(ctx, parse("(n:P)-[:K]->(m)").elements);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Query timed out");
  // An untyped scan checks before its first node.
  r = pattern_match(ctx, parse("(n {x: 1})").elements);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kNodeScanTimedOut));
}

// ---- bindings, limits, cycles -----------------------------------------------------------

class SmallGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    // Node i has id i and age 20 + i, so {age: 21} in a pattern picks node 1 and {age: 20} picks
    // node 0.
    for (int i = 0; i < 4; ++i) n_.push_back(b_.node("P", Value::int64(i), {{Builder::prop("age"), Value::int64(20 + i)}}));
    q_ = b_.node("Q", Value::int64(9));
    // 0 -> 1 -> 2 -> 0 (K), 0 -> 3 (K), 1 -> q (L), two parallel K from 3 to 1.
    b_.edge(n_[0], n_[1], "K", {{Builder::prop("w"), Value::int64(1)}});
    b_.edge(n_[1], n_[2], "K");
    b_.edge(n_[2], n_[0], "K");
    b_.edge(n_[0], n_[3], "K");
    b_.edge(n_[1], q_, "L");
    // The two parallel connections differ only in w, and their indexes are kept so that tests can
    // tell which one was taken.
    par1_ = b_.edge(n_[3], n_[1], "K", {{Builder::prop("w"), Value::int64(7)}});
    par2_ = b_.edge(n_[3], n_[1], "K", {{Builder::prop("w"), Value::int64(8)}});
  }
  std::vector<std::vector<std::pair<std::string, uint32_t>>> rows(std::string_view text,
                                                                  std::optional<size_t> max = std::nullopt) {
    auto r = pattern_match(context(b_.g, max), parse(text).elements);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
    // A failed match has already been reported above; the empty value keeps the test going, its
    // type taken from node_rows without evaluating the call.
    return r ? node_rows(*r) : decltype(node_rows({})){};
  }
  Builder b_;
  std::vector<uint32_t> n_;
  uint32_t q_ = 0, par1_ = 0, par2_ = 0;
};

TEST_F(SmallGraph, LimitsAndCounts) {
  EXPECT_EQ(rows("(n:P)", 2).size(), 2u);
  EXPECT_EQ(rows("(n:P)").size(), 4u);
  EXPECT_EQ(rows("(a)-[:K]->(b)", 1).size(), 1u);
  // Six K connections: 0 to 1, 1 to 2, 2 to 0, 0 to 3, and both parallel ones from 3 to 1, which
  // count separately. The L connection is left out.
  EXPECT_EQ(rows("(a)-[:K]->(b)").size(), 6u);
  EXPECT_EQ(rows("(a:P)-[:Nope]->(b)").size(), 0u);
  // A type name the graph does not know adds nothing to the alternatives and is no error, so only
  // 1 -> q over L remains.
  EXPECT_EQ(rows("()-[:L|Nope]->(x)").size(), 1u);
  EXPECT_EQ(rows("()-[:K|L]->(x:Q)").size(), 1u);
}

TEST_F(SmallGraph, RepeatedVariableClosesCycles) {
  auto r = rows("(a)-[:K]->(b)-[:K]->(c)-[:K]->(a)");
  // Only the triangle 0 -> 1 -> 2 -> 0, from each of its nodes.
  ASSERT_EQ(r.size(), 3u);
  for (const auto& row : r) {
    // The repeated variable is listed again where it recurs, so a row reads a, b, c, a; the first
    // and last entries must be the same node.
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0].second, row[3].second);
  }
}

TEST_F(SmallGraph, BoundNodesRestrictBothEnds) {
  MatchContext ctx = context(b_.g);
  // Both ends are fixed before the match starts, leaving only the connections from node 3 to node
  // 1 to be found.
  ctx.bound_nodes = {{"a", n_[3]}, {"b", n_[1]}};
  auto r = pattern_match(ctx, parse("(a)-[e:K]->(b)").elements);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);  // the two parallel connections
  std::set<uint32_t> edges;
  // Bindings follow the order of the pattern, so position 1 is e. Collecting indexes in a set
  // shows that two different connections were matched, not one of them twice.
  for (const PatternMatch& m : *r) edges.insert(m.bindings[1].second.get_if<MatchBinding::Edge>()->edge_index);
  EXPECT_EQ(edges, (std::set<uint32_t>{par1_, par2_}));
}

TEST_F(SmallGraph, EdgeBindingFollowsThePattern) {
  MatchContext ctx = context(b_.g);
  ctx.refs_only = true;
  // Age 21 selects node 1, which has three incoming K connections with w 1, 7 and 8; the property
  // test on the connection leaves only the first parallel one.
  auto r = pattern_match(ctx, parse("(a {age: 21})<-[e:K {w: 7}]-(b)").elements);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  const PatternMatch& m = r->front();
  EXPECT_EQ(names_of(m), (std::vector<std::string>{"a", "e", "b"}));
  ASSERT_NE(m.bindings[0].second.get_if<MatchBinding::NodeRef>(), nullptr);
  const auto* e = m.bindings[1].second.get_if<MatchBinding::Edge>();
  ASSERT_NE(e, nullptr);
  // Walked against its stored direction: source is where the step began.
  EXPECT_EQ(e->source_idx, n_[1]);
  EXPECT_EQ(e->target_idx, n_[3]);
  EXPECT_EQ(e->edge_index, par1_);
  EXPECT_EQ(e->properties.at("w").as_int64(), 7);
}

TEST_F(SmallGraph, AnonymousPathsAreNamedOnlyWhenNeeded) {
  // From node 0 exactly two hops lead to node 2 by way of 1, and to node 1 by way of 3. The
  // unnamed path still gets a binding, under a generated name.
  auto r = pattern_match(context(b_.g), parse("(a {age: 20})-[:K*2..2]->(b)").elements);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(names_of(r->front()), (std::vector<std::string>{"a", "__anon_vlpath_2", "b"}));

  Pattern p = parse("(a {age: 20})-[:K*2..2]->(b)");
  // With path information switched off the walk still finds its end nodes, but no path binding is
  // added under a generated name.
  std::get<EdgePattern>(p.elements[1]).needs_path_info = false;
  r = pattern_match(context(b_.g), p.elements);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(names_of(r->front()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SmallGraph, PathStepsNameTheConnectionTaken) {
  // From 3 against the stored direction of the K connections: 3 <- 0 only.
  MatchContext ctx = context(b_.g);
  // Parsing a whole pattern and taking its middle element is the short way to a connection pattern
  // for pattern_expand, which takes the source node and the target pattern separately.
  EdgePattern e = std::get<EdgePattern>(parse("()<-[:K*1..2]-()").elements[1]);
  auto xs = pattern_expand(ctx, n_[1], e, NodePattern{}, std::nullopt);
  ASSERT_TRUE(xs.has_value());
  // 1 <- 0 (the w=1 edge), 1 <- 3 over par2 first (newest first), then 2 hops.
  bool saw_parallel = false;
  for (const Expansion& x : *xs) {
    const auto* p = x.binding->get_if<MatchBinding::Path>();
    ASSERT_NE(p, nullptr);
    // One step is recorded per hop, and the last step's node is the node the expansion reports.
    ASSERT_EQ(p->path.size(), p->hops);
    EXPECT_EQ(p->source_idx, n_[1]);
    EXPECT_EQ(p->path.back().node_idx, x.target);
    for (const PathStep& s : p->path) {
      auto ends = b_.g.graph.edge_endpoints(s.edge_index);
      ASSERT_TRUE(ends.has_value());
      EXPECT_EQ(s.connection_type, intern_key("K"));
      if (s.edge_index == par1_ || s.edge_index == par2_) saw_parallel = true;
    }
    // Each step reached its node against the stored direction.
    uint32_t at = n_[1];
    // Follows the path by hand. For 1 <- 3 <- 0 the first connection is stored as 3 -> 1, so its
    // target is node 1 and at moves to 3; the next is stored as 0 -> 3, so its target is again at.
    for (const PathStep& s : p->path) {
      auto [src, dst] = *b_.g.graph.edge_endpoints(s.edge_index);
      EXPECT_EQ(dst, at);
      EXPECT_EQ(src, s.node_idx);
      at = s.node_idx;
    }
  }
  // Guards the loop above, which would pass without checking anything if the expansion came back
  // empty.
  EXPECT_TRUE(saw_parallel);
}

TEST(PatternExpandSingleHop, SelfLoopBothDirectionsAndLimit) {
  Builder b;
  uint32_t a = b.node("P", Value::int64(1));
  b.edge(a, a, "T");
  MatchContext ctx = context(b.g);
  EdgePattern both = std::get<EdgePattern>(parse("()-[:T]-()").elements[1]);
  auto xs = pattern_expand(ctx, a, both, NodePattern{}, std::nullopt);
  ASSERT_TRUE(xs.has_value());
  // Without a direction the loop is found twice, once as outgoing and once as incoming; the limit
  // of 1 below has to cut between these two.
  EXPECT_EQ(xs->size(), 2u);
  xs = pattern_expand(ctx, a, both, NodePattern{}, size_t{1});
  ASSERT_TRUE(xs.has_value());
  EXPECT_EQ(xs->size(), 1u);
}

TEST(PatternExpandTargets, SkipTypeCheckSparesReachedNodesOnly) {
  Builder b;
  uint32_t a = b.node("A", Value::int64(1));
  uint32_t c = b.node("C", Value::int64(2));
  b.edge(a, c, "T");
  MatchContext ctx = context(b.g);
  NodePattern want_b;
  // No node in this graph has type B, so whatever the expansion returns got there without a type
  // test.
  want_b.node_type = "B";
  // The range starts at 0 so that the source is itself a candidate end: zero hops offer a, one hop
  // offers c.
  EdgePattern e = std::get<EdgePattern>(parse("()-[:T*0..1]->()").elements[1]);
  e.skip_target_type_check = true;
  auto xs = pattern_expand(ctx, a, e, want_b, std::nullopt);
  ASSERT_TRUE(xs.has_value());
  // The zero-hop source (type A) is still type-tested; C is not.
  ASSERT_EQ(xs->size(), 1u);
  EXPECT_EQ(xs->front().target, c);
}

// The marks of a step decided for the whole graph cover every node, not
// only reached ones: with the type test skipped they would mark all of them
// and send the steps after it over the whole graph.
TEST(StepEdges, SkippedTypeTestStillMarksOnlyTheTargetType) {
  for (bool with_properties : {false, true}) {
    Builder b;
    uint32_t a = b.node("A", Value::int64(1), {{Builder::prop("age"), Value::int64(5)}});
    uint32_t c = b.node("B", Value::int64(2), {{Builder::prop("age"), Value::int64(5)}});
    // All three nodes have age 5, so in the variant with a property condition only the type can
    // tell c from the other two.
    uint32_t other = b.node("C", Value::int64(3), {{Builder::prop("age"), Value::int64(5)}});
    b.edge(a, c, "T");
    b.edge(other, a, "U");
    MatchContext ctx = context(b.g);
    Pattern p = parse(with_properties ? "(:A)-[:T]->(:B {age: 5})" : "(:A)-[:T]->(:B)");
    // A reference into p, so the flag set next changes the pattern itself and not a copy.
    auto& e = std::get<EdgePattern>(p.elements[1]);
    e.skip_target_type_check = true;
    const auto& target = std::get<NodePattern>(p.elements[2]);
    ConnectionTypeTest types = connection_type_test(b.g, e);
    auto t = step_edges(ctx, e, target, types);
    ASSERT_TRUE(t.has_value());
    // The marks are looked up by node index, so they must reach past the highest one, here other,
    // before the checks below may read them.
    ASSERT_GT(t->peers.size(), other);
    EXPECT_TRUE(t->peers[c]) << with_properties;
    EXPECT_FALSE(t->peers[a]) << with_properties;
    EXPECT_FALSE(t->peers[other]) << with_properties;
  }
}

// ---- hop ranges: both forms end every trail, the reachability form once per node ---------

// Per length up to `max`, the nodes a trail from `source` (a walk that takes
// no connection twice; nodes may repeat) of exactly that length ends at,
// by depth-first search over the connection records.
std::vector<std::set<uint32_t>> trail_layers(const DirGraph& g, uint32_t source, uint64_t max) {
  std::vector<std::set<uint32_t>> layers(max + 1);
  std::vector<uint32_t> taken;
  auto walk = [&](auto&& self, uint32_t node, uint64_t depth) -> void {
    layers[depth].insert(node);
    // Stops before a deeper call would write past the max + 1 layers.
    if (depth == max) return;
    for (EdgeRef ref : g.graph.edges_directed(node, Direction::Outgoing)) {
      // Compares connections and not nodes, so a trail may come back to a node over another
      // connection; entries are popped on return, so each branch sees only its own trail.
      if (std::find(taken.begin(), taken.end(), ref.index) != taken.end()) continue;
      taken.push_back(ref.index);
      self(self, ref.target, depth + 1);
      taken.pop_back();
    }
  };
  walk(walk, source, 0);
  return layers;
}

TEST(PatternExpandRanges, BothFormsEndEveryTrail) {
  // A graph with a cycle, a shortcut and a tail: 0->1, 1->2, 2->0, 0->2, 2->3.
  Builder b;
  std::vector<uint32_t> n;
  for (int i = 0; i < 5; ++i) n.push_back(b.node("P", Value::int64(i)));
  for (auto [s, t] : std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 0}, {0, 2}, {2, 3}, {3, 4}})
    b.edge(n[s], n[t], "K");
  MatchContext ctx = context(b.g);
  // Besides ordinary ranges, {0, 2} includes the start at zero hops, and {4, 2} is an empty range
  // that must give nothing.
  const std::pair<uint64_t, uint64_t> ranges[] = {{1, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}, {0, 2}, {3, 5}, {4, 2}};
  for (uint32_t source : n) {
    // 5 is the largest upper bound among the ranges; a range going higher would need more layers
    // here, or expected would miss its longest trails.
    auto trails = trail_layers(b.g, source, 5);
    // Breadth-first distances from the source over the adjacency lists.
    std::vector<uint64_t> dist(n.size(), UINT64_MAX);
    std::vector<uint32_t> queue{source};
    dist[source] = 0;
    // Loops by position because the queue grows while it is read, and push_back may move its
    // elements.
    for (size_t q = 0; q < queue.size(); ++q)
      for (uint32_t p : b.g.graph.neighbors_directed(queue[q], Direction::Outgoing))
        if (dist[p] == UINT64_MAX) {
          dist[p] = dist[queue[q]] + 1;
          queue.push_back(p);
        }
    for (auto [min, max] : ranges) {
      for (bool paths : {true, false}) {
        // Both forms end every trail in the range (the start too when one
        // returns to it); a node at zero hops is the start itself.
        std::set<uint32_t> expected;
        if (min == 0 && min <= max) expected.insert(source);
        // Layer 0 holds just the start, which the line above handles, so the union begins at
        // length 1. For source 0 and range 2..2 the trails 0-1-2, 0-2-0 and 0-2-3 give nodes 0, 2
        // and 3.
        for (uint64_t d = std::max<uint64_t>(min, 1); d <= max && d < trails.size(); ++d)
          expected.insert(trails[d].begin(), trails[d].end());
        EdgePattern e = std::get<EdgePattern>(parse("()-[:K*1..1]->()").elements[1]);
        // Replaces the range from the parsed text, which served only to obtain a K connection
        // pattern.
        e.var_length = std::pair{min, max};
        e.needs_path_info = paths;
        auto xs = pattern_expand(ctx, source, e, NodePattern{}, std::nullopt);
        ASSERT_TRUE(xs.has_value());
        std::set<uint32_t> got;
        std::multiset<uint32_t> seen;
        for (const Expansion& x : *xs) {
          got.insert(x.target);
          seen.insert(x.target);
          const auto* p = x.binding->get_if<MatchBinding::Path>();
          ASSERT_NE(p, nullptr);
          EXPECT_GE(p->hops, min);
          EXPECT_LE(p->hops, max);
          // The reachability form still reports a hop count but leaves the list of steps empty.
          EXPECT_EQ(p->path.size(), paths ? p->hops : 0u);
          if (paths) {
            std::set<uint32_t> edges;
            for (const PathStep& step : p->path) edges.insert(step.edge_index);
            EXPECT_EQ(edges.size(), p->path.size()) << "a path takes each connection once";
          } else if (min <= 1 && x.target != source) {
            EXPECT_EQ(p->hops, dist[x.target]) << "reported at its smallest hop count";
          }
        }
        EXPECT_EQ(got, expected) << "source " << source << " range " << min << ".." << max
                                 << (paths ? " paths" : " reachability");
        // The path form may report a node once for each trail that ends there, so counts are
        // checked only for the reachability form.
        if (!paths) {
          for (uint32_t t : got) EXPECT_EQ(seen.count(t), 1u) << "reported once";
        }
      }
    }
  }
}

// ---- start candidates: indexes never change the result ---------------------------------

TEST(NodeCandidates, SameWithAndWithoutIndexes) {
  Builder b;
  const InternedKey age = Builder::prop("age");
  const InternedKey city = Builder::prop("city");
  // Mixes equal numbers of different types, text that looks like a number or a list, null and
  // extreme values. 9007199254740993 has no exact double and rounds to 9007199254740992, the value
  // the two huge cases ask about.
  const Value ages[] = {Value::int64(30),       Value::float64(30.0),     Value::unique_id(30),
                        Value::string("30"),    Value::float64(40.5),     Value::int64(20),
                        Value::int64(-5),       Value::string("[\"x\"]"), Value::string("x"),
                        Value::null(),          Value::boolean(true),     Value::unique_id(4000000000u),
                        Value::float64(1e300),  Value::int64(9007199254740993)};
  int i = 0;
  for (const Value& v : ages) {
    // The alternating city splits the three numeric 30s: ids 0 and 2 are in Rome, id 1 is in Oslo,
    // so the cases with two conditions depend on both keys.
    PropertyMap props{{age, v}, {city, Value::string(i % 2 ? "Oslo" : "Rome")}};
    b.node("P", Value::int64(i++), std::move(props));
  }
  b.node("P", Value::int64(i++), {{city, Value::string("Oslo")}});  // no age
  b.node("Q", Value::int64(i++), {{age, Value::int64(30)}});        // other type

  // The copy is taken after all nodes are in and before an index exists, so both graphs share
  // their node indexes and b.g can only answer without these indexes.
  DirGraph indexed = b.g.clone();
  indexed.create_index("P", "age");
  indexed.create_range_index("P", "age");
  std::vector<std::string> composite{"age", "city"};
  indexed.create_composite_index("P", composite);

  using PM = PropertyMatcher;
  auto pat = [](std::vector<std::pair<std::string, PM>> entries) {
    NodePattern n;
    n.node_type = "P";
    n.properties.emplace();
    for (auto& [k, m] : entries) n.properties->insert_or_assign(k, std::move(m));
    return n;
  };
  PatternParams params{{"v", Value::float64(30.0)}, {"x", Value::string("x")}};
  const std::vector<std::pair<const char*, NodePattern>> cases = {
      {"equals int", pat({{"age", PM{PM::Equals{Value::int64(30)}}}})},
      {"equals float", pat({{"age", PM{PM::Equals{Value::float64(30.0)}}}})},
      {"equals uid", pat({{"age", PM{PM::Equals{Value::unique_id(30)}}}})},
      {"equals text", pat({{"age", PM{PM::Equals{Value::string("x")}}}})},
      {"param float", pat({{"age", PM{PM::EqualsParam{"v"}}}})},
      {"param text", pat({{"age", PM{PM::EqualsParam{"x"}}}})},
      {"huge float", pat({{"age", PM{PM::Equals{Value::float64(9007199254740992.0)}}}})},
      {"in", pat({{"age", PM{PM::In{{Value::int64(20), Value::float64(40.5), Value::float64(30.0)}}}}})},
      {"greater", pat({{"age", PM{PM::GreaterThan{Value::int64(25)}}}})},
      {"greater float", pat({{"age", PM{PM::GreaterThan{Value::float64(30.0)}}}})},
      {"at least", pat({{"age", PM{PM::GreaterOrEqual{Value::unique_id(30)}}}})},
      {"less", pat({{"age", PM{PM::LessThan{Value::int64(31)}}}})},
      {"at most float", pat({{"age", PM{PM::LessOrEqual{Value::float64(-4.5)}}}})},
      {"range", pat({{"age", PM{PM::Range{Value::int64(20), true, Value::float64(30.0), false}}}})},
      {"huge int", pat({{"age", PM{PM::GreaterThan{Value::float64(9007199254740992.0)}}}})},
      {"text range", pat({{"age", PM{PM::GreaterThan{Value::string("3")}}}})},
      {"two equals", pat({{"age", PM{PM::Equals{Value::int64(30)}}}, {"city", PM{PM::Equals{Value::string("Rome")}}}})},
      {"two equals, param", pat({{"age", PM{PM::EqualsParam{"v"}}}, {"city", PM{PM::Equals{Value::string("Oslo")}}}})},
  };
  for (const auto& [what, node] : cases) {
    MatchContext plain = context(b.g);
    plain.params = &params;
    MatchContext fast = context(indexed);
    fast.params = &params;
    auto a = node_candidates(plain, node);
    auto c = node_candidates(fast, node);
    ASSERT_TRUE(a.has_value() && c.has_value()) << what;
    // Multisets ignore the order, which an index may change, but still catch a node that is
    // returned twice.
    std::multiset<uint32_t> sa(a->begin(), a->end()), sc(c->begin(), c->end());
    EXPECT_EQ(sa, sc) << what;
    // And exactly the nodes the general test accepts.
    std::multiset<uint32_t> expected;
    // node_matches_pattern is given only the properties, so the type restriction comes from
    // walking the P list; the Q node with age 30 is never a candidate.
    for (uint32_t n : b.g.type_indices.get("P")->to_vec())
      if (node_matches_pattern(b.g, &params, n, *node.properties)) expected.insert(n);
    EXPECT_EQ(sa, expected) << what;
  }
}

TEST(NodeCandidates, IdsAndBoundVariables) {
  Builder b;
  uint32_t p5 = b.node("Person", Value::int64(5), {{Builder::prop("age"), Value::int64(40)}});
  uint32_t p6 = b.node("Person", Value::int64(6), {{Builder::prop("age"), Value::int64(50)}});
  uint32_t c5 = b.node("City", Value::int64(7));
  b.g.build_id_index_for_type("Person");
  b.g.build_id_index_for_type("City");
  MatchContext ctx = context(b.g);
  using PM = PropertyMatcher;
  struct Case {
    const char* text;
    std::vector<uint32_t> expected;
  };
  // Results are compared as vectors, so their order counts too: nodes come back in the order they
  // were added. An unknown type gives an empty list and no error.
  const Case cases[] = {
      {"(n:Person {id: 5})", {p5}},
      {"(n:Person {id: 9})", {}},
      {"(n {id: 7})", {c5}},
      {"(n:Nobody)", {}},
      {"(n)", {p5, p6, c5}},
      {"(n:Person)", {p5, p6}},
  };
  for (const Case& c : cases) {
    auto r = node_candidates(ctx, std::get<NodePattern>(parse(c.text).elements[0]));
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // An id anchor with a pushed range condition.
  NodePattern anchored = std::get<NodePattern>(parse("(n:Person {id: 5})").elements[0]);
  // The id finds p5, but its age of 40 lies below 45, so the remaining condition must still be
  // tested after the id lookup.
  anchored.properties->insert_or_assign("age", PM{PM::Range{Value::int64(45), true, Value::int64(60), true}});
  EXPECT_TRUE(node_candidates(ctx, anchored)->empty());
  // A listed id named twice starts its node once, in list order.
  NodePattern listed;
  listed.node_type = "Person";
  listed.properties.emplace();
  listed.properties->insert_or_assign("id", PM{PM::In{{Value::int64(5), Value::int64(5), Value::int64(6)}}});
  EXPECT_EQ(*node_candidates(ctx, listed), (std::vector<uint32_t>{p5, p6}));
  // A bound variable whose node fails the pattern gives nothing.
  ctx.bound_nodes = {{"n", p6}};
  EXPECT_TRUE(node_candidates(ctx, std::get<NodePattern>(parse("(n:Person {age: 40})").elements[0]))->empty());
  // The binding leaves p6 alone, where the same pattern without it gives both persons.
  EXPECT_EQ(*node_candidates(ctx, std::get<NodePattern>(parse("(n:Person)").elements[0])), (std::vector<uint32_t>{p6}));
}

// ---- storage forms: the mapped form answers from its own indexes -------------------------

TEST(PatternMatchStorage, MappedFormGivesTheSameMatches) {
  auto build = [](GraphBackend backend) {
    Builder b(std::move(backend));
    std::vector<uint32_t> n;
    const char* cities[] = {"Oslo", "Rome", "Oslo", "Bergen", "[\"Oslo\"]", "Osaka"};
    // Even positions become Q and odd ones P. Osaka therefore belongs to a P node, and the prefix
    // case on Q has to find just the two Oslo nodes.
    for (int i = 0; i < 6; ++i)
      n.push_back(b.node(i % 2 ? "P" : "Q", Value::int64(i), {{Builder::prop("city"), Value::string(cities[i])}}));
    for (int i = 0; i < 6; ++i) {
      b.edge(n[i], n[(i + 1) % 6], "K");
      // The L connections run 0 to 3, 2 to 5 and 4 to 1, so each ends at a P node and
      // (a)-[:L]->(b:P) has three matches.
      if (i % 2 == 0) b.edge(n[i], n[(i + 3) % 6], "L");
    }
    return b;
  };
  Builder memory = build(GraphBackend::memory());
  Builder mapped = build(GraphBackend::mapped());
  using PM = PropertyMatcher;
  std::vector<std::pair<const char*, Pattern>> cases;
  for (const char* text : {"(a:P {city: 'Rome'})", "(a:Q {city: 'Oslo'})-[:K]->(b)", "(a {city: 'Oslo'})",
                           "()-[:K]->(b)", "(a)-[:L]->(b:P)", "(a)-[:K|L]->(b)", "(a:Q)-[:K*1..3]->(b:P)"})
    cases.emplace_back(text, parse(text));
  Pattern prefix = parse("(a:Q)");
  std::get<NodePattern>(prefix.elements[0]).properties.emplace();
  std::get<NodePattern>(prefix.elements[0]).properties->insert_or_assign("city", PM{PM::StartsWith{"Os"}});
  cases.emplace_back("prefix", std::move(prefix));
  for (const auto& [what, p] : cases) {
    auto a = pattern_match(context(memory.g), p.elements);
    auto c = pattern_match(context(mapped.g), p.elements);
    ASSERT_TRUE(a.has_value() && c.has_value()) << what;
    auto ra = node_rows(*a), rc = node_rows(*c);
    // The two storage forms may list matches in different orders, so both sides are sorted and
    // only their content is compared.
    std::sort(ra.begin(), ra.end());
    std::sort(rc.begin(), rc.end());
    EXPECT_EQ(ra, rc) << what;
    // Two empty results would also be equal, so each case must match something.
    EXPECT_FALSE(ra.empty()) << what;
  }
}

// ---- the worker-pool step ----------------------------------------------------------------

TEST(PatternMatchParallel, SameOrderAsOneThreadAndAsTheSequentialForm) {
  // Joins the pool's workers at the end, so that later fork-based tests do
  // not run beside idle worker threads.
  tbb::task_scheduler_handle workers{tbb::attach{}};
  Builder b;
  std::vector<uint32_t> hubs;
  for (int i = 0; i < 50; ++i) hubs.push_back(b.node("H", Value::int64(100000 + i)));
  for (int i = 0; i < 10000; ++i) {
    uint32_t n = b.node("P", Value::int64(i));
    b.edge(n, hubs[i % 50], "K");
    // Adds a second connection for i = 0, 3, ..., 9999, which is 3334 nodes. For some, such as i =
    // 75, it goes to the same hub 25 as the first and still counts as a match of its own.
    if (i % 3 == 0) b.edge(n, hubs[(i * 7) % 50], "K");
  }
  b.g.ensure_connection_types();
  const auto elements = parse("(a:P)-[e:K]->(h:H)").elements;
  auto run = [&](std::optional<size_t> max) {
    auto r = pattern_match(context(b.g, max), elements);
    EXPECT_TRUE(r.has_value());
    return node_rows(*r);
  };
  auto pooled = run(std::nullopt);
  decltype(pooled) single;
  {
    // An arena of one slot keeps the work started inside execute on a single thread, giving a
    // reference order for the pooled run.
    tbb::task_arena one(1);
    one.execute([&] { single = run(std::nullopt); });
  }
  // A huge limit keeps the step sequential without cutting anything.
  auto sequential = run(size_t{1} << 40);
  EXPECT_EQ(pooled.size(), 10000u + 3334u);
  // Compared without sorting: the parallel step has to deliver the matches in exactly the
  // sequential order.
  EXPECT_EQ(pooled, single);
  EXPECT_EQ(pooled, sequential);
  EXPECT_EQ(run(size_t{1}).size(), 1u);
  // The nothrow form reports a failure through its return value instead of throwing out of the
  // test.
  tbb::finalize(workers, std::nothrow);
}

}  // namespace
}  // namespace ombrix
