// Out-neighbour traversal through the storage interface against the physical
// floor: a flat compressed-sparse-row array of the same edges.
//
// A graph of 10^6 nodes and 10^7 edges is built through GraphBackend
// (add_node / add_edge) once per edge order; every benchmark pass visits
// every node (node_indices) and every out-neighbour (neighbors_directed) and
// sums the neighbour indices. The CSR pass does the same over offsets and a
// targets array. The backend benchmark reports `ratio_vs_csr`: its time per
// pass divided by the CSR time per pass of the same order (run the CSR
// benchmark first, as registered, for the counter to appear).
//
// Edge orders:
// - random: sources and targets drawn uniformly, so a node's edge list is
//   scattered across the edge slots (the worst case for a linked layout);
// - by_source: edges added source after source, as bulk loaders usually
//   do, so each list occupies neighbouring slots.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graph/storage/mod.h"

namespace ombrix {
namespace {

constexpr uint32_t kNodes = 1'000'000;
constexpr uint64_t kEdges = 10'000'000;

enum Order : int { kRandom = 0, kBySource = 1 };

struct Fixture {
  GraphBackend backend = GraphBackend::memory();
  std::vector<uint64_t> offsets;  // kNodes + 1
  std::vector<uint32_t> targets;
};

std::unique_ptr<Fixture> build(Order order) {
  auto f = std::make_unique<Fixture>();
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<uint32_t> node(0, kNodes - 1);
  std::vector<std::pair<uint32_t, uint32_t>> edges(kEdges);
  for (auto& e : edges) e = {node(rng), node(rng)};
  if (order == kBySource)
    std::stable_sort(edges.begin(), edges.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

  const InternedKey type = intern_key("Node"), conn = intern_key("LINKS");
  StableGraph g;
  g.reserve(kNodes, kEdges);
  GraphBackend b = GraphBackend::memory(std::move(g));
  for (uint32_t i = 0; i < kNodes; ++i)
    (void)b.add_node(NodeData(type, Value::int64(i), Value::null(), PropertyStorage()));
  for (const auto& [s, t] : edges) (void)b.add_edge(s, t, EdgeData(conn, {}));
  f->backend = std::move(b);

  f->offsets.assign(kNodes + 1, 0);
  for (const auto& e : edges) ++f->offsets[e.first + 1];
  for (uint32_t i = 0; i < kNodes; ++i) f->offsets[i + 1] += f->offsets[i];
  f->targets.resize(kEdges);
  std::vector<uint64_t> fill(f->offsets.begin(), f->offsets.end() - 1);
  for (const auto& [s, t] : edges) f->targets[fill[s]++] = t;
  return f;
}

Fixture& fixture(Order order) {
  static std::map<int, std::unique_ptr<Fixture>> built;
  auto& f = built[order];
  if (!f) f = build(order);
  return *f;
}

std::map<int, double> csr_seconds_per_pass;

const char* order_name(int order) { return order == kRandom ? "random" : "by_source"; }

void BM_CsrOutNeighbours(benchmark::State& state) {
  const Order order = static_cast<Order>(state.range(0));
  const Fixture& f = fixture(order);
  state.SetLabel(order_name(order));
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t n = 0; n < kNodes; ++n)
      for (uint64_t i = f.offsets[n]; i < f.offsets[n + 1]; ++i) sum += f.targets[i];
    benchmark::DoNotOptimize(sum);
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  csr_seconds_per_pass[order] = spent.count() / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
}

void BM_BackendOutNeighbours(benchmark::State& state) {
  const Order order = static_cast<Order>(state.range(0));
  const GraphBackend& b = fixture(order).backend;
  state.SetLabel(order_name(order));
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (NodeIndex n : b.node_indices())
      for (NodeIndex t : b.neighbors_directed(n, Direction::Outgoing)) sum += t;
    benchmark::DoNotOptimize(sum);
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  double per_pass = spent.count() / static_cast<double>(state.iterations());
  if (auto it = csr_seconds_per_pass.find(order); it != csr_seconds_per_pass.end() && it->second > 0)
    state.counters["ratio_vs_csr"] = per_pass / it->second;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
}

BENCHMARK(BM_CsrOutNeighbours)->Arg(kRandom)->Arg(kBySource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackendOutNeighbours)->Arg(kRandom)->Arg(kBySource)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrix
