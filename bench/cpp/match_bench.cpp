// Pattern-matching expansion at scale: counts of 1-hop, 2-hop and 1..3-hop
// matches from a set of start nodes, at one worker thread and at all of them.
//
// The graph: nodes 0..N-1, the first `starts` of type "S" and the rest of
// type "P", every connection of type "E". bench/match_bench.py writes the
// graph it also hands to its peers into a file and names it in
// $OMBRIX_MATCH_BENCH_GRAPH, so that every system counts over the same
// connections. Without that variable a uniform random graph of 10^5 nodes
// and 10^6 connections (10^4 starts, no loops, no repeated pairs) is built
// here, which keeps `ombrix_bench --benchmark_filter=Match` usable alone.
//
// File layout (little-endian): the 8 bytes "OBMATCH1", then node count,
// connection count and start count as uint64, then every source as uint32,
// then every target as uint32.
//
// Each benchmark reports the number of matches as the counter "matches";
// the result is freed outside the timed region.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/core/pattern_matching/pattern.h"
#include "graph/dir_graph.h"
#include "oneapi/tbb/global_control.h"
#include "oneapi/tbb/info.h"

namespace ombrix {
namespace {

struct EdgeList {
  uint64_t nodes = 0;
  uint64_t starts = 0;
  std::vector<uint32_t> src, dst;
};

bool read_file(const char* path, EdgeList& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char magic[8];
  uint64_t head[3];
  bool ok = std::fread(magic, 1, 8, f) == 8 && std::memcmp(magic, "OBMATCH1", 8) == 0 &&
            std::fread(head, sizeof(uint64_t), 3, f) == 3;
  if (ok) {
    out.nodes = head[0];
    out.starts = head[2];
    out.src.resize(head[1]);
    out.dst.resize(head[1]);
    ok = std::fread(out.src.data(), sizeof(uint32_t), head[1], f) == head[1] &&
         std::fread(out.dst.data(), sizeof(uint32_t), head[1], f) == head[1];
  }
  std::fclose(f);
  if (ok)
    for (size_t i = 0; i < out.src.size(); ++i)
      if (out.src[i] >= out.nodes || out.dst[i] >= out.nodes) return false;
  return ok;
}

EdgeList generate(uint64_t nodes, uint64_t edges, uint64_t starts) {
  EdgeList out;
  out.nodes = nodes;
  out.starts = starts;
  std::mt19937_64 rng(7);
  absl::flat_hash_set<uint64_t> seen;
  seen.reserve(edges);
  while (out.src.size() < edges) {
    uint32_t s = uint32_t(rng() % nodes), t = uint32_t(rng() % nodes);
    if (s == t || !seen.insert((uint64_t(s) << 32) | t).second) continue;
    out.src.push_back(s);
    out.dst.push_back(t);
  }
  return out;
}

struct Fixture {
  DirGraph graph;
  uint64_t edges = 0;
  bool ok = true;

  Fixture() {
    EdgeList list;
    if (const char* path = std::getenv("OMBRIX_MATCH_BENCH_GRAPH"); path && *path) {
      if (!read_file(path, list)) {
        std::fprintf(stderr, "match_bench: cannot read graph file %s\n", path);
        ok = false;
        return;
      }
    } else {
      list = generate(100'000, 1'000'000, 10'000);
    }
    edges = list.src.size();
    InternedKey s_type = graph.interner.get_or_intern("S");
    InternedKey p_type = graph.interner.get_or_intern("P");
    InternedKey e_type = graph.interner.get_or_intern("E");
    auto& s_list = graph.type_indices.get_mut_or_insert("S");
    for (uint64_t i = 0; i < list.nodes; ++i) {
      bool start = i < list.starts;
      auto n = graph.graph.add_node(
          NodeData(start ? s_type : p_type, Value::int64(int64_t(i)), Value::null(), PropertyStorage()));
      if (!n) {
        ok = false;
        return;
      }
      (start ? s_list : graph.type_indices.get_mut_or_insert("P")).push_back(*n);
    }
    for (size_t i = 0; i < list.src.size(); ++i)
      if (!graph.graph.add_edge(list.src[i], list.dst[i], EdgeData(e_type, {}))) {
        ok = false;
        return;
      }
    graph.ensure_connection_types();
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

struct Workload {
  const char* name;
  const char* pattern;
  bool paths;  // false: hop ranges take the form that keeps no paths
};

// hop1 and hop2 count walks (every connection sequence); reach3 counts the
// distinct nodes within 1..3 hops of each start; paths3 counts, per start
// and hop count, the distinct nodes a walk of that length reaches.
constexpr Workload kWorkloads[] = {
    {"hop1", "(a:S)-[]->(b)", true},
    {"hop2", "(a:S)-[]->()-[]->(c)", true},
    {"reach3", "(a:S)-[*1..3]->(b)", false},
    {"paths3", "(a:S)-[*1..3]->(b)", true},
};

void run_match(benchmark::State& state, const Workload& w, int threads) {
  const Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("graph not built");
    return;
  }
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
  auto parsed = parse_pattern(w.pattern);
  if (!parsed) {
    state.SkipWithError(parsed.error().c_str());
    return;
  }
  if (!w.paths)
    for (auto& el : parsed->elements)
      if (auto* e = std::get_if<EdgePattern>(&el)) e->needs_path_info = false;
  MatchContext ctx;
  ctx.graph = &f.graph;
  ctx.refs_only = true;
  size_t matches = 0;
  std::vector<PatternMatch> keep;
  for (auto _ : state) {
    auto r = pattern_match(ctx, parsed->elements);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    matches = r->size();
    keep = std::move(*r);
    state.PauseTiming();
    keep = {};  // freeing the result is not part of the match
    state.ResumeTiming();
  }
  state.counters["matches"] = double(matches);
  state.counters["threads"] = threads;
  state.counters["nodes"] = double(f.graph.graph.node_count());
  state.counters["edges"] = double(f.edges);
}

int register_all() {
  int all = tbb::info::default_concurrency();
  for (const Workload& w : kWorkloads)
    for (int t : {1, all}) {
      std::string name = std::string("Match/") + w.name + "/threads:" + (t == 1 ? "1" : "all");
      benchmark::RegisterBenchmark(name.c_str(), [&w, t](benchmark::State& s) { run_match(s, w, t); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  return 0;
}

const int g_registered = register_all();

}  // namespace
}  // namespace ombrix
