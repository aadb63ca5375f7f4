// The pieces of the path algorithms Python cannot reach: the directed
// neighbour view and the directed search behind shortest-path patterns, and
// the deadline rules they share with the undirected searches.
#include "graph/algorithms/graph_algorithms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace ombrix::algo {
namespace {

constexpr InternedKey kA = intern_key("A");
constexpr InternedKey kB = intern_key("B");

struct Fixture {
  GraphBackend g;
  std::vector<NodeIndex> n;
  explicit Fixture(size_t nodes) {
    for (size_t i = 0; i < nodes; ++i) {
      NodeData d(intern_key("N"), Value::int64(static_cast<int64_t>(i)), Value::string("n" + std::to_string(i)),
                 PropertyStorage::from_map({}));
      n.push_back(*g.add_node(std::move(d)));
    }
  }
  void edge(size_t s, size_t t, InternedKey type = kA) { ASSERT_TRUE(g.add_edge(n[s], n[t], EdgeData(type, {}))); }
};

Deadline already_passed() { return std::chrono::steady_clock::now() - std::chrono::seconds(1); }

TEST(OutgoingPeers, KeepsRepeatsAndStorageOrderAndFiltersByType) {
  Fixture f(4);
  f.edge(0, 1, kA);
  f.edge(0, 1, kA);
  f.edge(0, 1, kA);
  f.edge(0, 2, kB);
  f.edge(3, 0, kA);  // incoming: never listed
  f.edge(0, 0, kB);  // a self-loop lists the node
  std::vector<NodeIndex> storage;
  for (NodeIndex p : f.g.neighbors_directed(f.n[0], Direction::Outgoing)) storage.push_back(p);
  EXPECT_EQ(outgoing_peers(f.g, f.n[0], std::nullopt), storage);
  EXPECT_EQ(storage.size(), 5u);
  EXPECT_EQ(outgoing_peers(f.g, f.n[0], kA), (std::vector<NodeIndex>{f.n[1], f.n[1], f.n[1]}));
  std::vector<NodeIndex> b = outgoing_peers(f.g, f.n[0], kB);
  std::sort(b.begin(), b.end());
  EXPECT_EQ(b, (std::vector<NodeIndex>{f.n[0], f.n[2]}));
  EXPECT_TRUE(outgoing_peers(f.g, f.n[0], intern_key("missing")).empty());
  // The undirected view of the same node: once per neighbour, ascending.
  EXPECT_EQ(filtered_neighbors(f.g, f.n[0], {}), (std::vector<NodeIndex>{f.n[0], f.n[1], f.n[2], f.n[3]}));
}

struct CypherCase {
  const char* name;
  size_t source, target;
  std::optional<std::string_view> type;
  std::optional<std::vector<size_t>> path;
};

// Chain 0 -A-> 1 -A-> 2, a B shortcut 0 -B-> 3 -B-> 2, and 4 -A-> 0.
TEST(ShortestPathCypher, FollowsOutgoingEdgesOnly) {
  Fixture f(5);
  f.edge(0, 1, kA);
  f.edge(1, 2, kA);
  f.edge(0, 3, kB);
  f.edge(3, 2, kB);
  f.edge(4, 0, kA);
  const CypherCase cases[] = {
      {"forward along A", 0, 2, "A", std::vector<size_t>{0, 1, 2}},
      {"forward along B", 0, 2, "B", std::vector<size_t>{0, 3, 2}},
      {"against the direction", 2, 0, std::nullopt, std::nullopt},
      {"against the direction, typed", 2, 0, "A", std::nullopt},
      {"two hops in from an outside node", 4, 1, "A", std::vector<size_t>{4, 0, 1}},
      {"unknown type", 0, 2, "C", std::nullopt},
      {"same node", 2, 2, "C", std::vector<size_t>{2}},
  };
  for (const CypherCase& c : cases) {
    SCOPED_TRACE(c.name);
    Search<Path> r = shortest_path_cypher(f.g, f.n[c.source], f.n[c.target], c.type, std::nullopt);
    if (!c.path) {
      EXPECT_EQ(r.end, SearchEnd::NotFound);
      continue;
    }
    ASSERT_EQ(r.end, SearchEnd::Found);
    Path want;
    for (size_t i : *c.path) want.push_back(f.n[i]);
    EXPECT_EQ(r.value, want);
  }
  // Without a type both two-hop routes qualify; the hop count is what counts.
  Search<Path> any = shortest_path_cypher(f.g, f.n[0], f.n[2], std::nullopt, std::nullopt);
  ASSERT_TRUE(any.found());
  EXPECT_EQ(any.value.size(), 3u);
  // The undirected search finds the chain backwards.
  Search<Path> back = shortest_path_bfs(f.g, StringInterner{}, f.n[2], f.n[0], {}, std::nullopt);
  ASSERT_TRUE(back.found());
  EXPECT_EQ(back.value.size(), 3u);
}

// A long directed chain: a passed deadline ends the search as timed out,
// never as "no path", while a search that takes fewer nodes than the first
// test point still finishes with its answer.
TEST(ShortestPathCypher, DeadlineEndsAsTimedOut) {
  constexpr size_t kLen = 5000;
  Fixture f(kLen);
  for (size_t i = 0; i + 1 < kLen; ++i) f.edge(i, i + 1);
  Search<Path> late = shortest_path_cypher(f.g, f.n[0], f.n[kLen - 1], "A", already_passed());
  EXPECT_EQ(late.end, SearchEnd::TimedOut);
  EXPECT_TRUE(late.value.empty());
  Search<Path> short_one = shortest_path_cypher(f.g, f.n[0], f.n[500], "A", already_passed());
  ASSERT_EQ(short_one.end, SearchEnd::Found);
  EXPECT_EQ(short_one.value.size(), 501u);
  Search<Path> unbounded = shortest_path_cypher(f.g, f.n[0], f.n[kLen - 1], "A", std::nullopt);
  ASSERT_TRUE(unbounded.found());
  EXPECT_EQ(unbounded.value.size(), kLen);
  // Unreachable, found out before the first test point: not found, not timed
  // out; the same question over more than 1,000 nodes times out.
  EXPECT_EQ(shortest_path_cypher(f.g, f.n[kLen - 10], f.n[0], "A", already_passed()).end, SearchEnd::NotFound);
  EXPECT_EQ(shortest_path_cypher(f.g, f.n[10], f.n[0], "A", already_passed()).end, SearchEnd::TimedOut);
}

// A NaN weight never improves a distance (the loaders cannot store one, so
// only this level can show it); a negative one fails instead of answering.
TEST(ShortestPathWeighted, NanEdgesAreNeverUsedAndNegativeWeightsFail) {
  Fixture f(3);
  const InternedKey w = intern_key("w");
  auto weighted = [&](size_t s, size_t t, Value v) {
    ASSERT_TRUE(f.g.add_edge(f.n[s], f.n[t], EdgeData(kA, {{w, std::move(v)}})));
  };
  weighted(0, 2, Value::float64(NAN));
  weighted(0, 1, Value::int64(1));
  weighted(1, 2, Value::float64(1.5));
  StringInterner names;
  names.get_or_intern("A");
  auto r = shortest_path_weighted(f.g, names, f.n[0], f.n[2], "w", {}, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->found());
  EXPECT_EQ(r->value.nodes, (Path{f.n[0], f.n[1], f.n[2]}));
  EXPECT_EQ(r->value.weight, 2.5);
  weighted(2, 1, Value::float64(-0.5));
  auto bad = shortest_path_weighted(f.g, names, f.n[0], f.n[2], "w", {}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Invalid argument: negative weight -0.5 in property 'w' of a 'A' connection: weighted shortest paths "
            "need non-negative weights");
}

TEST(Deadline, ZeroAndAbsentDisableIt) {
  EXPECT_FALSE(deadline_from_timeout_ms(std::nullopt));
  EXPECT_FALSE(deadline_from_timeout_ms(0));
  EXPECT_TRUE(deadline_from_timeout_ms(1));
  EXPECT_FALSE(deadline_passed(deadline_from_timeout_ms(UINT64_MAX)));
  EXPECT_TRUE(deadline_passed(already_passed()));
  EXPECT_EQ(kAlgorithmTimedOut.size(), 203u);
}

}  // namespace
}  // namespace ombrix::algo
