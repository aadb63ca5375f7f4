// Read queries on one shared, const graph from several threads at once, each
// thread with its own executor: every thread must see exactly the result of
// a run on its own. Meant to be run under ThreadSanitizer as well
// (scripts/test_tsan.sh): the queries also take the worker-pool paths (row
// projection, result rows, the matcher's expansion step) and fill the
// graph's shared caches while other threads read them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "graph/core/pattern_matching/matcher.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {
namespace {

DirGraph make_graph() {
  DirGraph g;
  InternedKey score = g.interner.get_or_intern("score");
  InternedKey t = g.interner.get_or_intern("Item");
  for (int64_t i = 0; i < 600; ++i) {
    PropertyMap props;
    props[score] = Value::int64(i % 7);
    uint32_t n = *g.graph.add_node(NodeData(t, Value::int64(i), Value::null(), PropertyStorage::from_map(props)));
    g.type_indices.get_mut_or_insert("Item").push_back(n);
  }
  return g;
}

// Each query's rows rendered as one text, or its error.
std::string run(const DirGraph& g, const PatternParams& params, const std::string& text) {
  auto q = parse_cypher(text);
  if (!q) return "parse error";
  CypherExecutor ex(g, params, std::nullopt);
  auto r = ex.execute(*q);
  if (!r) return "error: " + r.error();
  std::string out;
  for (const auto& c : r->columns) out += c + "|";
  out += "\n";
  for (const auto& row : r->rows) {
    for (const auto& v : row) out += v.debug_text() + ",";
    out += "\n";
  }
  return out;
}

// Runs every query once alone, then all of them from four threads at once
// over a few rounds; each thread must get the results of the lone run.
void expect_same_from_threads(const DirGraph& graph, const PatternParams& params,
                              const std::vector<std::string>& queries) {
  std::vector<std::string> expected;
  for (const auto& q : queries) expected.push_back(run(graph, params, q));

  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (const auto& q : queries) got[t].push_back(run(graph, params, q));
      }
    });
  }
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), queries.size() * kRounds);
    for (size_t i = 0; i < got[t].size(); ++i) {
      EXPECT_EQ(got[t][i], expected[i % queries.size()]) << "thread " << t << ": " << queries[i % queries.size()];
    }
  }
}

TEST(CypherConcurrency, SameReadsFromFourThreads) {
  const DirGraph graph = make_graph();
  PatternParams params;
  ValueList many;
  for (int64_t i = 0; i < 1000; ++i) many.push_back(Value::int64(i));
  params["many"] = Value::list(std::move(many));
  const std::vector<std::string> queries = {
      "UNWIND $many AS x RETURN x",  // finished on the worker pool
      "UNWIND $many AS x WITH x WHERE x % 3 = 0 RETURN x SKIP 10",
      "UNWIND $many AS x RETURN x % 5 AS r UNION RETURN 99 AS r",
      "UNWIND $many AS x RETURN x INTERSECT UNWIND [5, 6, 2000] AS x RETURN x",
      "MATCH (n:Item) WHERE n.score = 3 RETURN n.score AS s",
      "MATCH (n:Item)",
  };
  expect_same_from_threads(graph, params, queries);
}

// Enough items to pass kParallelExpandThreshold in one step, each with a
// connection to one of a few hubs; names for the string-index lookups.
DirGraph make_hub_graph(GraphBackend backend) {
  DirGraph g = DirGraph::from_graph(std::move(backend));
  InternedKey name = g.interner.get_or_intern("name");
  InternedKey item = g.interner.get_or_intern("Item");
  InternedKey hub = g.interner.get_or_intern("Hub");
  InternedKey k = g.interner.get_or_intern("K");
  std::vector<uint32_t> hubs;
  for (int64_t i = 0; i < 8; ++i) {
    hubs.push_back(*g.graph.add_node(NodeData(hub, Value::int64(i), Value::null(), PropertyStorage::from_map({}))));
    g.type_indices.get_mut_or_insert("Hub").push_back(hubs.back());
  }
  const int64_t items = int64_t(kParallelExpandThreshold) + 100;
  for (int64_t i = 0; i < items; ++i) {
    PropertyMap props;
    props[name] = Value::string("n" + std::to_string(i));
    uint32_t n = *g.graph.add_node(NodeData(item, Value::int64(i), Value::null(), PropertyStorage::from_map(props)));
    g.type_indices.get_mut_or_insert("Item").push_back(n);
    (void)g.graph.add_edge(n, hubs[size_t(i) % hubs.size()], EdgeData(k, {}));
  }
  g.ensure_connection_types();
  return g;
}

TEST(CypherConcurrency, ParallelStepsAndSharedCachesFromFourThreads) {
  const std::vector<std::string> queries = {
      "MATCH (a:Item)-[:K]->(h:Hub) RETURN h.id AS h, count(a) AS n ORDER BY h",
      "MATCH (a:Item)-[:K]->(h:Hub) RETURN a.name =~ 'n1.*' AS m, h.id AS h",
      "MATCH (h:Hub)<-[:K]-(a:Item) WHERE a.name STARTS WITH 'n12' RETURN count(*) AS n",
      "MATCH (a:Item {name: 'n4711'})-[:K]->(h) RETURN a.id, h.id",
      "MATCH ()-[e:K]->() RETURN count(e) AS n",
  };
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "memory");
    const DirGraph graph = make_hub_graph(mapped ? GraphBackend::mapped() : GraphBackend::memory());
    for (const auto& q : queries) EXPECT_EQ(run(graph, {}, q).find("error"), std::string::npos) << q;
    expect_same_from_threads(graph, {}, queries);
  }
}

}  // namespace
}  // namespace ombrix::cypher
