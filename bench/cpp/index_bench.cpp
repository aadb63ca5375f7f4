// Secondary indexes at scale: 10^6 nodes of one type with an Int64 property
// (every value held by two nodes). Equality lookups through the graph's
// equality index and range scans through its range index, each against the
// plain structure a hand-written program would use: an absl hash map from
// value to node for lookups, a sorted array of (value, node) pairs with
// binary search for ranges. BM_IndexRatios times all of them itself and
// reports index time / plain time as counters (also printed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/dir_graph.h"

namespace ombrix {
namespace {

constexpr uint32_t kNodes = 1'000'000;
constexpr int64_t kDistinct = kNodes / 2;
constexpr int64_t kRangeWidth = 50;  // keys per range scan: 100 nodes
constexpr size_t kProbes = 1 << 16;

struct Fixture {
  DirGraph graph;
  absl::flat_hash_map<int64_t, std::vector<uint32_t>> hash;
  std::vector<std::pair<int64_t, uint32_t>> sorted;
  std::vector<int64_t> probes;  // keys that exist, in random order

  Fixture() {
    InternedKey type = graph.interner.get_or_intern("T");
    InternedKey prop = graph.interner.get_or_intern("k");
    auto& list = graph.type_indices.get_mut_or_insert("T");
    list.reserve(kNodes);
    std::mt19937_64 rng(42);
    for (uint32_t i = 0; i < kNodes; ++i) {
      int64_t v = int64_t(rng() % uint64_t(kDistinct));
      PropertyMap props;
      props.emplace(prop, Value::int64(v));
      uint32_t n = *graph.graph.add_node(
          NodeData(type, Value::int64(i), Value(), PropertyStorage::from_map(std::move(props))));
      list.push_back(n);
      hash[v].push_back(n);
      sorted.emplace_back(v, n);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    graph.create_index("T", "k");
    graph.create_range_index("T", "k");
    for (size_t i = 0; i < kProbes; ++i) probes.push_back(sorted[rng() % sorted.size()].first);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// ---- one step of each workload ----

size_t eq_graph(const Fixture& f, int64_t v) {
  auto r = f.graph.lookup_property_index("T", "k", Value::int64(v));
  return r ? r->size() : 0;
}
size_t eq_hash(const Fixture& f, int64_t v) {
  auto it = f.hash.find(v);
  if (it == f.hash.end()) return 0;
  std::vector<uint32_t> copy = it->second;  // the index hands out copies too
  return copy.size();
}
size_t range_graph(const Fixture& f, int64_t lo) {
  auto r = f.graph.range_index_query("T", "k", RangeBound::inclusive(Value::int64(lo)),
                                     RangeBound::exclusive(Value::int64(lo + kRangeWidth)));
  return r ? r->size() : 0;
}
size_t range_sorted(const Fixture& f, int64_t lo) {
  auto first = std::lower_bound(f.sorted.begin(), f.sorted.end(), lo,
                                [](const auto& e, int64_t v) { return e.first < v; });
  auto last = std::lower_bound(first, f.sorted.end(), lo + kRangeWidth,
                               [](const auto& e, int64_t v) { return e.first < v; });
  std::vector<uint32_t> out;
  out.reserve(size_t(last - first));
  for (auto i = first; i != last; ++i) out.push_back(i->second);
  return out.size();
}

template <size_t (*Step)(const Fixture&, int64_t)>
void run(benchmark::State& st) {
  const Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(Step(f, f.probes[i++ & (kProbes - 1)]));
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_EqualityLookup_Index(benchmark::State& st) { run<eq_graph>(st); }
void BM_EqualityLookup_AbslHashMap(benchmark::State& st) { run<eq_hash>(st); }
void BM_RangeScan_Index(benchmark::State& st) { run<range_graph>(st); }
void BM_RangeScan_SortedArray(benchmark::State& st) { run<range_sorted>(st); }

// Nanoseconds per step over `rounds` passes through the probes.
template <size_t (*Step)(const Fixture&, int64_t)>
double ns_per_step(const Fixture& f, int rounds) {
  size_t sink = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r)
    for (int64_t v : f.probes) sink += Step(f, v);
  auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(sink);
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(rounds * f.probes.size());
}

void BM_IndexRatios(benchmark::State& st) {
  const Fixture& f = fixture();
  double eq_i = 0, eq_h = 0, rg_i = 0, rg_s = 0;
  for (auto _ : st) {
    eq_i = ns_per_step<eq_graph>(f, 8);
    eq_h = ns_per_step<eq_hash>(f, 8);
    rg_i = ns_per_step<range_graph>(f, 2);
    rg_s = ns_per_step<range_sorted>(f, 2);
  }
  st.counters["eq_index_ns"] = eq_i;
  st.counters["eq_hash_ns"] = eq_h;
  st.counters["eq_ratio"] = eq_i / eq_h;
  st.counters["range_index_ns"] = rg_i;
  st.counters["range_sorted_ns"] = rg_s;
  st.counters["range_ratio"] = rg_i / rg_s;
  std::printf("equality lookup: index %.1f ns, absl hash map %.1f ns, ratio %.2f\n", eq_i, eq_h,
              eq_i / eq_h);
  std::printf("range scan (%lld keys): index %.1f ns, sorted array %.1f ns, ratio %.2f\n",
              static_cast<long long>(kRangeWidth), rg_i, rg_s, rg_i / rg_s);
}

BENCHMARK(BM_EqualityLookup_Index);
BENCHMARK(BM_EqualityLookup_AbslHashMap);
BENCHMARK(BM_RangeScan_Index);
BENCHMARK(BM_RangeScan_SortedArray);
BENCHMARK(BM_IndexRatios)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrix
