// The partitioned and the merge-sort CSR builds.
//
// Both produce runs in (connection type, edge index) order: the partitioned
// build scatters out entries in edge order and sorts each run stably by
// type; the external sorts order (node, type) stably within a chunk whose
// entries arrive in edge order and merge chunks lowest number first. So the
// two builds agree entry for entry, whatever the chunking.
#include "graph/storage/disk/csr_build.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <queue>
#include <system_error>
#include <tuple>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace ombrix {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
MmapOrVec<T> create_or_heap(const fs::Path& path, uint64_t capacity) {
  if (auto m = MmapVec<T>::create(path, capacity)) return MmapOrVec<T>(std::move(*m));
  std::vector<T> v;
  v.reserve(capacity);
  return MmapOrVec<T>(std::move(v));
}

template <class T>
MmapOrVec<T> zeroed_or_heap(const fs::Path& path, uint64_t n) {
  if (auto m = MmapVec<T>::create_zeroed(path, n)) return MmapOrVec<T>(std::move(*m));
  return MmapOrVec<T>(std::vector<T>(n));
}

struct Degrees {
  std::vector<uint64_t> out, in;
};

// Step 1: the copy of the records, degrees and type counts.
Degrees copy_records(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes, const fs::Path& out_dir,
                     CsrArrays& a) {
  const uint64_t e = pending.len();
  a.records = create_or_heap<DiskEdgeRecord>(out_dir / "edge_endpoints.bin", e);
  Degrees d{std::vector<uint64_t>(n_nodes, 0), std::vector<uint64_t>(n_nodes, 0)};
  const DiskEdgeRecord* p = pending.data();
  for (uint64_t j = 0; j < e; ++j) {
    const DiskEdgeRecord r = p[j];
    a.records.push(r);
    if (r.source < n_nodes) ++d.out[r.source];
    if (r.target < n_nodes) ++d.in[r.target];
    ++a.type_counts[r.connection_type];
  }
  return d;
}

// Step 2: prefix sums.
void offsets_from_degrees(Degrees& d, uint64_t n_nodes, const fs::Path& out_dir, CsrArrays& a) {
  a.out_offsets = create_or_heap<uint64_t>(out_dir / "out_offsets.bin", n_nodes + 1);
  a.in_offsets = create_or_heap<uint64_t>(out_dir / "in_offsets.bin", n_nodes + 1);
  uint64_t so = 0, si = 0;
  for (uint64_t n = 0; n < n_nodes; ++n) {
    a.out_offsets.push(so);
    a.in_offsets.push(si);
    so += d.out[n];
    si += d.in[n];
  }
  a.out_offsets.push(so);
  a.in_offsets.push(si);
  d = Degrees{};
}

// Steps 1 and 2 of both builds, each timed on its debug line (none: quiet).
void records_and_offsets(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes, const fs::Path& out_dir,
                         CsrArrays& a, const char* line1, const char* line2) {
  auto t = Clock::now();
  Degrees d = copy_records(pending, n_nodes, out_dir, a);
  if (line1) std::fprintf(stderr, line1, seconds_since(t));
  t = Clock::now();
  offsets_from_degrees(d, n_nodes, out_dir, a);
  if (line1) std::fprintf(stderr, line2, seconds_since(t));
}

CsrBuildEntry entry_of(const DiskEdgeRecord& r, uint32_t j, bool outgoing) {
  CsrBuildEntry b;
  b.node = outgoing ? r.source : r.target;
  b.peer = outgoing ? r.target : r.source;
  b.connection_type = r.connection_type;
  b.edge = j;
  return b;
}

bool by_node_type(const CsrBuildEntry& x, const CsrBuildEntry& y) {
  return std::tie(x.node, x.connection_type) < std::tie(y.node, y.connection_type);
}

// Orders a chunk by (node, type), entries of equal keys in their order of
// arrival, as a stable sort would: a counting scatter by node (nodes at or
// beyond n_nodes share one last bucket), then each node's stretch sorted by
// type on the worker pool.
void sort_by_node_type(std::vector<CsrBuildEntry>& v, uint64_t n_nodes) {
  std::vector<uint64_t> start(n_nodes + 2, 0);
  for (const CsrBuildEntry& b : v) ++start[std::min<uint64_t>(b.node, n_nodes) + 1];
  for (uint64_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<CsrBuildEntry> out(v.size());
  {
    std::vector<uint64_t> pos(start.begin(), start.end() - 1);
    for (const CsrBuildEntry& b : v) out[pos[std::min<uint64_t>(b.node, n_nodes)]++] = b;
  }
  v = std::vector<CsrBuildEntry>();
  auto by_type = [](const CsrBuildEntry& x, const CsrBuildEntry& y) { return x.connection_type < y.connection_type; };
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n_nodes, 4096), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t n = r.begin(); n < r.end(); ++n) {
      auto b = out.begin() + static_cast<std::ptrdiff_t>(start[n]);
      auto e = out.begin() + static_cast<std::ptrdiff_t>(start[n + 1]);
      if (e - b > 1 && !std::is_sorted(b, e, by_type)) std::stable_sort(b, e, by_type);
    }
  });
  std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(start[n_nodes]), out.end(), by_node_type);
  v = std::move(out);
}

// Build records of 24 bytes in `mb` MiB, at least one; a size past the
// 64-bit range saturates instead of wrapping to a tiny chunk.
uint64_t records_in_mib(uint64_t mb) {
  constexpr uint64_t kMib = 1048576, kRecord = 24;
  if (mb > std::numeric_limits<uint64_t>::max() / kMib) return std::numeric_limits<uint64_t>::max();
  return std::max<uint64_t>(1, mb * kMib / kRecord);
}

enum class SortLines { Partitioned, MergeSort };

// The external sort of one direction into `result` (appended in order).
void chunked_sort(const MmapOrVec<DiskEdgeRecord>& records, uint64_t n_nodes, bool outgoing, uint64_t per,
                  const fs::Path& chunk_dir, const std::string& dir_name, SortLines lines, bool debug,
                  MmapOrVec<CsrEdge>& result) {
  const auto t0 = Clock::now();
  const uint64_t e = records.len();
  const DiskEdgeRecord* p = records.data();
  const uint64_t k_total = (e + per - 1) / per;
  auto build_chunk = [&](uint64_t lo, uint64_t hi) {
    std::vector<CsrBuildEntry> v;
    v.reserve(hi - lo);
    for (uint64_t j = lo; j < hi; ++j) v.push_back(entry_of(p[j], static_cast<uint32_t>(j), outgoing));
    sort_by_node_type(v, n_nodes);
    return v;
  };
  if (k_total <= 1) {
    for (const CsrBuildEntry& b : build_chunk(0, e)) result.push(CsrEdge{b.peer, b.edge});
    if (debug) {
      if (lines == SortLines::Partitioned) std::fprintf(stderr, "      in sort single-chunk: %.1fs\n", seconds_since(t0));
      else std::fprintf(stderr, "      %s single-chunk sort+write: %.1fs\n", dir_name.c_str(), seconds_since(t0));
    }
    return;
  }
  std::vector<MmapOrVec<CsrBuildEntry>> chunks;
  std::vector<fs::Path> paths;
  for (uint64_t k = 0; k < k_total; ++k) {
    const uint64_t lo = k * per, hi = std::min(e, (k + 1) * per);
    auto v = build_chunk(lo, hi);
    paths.push_back(chunk_dir / ("chunk_" + dir_name + "_" + std::to_string(k) + ".bin"));
    auto c = create_or_heap<CsrBuildEntry>(paths.back(), v.size());
    for (const CsrBuildEntry& b : v) c.push(b);
    chunks.push_back(std::move(c));
  }
  if (debug) {
    if (lines == SortLines::Partitioned)
      std::fprintf(stderr, "      in sort %llu chunks: %.1fs\n", (unsigned long long)k_total, seconds_since(t0));
    else
      std::fprintf(stderr, "      %s sort %llu chunks: %.1fs\n", dir_name.c_str(), (unsigned long long)k_total,
                   seconds_since(t0));
  }
  const auto t1 = Clock::now();
  using Key = std::tuple<uint32_t, uint64_t, uint64_t>;  // node, type, chunk
  std::priority_queue<Key, std::vector<Key>, std::greater<Key>> heap;
  std::vector<uint64_t> pos(k_total, 0);
  for (uint64_t k = 0; k < k_total; ++k)
    if (chunks[k].len() > 0) heap.emplace(chunks[k].data()[0].node, chunks[k].data()[0].connection_type, k);
  while (!heap.empty()) {
    const uint64_t k = std::get<2>(heap.top());
    heap.pop();
    const CsrBuildEntry& b = chunks[k].data()[pos[k]++];
    result.push(CsrEdge{b.peer, b.edge});
    if (pos[k] < chunks[k].len()) {
      const CsrBuildEntry& nb = chunks[k].data()[pos[k]];
      heap.emplace(nb.node, nb.connection_type, k);
    }
  }
  chunks.clear();
  std::error_code ec;
  for (const fs::Path& path : paths) std::filesystem::remove(path, ec);
  if (debug) {
    if (lines == SortLines::Partitioned) std::fprintf(stderr, "      in merge: %.1fs\n", seconds_since(t1));
    else std::fprintf(stderr, "      %s merge: %.1fs\n", dir_name.c_str(), seconds_since(t1));
  }
}

}  // namespace

CsrArrays build_csr_from_endpoints(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes,
                                   const fs::Path& out_dir, bool debug) {
  CsrArrays a;
  const uint64_t e = pending.len();
  records_and_offsets(pending, n_nodes, out_dir, a, debug ? "    CSR step 1/3: endpoints + degrees (%.1fs)\n" : nullptr,
                      "    CSR step 2/3: offsets (%.1fs)\n");
  auto t = Clock::now();

  // 3a: scatter out entries partition by partition, in edge order.
  t = Clock::now();
  a.out_edges = zeroed_or_heap<CsrEdge>(out_dir / "out_edges.bin", e);
  const uint64_t per_part = disk_numeric_setting("OMBRIX_CSR_CHUNK").value_or(1000000);
  const uint64_t parts = n_nodes == 0 ? 0 : (n_nodes + per_part - 1) / per_part;
  std::vector<uint64_t> cursor(a.out_offsets.data(), a.out_offsets.data() + n_nodes);
  struct Pending12 {
    uint32_t edge, source, target;
  };
  std::vector<std::vector<Pending12>> buffers(parts);
  uint64_t buffered = 0;
  CsrEdge* out = a.out_edges.data();
  auto flush = [&] {
    for (auto& buf : buffers) {
      for (const Pending12& p : buf) out[cursor[p.source]++] = CsrEdge{p.target, p.edge};
      buf.clear();
    }
    buffered = 0;
  };
  const DiskEdgeRecord* rec = a.records.data();
  for (uint64_t j = 0; j < e; ++j) {
    const DiskEdgeRecord& r = rec[j];
    if (r.source >= n_nodes) continue;
    if (buffered * 12 >= 536870900) flush();
    buffers[r.source / per_part].push_back(Pending12{static_cast<uint32_t>(j), r.source, r.target});
    ++buffered;
  }
  flush();
  buffers.clear();
  cursor.clear();
  if (debug) std::fprintf(stderr, "    CSR step 3a/4: out_edges scatter (%.1fs)\n", seconds_since(t));

  // 3b: each run by type, stably, in parallel.
  t = Clock::now();
  const uint64_t* off = a.out_offsets.data();
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n_nodes), [&](const tbb::blocked_range<uint64_t>& r) {
    std::vector<std::pair<uint64_t, CsrEdge>> tmp;
    for (uint64_t n = r.begin(); n < r.end(); ++n) {
      const uint64_t lo = off[n], hi = off[n + 1];
      if (hi - lo < 2) continue;
      tmp.clear();
      for (uint64_t i = lo; i < hi; ++i) tmp.emplace_back(rec[out[i].edge].connection_type, out[i]);
      std::stable_sort(tmp.begin(), tmp.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      for (uint64_t i = lo; i < hi; ++i) out[i] = tmp[i - lo].second;
    }
  });
  if (debug) std::fprintf(stderr, "    CSR step 3b/4: out_edges sort by type (%.1fs)\n", seconds_since(t));

  // 4: in entries by an external sort.
  t = Clock::now();
  const uint64_t c_rec = disk_numeric_setting("OMBRIX_CSR_CHUNK_MB").transform(records_in_mib).value_or(223696213);
  const uint64_t per = std::min(e, c_rec);
  const fs::Path sort_dir = out_dir / "_in_sort";
  std::error_code ec;
  std::filesystem::create_directories(sort_dir, ec);
  a.in_edges = create_or_heap<CsrEdge>(out_dir / "in_edges.bin", e);
  chunked_sort(a.records, n_nodes, false, per, sort_dir, "in", SortLines::Partitioned, debug, a.in_edges);
  std::filesystem::remove_all(sort_dir, ec);
  if (debug) std::fprintf(stderr, "    CSR step 4/4: in_edges merge sort (%.1fs)\n", seconds_since(t));
  return a;
}

CsrArrays build_csr_merge_sort(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes, const fs::Path& out_dir,
                               const fs::Path& build_dir, bool debug) {
  CsrArrays a;
  const uint64_t e = pending.len();
  const auto mb = disk_numeric_setting("OMBRIX_CSR_CHUNK_MB");
  const auto force = disk_numeric_setting("OMBRIX_CSR_FORCE_CHUNKS");
  uint64_t per;
  if (force) per = (e + *force - 1) / *force;
  else if (mb) per = std::min(e, records_in_mib(*mb));
  else per = std::min<uint64_t>(e, 536870912);
  per = std::max<uint64_t>(per, 1);

  records_and_offsets(pending, n_nodes, out_dir, a, debug ? "    CSR step 1/4: endpoints + degrees (%.1fs)\n" : nullptr,
                      "    CSR step 2/4: build offsets (%.1fs)\n");
  auto t = Clock::now();
  a.out_edges = create_or_heap<CsrEdge>(out_dir / "out_edges.bin", e);
  chunked_sort(a.records, n_nodes, true, per, build_dir, "out", SortLines::MergeSort, debug, a.out_edges);
  if (debug) std::fprintf(stderr, "    CSR step 3/4: out_edges merge sort (%.1fs)\n", seconds_since(t));
  t = Clock::now();
  a.in_edges = create_or_heap<CsrEdge>(out_dir / "in_edges.bin", e);
  chunked_sort(a.records, n_nodes, false, per, build_dir, "in", SortLines::MergeSort, debug, a.in_edges);
  if (debug) std::fprintf(stderr, "    CSR step 4/4: in_edges merge sort (%.1fs)\n", seconds_since(t));
  return a;
}

}  // namespace ombrix
