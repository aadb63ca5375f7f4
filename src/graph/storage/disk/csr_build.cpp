// The partitioned and the merge-sort CSR builds.
//
// Both produce runs in (connection type, edge index) order. The key of an
// entry is its node and the rank of its type among the graph's types, and
// both builds place entries by counting, not by comparison sorts: the node
// range is cut into one partition per worker; a parallel pass over the
// records, by blocks, distributes each direction's entries to their
// partitions in edge order (block-minor placement keeps it); then every
// partition, on a worker of its own, counts its keys or moves its entries to
// the cursors of their keys, within a stretch of the output no other worker
// writes. Entries of one key thus keep edge order. The merge-sort build
// sorts chunks of records the same way into chunk files and merges them by
// placing each chunk's entries at the cursors of their keys, lowest chunk
// first. So the two builds agree entry for entry, whatever the chunking.
//
// A graph with more types than kMaxRankedTypes keys its runs by node alone
// and sorts every run stably by type afterwards, which gives the same order.
#include "graph/storage/disk/csr_build.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <tuple>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace ombrix {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMaxRankedTypes = 16;
// Below this many nodes a partition is not worth a worker of its own.
constexpr uint64_t kMinPartitionNodes = 4096;
// At most this many entries (12 bytes each, just over 512 MiB) are
// distributed at a time.
constexpr uint64_t kMaxBuffered = 44739243;

// A new array of n zero elements, mapped on a new file whose pages are
// faulted in up front, range by range on the worker pool: the builds write
// it in random order, and one fault per page there costs more than the
// writes themselves.
template <class T>
MmapOrVec<T> zeroed_or_heap(const fs::Path& path, uint64_t n) {
  if (auto m = MmapVec<T>::create_zeroed(path, n)) {
    auto* base = reinterpret_cast<uint8_t*>(m->data());
    const uint64_t bytes = n * sizeof(T), step = uint64_t{8} << 20;
    tbb::parallel_for(uint64_t{0}, (bytes + step - 1) / step, [&](uint64_t i) {
      // The mapping starts on a page; a failure leaves the pages to fault.
      (void)::madvise(base + i * step, std::min(step, bytes - i * step), MADV_POPULATE_WRITE);
    });
    return MmapOrVec<T>(std::move(*m));
  }
  return MmapOrVec<T>(std::vector<T>(n));
}

// The graph's type keys, ascending; a type's rank is its position.
struct TypeRanks {
  std::vector<uint64_t> keys;
  uint32_t width = 1;  // ranks per node in a run key: the type count, or 1 when types are not ranked

  bool ranked() const { return width == keys.size(); }
  // A one-entry cache per scanning worker: records of one type tend to come
  // in stretches.
  struct Cache {
    uint64_t key = 0;
    uint32_t rank = 0;
  };
  Cache cache() const { return Cache{keys.empty() ? 0 : keys[0], 0}; }
  uint32_t rank(uint64_t t, Cache& c) const {
    if (width == 1) return 0;
    if (t != c.key) {
      c.key = t;
      c.rank = static_cast<uint32_t>(std::lower_bound(keys.begin(), keys.end(), t) - keys.begin());
    }
    return c.rank;
  }
};

// An entry of one direction grouped by partition: key (v - lo) * width +
// rank, v the run node and lo its partition's first node.
struct BucketEntry {
  uint32_t key, peer, edge;
};

// Entries grouped by partition; start: each partition's first, then the end.
struct Distribution {
  std::unique_ptr<BucketEntry[]> buf;
  std::vector<uint64_t> start;
};

// Steps 1 and 2 of both builds, and what the placing passes share. The
// node range is cut into partitions of 2^shift nodes, at most one per worker.
struct RunPlan {
  TypeRanks ranks;
  uint64_t n_nodes = 0;
  unsigned shift = 0;
  uint64_t parts = 0;
  // Per v * width + rank: the count of that key, then its write cursor.
  std::vector<uint32_t> out, in;
  uint64_t out_tail = 0, in_tail = 0;  // records whose source / target is not a node
  bool peers_in_runs = true;           // every record the histogram counts lies in an in run
  uint64_t per = 1;                    // records distributed at a time
  const MmapOrVec<DiskEdgeRecord>* records = nullptr;  // what the build reads: its copy, or the pending list
  std::optional<Distribution> kept_out, kept_in;

  uint32_t lo(uint64_t p) const { return static_cast<uint32_t>(p << shift); }
  uint32_t hi(uint64_t p) const { return static_cast<uint32_t>(std::min(n_nodes, (p + 1) << shift)); }
  std::vector<uint32_t>& keys(bool outgoing) { return outgoing ? out : in; }
};

void partition_nodes(RunPlan& plan) {
  const uint64_t n = plan.n_nodes;
  if (n == 0) return;
  const uint64_t workers = std::max(1, tbb::this_task_arena::max_concurrency());
  uint64_t size = std::max<uint64_t>(kMinPartitionNodes, (n + workers - 1) / workers);
  // OMBRIX_CSR_CHUNK caps the nodes of a partition.
  if (auto cap = disk_numeric_setting("OMBRIX_CSR_CHUNK")) size = std::min(size, std::max(*cap, kMinPartitionNodes));
  plan.shift = 0;
  while ((uint64_t{1} << plan.shift) < size) ++plan.shift;
  plan.parts = (n + (uint64_t{1} << plan.shift) - 1) >> plan.shift;
}

// Build records of 24 bytes in `mb` MiB, at least one; a size past the
// 64-bit range saturates instead of wrapping to a tiny chunk.
uint64_t records_in_mib(uint64_t mb) {
  constexpr uint64_t kMib = 1048576, kRecord = 24;
  if (mb > std::numeric_limits<uint64_t>::max() / kMib) return std::numeric_limits<uint64_t>::max();
  return std::max<uint64_t>(1, mb * kMib / kRecord);
}

uint64_t block_size(uint64_t n) {
  const uint64_t workers = std::max(1, tbb::this_task_arena::max_concurrency());
  return std::max<uint64_t>(1 << 16, (n + 4 * workers - 1) / (4 * workers));
}

// Step 1, first part: the copy of the records and the type counts, one
// parallel pass; the plan's partitions, ranks and zeroed key counts.
RunPlan copy_and_count(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes, const fs::Path& out_dir,
                       CsrArrays& a, bool copy_records) {
  const uint64_t e = pending.len();
  if (copy_records) a.records = zeroed_or_heap<DiskEdgeRecord>(out_dir / "edge_endpoints.bin", e);
  struct Local {
    absl::flat_hash_map<uint64_t, uint64_t> types;
    uint64_t out_tail = 0, in_tail = 0;
    bool mismatch = false;
  };
  tbb::enumerable_thread_specific<Local> locals;
  const DiskEdgeRecord* src = pending.data();
  DiskEdgeRecord* dst = copy_records ? a.records.data() : nullptr;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, e, 1 << 16), [&](const tbb::blocked_range<uint64_t>& r) {
    if (dst) std::memcpy(dst + r.begin(), src + r.begin(), (r.end() - r.begin()) * sizeof(DiskEdgeRecord));
    Local& l = locals.local();
    uint64_t last = src[r.begin()].connection_type, run = 0;
    for (uint64_t j = r.begin(); j < r.end(); ++j) {
      const DiskEdgeRecord& x = src[j];
      if (x.connection_type != last) {
        l.types[last] += run;
        last = x.connection_type;
        run = 0;
      }
      ++run;
      l.out_tail += x.source >= n_nodes;
      l.in_tail += x.target >= n_nodes;
      // The histogram counts records with a source; the in runs hold those
      // with a target node.
      l.mismatch |= x.live() != (x.target < n_nodes);
    }
    l.types[last] += run;
  });
  RunPlan plan;
  plan.n_nodes = n_nodes;
  plan.records = copy_records ? &a.records : &pending;
  for (const Local& l : locals) {
    for (const auto& [t, c] : l.types) a.type_counts[t] += c;
    plan.out_tail += l.out_tail;
    plan.in_tail += l.in_tail;
    plan.peers_in_runs &= !l.mismatch;
  }
  for (const auto& [t, c] : a.type_counts)
    if (c > 0) plan.ranks.keys.push_back(t);
  std::sort(plan.ranks.keys.begin(), plan.ranks.keys.end());
  partition_nodes(plan);
  const uint64_t k = plan.ranks.keys.size();
  // A partition's keys must fit the u32 key of a bucket entry.
  const bool fits = (uint64_t{1} << plan.shift) * k < (uint64_t{1} << 32);
  plan.ranks.width = k >= 1 && k <= kMaxRankedTypes && fits ? static_cast<uint32_t>(k) : 1;

  const uint64_t w = plan.ranks.width;
  plan.out.assign(n_nodes * w, 0);
  plan.in.assign(n_nodes * w, 0);
  return plan;
}

// Step 2: offsets from the counts, the counts turned into write cursors,
// and (types ranked) the lists of the two sidecars.
void offsets_from_counts(RunPlan& plan, const fs::Path& out_dir, CsrArrays& a) {
  const uint64_t n_nodes = plan.n_nodes, parts = plan.parts, w = plan.ranks.width;
  a.out_offsets = zeroed_or_heap<uint64_t>(out_dir / "out_offsets.bin", n_nodes + 1);
  a.in_offsets = zeroed_or_heap<uint64_t>(out_dir / "in_offsets.bin", n_nodes + 1);
  std::vector<uint64_t> out_base(parts + 1, 0), in_base(parts + 1, 0);
  tbb::parallel_for(uint64_t{0}, parts, [&](uint64_t p) {
    for (uint64_t i = uint64_t(plan.lo(p)) * w; i < uint64_t(plan.hi(p)) * w; ++i) {
      out_base[p + 1] += plan.out[i];
      in_base[p + 1] += plan.in[i];
    }
  });
  for (uint64_t p = 0; p < parts; ++p) {
    out_base[p + 1] += out_base[p];
    in_base[p + 1] += in_base[p];
  }
  const bool lists = plan.ranks.ranked();
  // Per partition and rank: the sources (connection-type index) and the
  // (target, count) pairs (histogram) of its nodes.
  std::vector<std::vector<std::vector<uint32_t>>> sources(parts), peers(parts);
  uint64_t* oo = a.out_offsets.data();
  uint64_t* io = a.in_offsets.data();
  tbb::parallel_for(uint64_t{0}, parts, [&](uint64_t p) {
    if (lists) {
      sources[p].assign(w, {});
      peers[p].assign(w, {});
    }
    uint64_t so = out_base[p], si = in_base[p];
    for (uint32_t v = plan.lo(p); v < plan.hi(p); ++v) {
      oo[v] = so;
      io[v] = si;
      for (uint64_t rk = 0; rk < w; ++rk) {
        const uint64_t i = v * w + rk;
        const uint32_t co = plan.out[i], ci = plan.in[i];
        if (lists && co > 0) sources[p][rk].push_back(v);
        if (lists && ci > 0) {
          peers[p][rk].push_back(v);
          peers[p][rk].push_back(ci);
        }
        plan.out[i] = static_cast<uint32_t>(so);
        plan.in[i] = static_cast<uint32_t>(si);
        so += co;
        si += ci;
      }
    }
  });
  oo[n_nodes] = out_base.back();
  io[n_nodes] = in_base.back();
  if (!lists) return;
  SidecarLists s;
  s.peers_complete = plan.peers_in_runs;
  s.conn_offsets.push_back(0);
  s.peer_offsets.push_back(0);
  for (uint64_t rk = 0; rk < w; ++rk) {
    const size_t s0 = s.conn_sources.size(), p0 = s.peer_entries.size();
    for (uint64_t p = 0; p < parts; ++p) {
      s.conn_sources.insert(s.conn_sources.end(), sources[p][rk].begin(), sources[p][rk].end());
      s.peer_entries.insert(s.peer_entries.end(), peers[p][rk].begin(), peers[p][rk].end());
      sources[p][rk] = {};
      peers[p][rk] = {};
    }
    if (s.conn_sources.size() > s0) {
      s.conn_types.push_back(plan.ranks.keys[rk]);
      s.conn_offsets.push_back(s.conn_sources.size());
    }
    if (s.peer_entries.size() > p0) {
      s.peer_types.push_back(plan.ranks.keys[rk]);
      s.peer_offsets.push_back(s.peer_entries.size() / 2);
    }
  }
  a.sidecars = std::move(s);
}

uint32_t node_of(const DiskEdgeRecord& r, bool outgoing) { return outgoing ? r.source : r.target; }
uint32_t peer_of(const DiskEdgeRecord& r, bool outgoing) { return outgoing ? r.target : r.source; }

// The run entries of records [c0, c1) grouped by partition, in edge order
// within each: a counting and a placing pass over the records, by blocks on
// the worker pool (block-minor order keeps edge order). `start` gets the
// partitions' starts in `buf`, then their end.
void distribute(const RunPlan& plan, const DiskEdgeRecord* rec, uint64_t c0, uint64_t c1, bool outgoing,
                BucketEntry* buf, std::vector<uint64_t>& start) {
  const uint64_t parts = plan.parts, n_nodes = plan.n_nodes, w = plan.ranks.width;
  const uint64_t block = block_size(c1 - c0);
  const uint64_t blocks = (c1 - c0 + block - 1) / block;
  std::vector<uint64_t> pos(blocks * parts, 0);
  tbb::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    uint64_t* c = pos.data() + b * parts;
    for (uint64_t j = c0 + b * block; j < std::min(c1, c0 + (b + 1) * block); ++j) {
      const uint32_t v = node_of(rec[j], outgoing);
      if (v < n_nodes) ++c[v >> plan.shift];
    }
  });
  start.assign(parts + 1, 0);
  uint64_t run = 0;
  for (uint64_t p = 0; p < parts; ++p) {
    start[p] = run;
    for (uint64_t b = 0; b < blocks; ++b) {
      const uint64_t x = pos[b * parts + p];
      pos[b * parts + p] = run;
      run += x;
    }
  }
  start[parts] = run;
  tbb::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    uint64_t* c = pos.data() + b * parts;
    auto cache = plan.ranks.cache();
    for (uint64_t j = c0 + b * block; j < std::min(c1, c0 + (b + 1) * block); ++j) {
      const DiskEdgeRecord& r = rec[j];
      const uint32_t v = node_of(r, outgoing);
      if (v >= n_nodes) continue;
      const uint64_t p = v >> plan.shift;
      const uint64_t key = (v - plan.lo(p)) * w + plan.ranks.rank(r.connection_type, cache);
      buf[c[p]++] = BucketEntry{static_cast<uint32_t>(key), peer_of(r, outgoing), static_cast<uint32_t>(j)};
    }
  });
}

// Moves distributed entries to the cursors of their keys, a worker per
// partition; entries of one key keep their order.
void place(RunPlan& plan, bool outgoing, const BucketEntry* buf, const std::vector<uint64_t>& start, CsrEdge* dst) {
  const uint64_t w = plan.ranks.width;
  std::vector<uint32_t>& keys = plan.keys(outgoing);
  tbb::parallel_for(uint64_t{0}, plan.parts, [&](uint64_t p) {
    uint32_t* cur = keys.data() + uint64_t(plan.lo(p)) * w;
    const uint64_t end = start[p + 1];
    // The writes land all over the partition's stretch of `dst`: the line a
    // later entry goes to is fetched while this one is written.
    constexpr uint64_t ahead = 16;
    for (uint64_t i = start[p]; i < end; ++i) {
      if (i + ahead < end) __builtin_prefetch(dst + cur[buf[i + ahead].key], 1);
      dst[cur[buf[i].key]++] = CsrEdge{buf[i].peer, buf[i].edge};
    }
  });
}

// Step 1, second part: the count of every run key, from the entries
// distributed by partition (each partition's keys counted by one worker).
// When all records fit one distribution it is kept for the placing step.
void count_runs(RunPlan& plan, const MmapOrVec<DiskEdgeRecord>& records) {
  const uint64_t e = records.len(), per = plan.per, w = plan.ranks.width;
  auto count = [&](bool outgoing, const Distribution& d) {
    std::vector<uint32_t>& keys = plan.keys(outgoing);
    tbb::parallel_for(uint64_t{0}, plan.parts, [&](uint64_t p) {
      uint32_t* c = keys.data() + uint64_t(plan.lo(p)) * w;
      for (uint64_t i = d.start[p]; i < d.start[p + 1]; ++i) ++c[d.buf[i].key];
    });
  };
  for (bool outgoing : {true, false}) {
    if (e <= per) {
      Distribution d{std::unique_ptr<BucketEntry[]>(new BucketEntry[e]), {}};
      distribute(plan, records.data(), 0, e, outgoing, d.buf.get(), d.start);
      count(outgoing, d);
      (outgoing ? plan.kept_out : plan.kept_in) = std::move(d);
      continue;
    }
    Distribution d{std::unique_ptr<BucketEntry[]>(new BucketEntry[per]), {}};
    for (uint64_t c0 = 0; c0 < e; c0 += per) {
      distribute(plan, records.data(), c0, std::min(e, c0 + per), outgoing, d.buf.get(), d.start);
      count(outgoing, d);
    }
  }
}

// `per`: the records distributed at a time.
void steps_1_and_2(RunPlan& plan, const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes, uint64_t per,
                   bool copy_records, const fs::Path& out_dir, CsrArrays& a, const char* line1, const char* line2) {
  auto t = Clock::now();
  plan = copy_and_count(pending, n_nodes, out_dir, a, copy_records);
  plan.per = std::max<uint64_t>(1, std::min(per, kMaxBuffered));
  count_runs(plan, *plan.records);
  if (line1) std::fprintf(stderr, line1, seconds_since(t));
  t = Clock::now();
  offsets_from_counts(plan, out_dir, a);
  if (line1) std::fprintf(stderr, line2, seconds_since(t));
}

CsrBuildEntry entry_of(const DiskEdgeRecord& r, uint32_t j, bool outgoing) {
  CsrBuildEntry b;
  b.node = node_of(r, outgoing);
  b.peer = peer_of(r, outgoing);
  b.connection_type = r.connection_type;
  b.edge = j;
  return b;
}

bool by_node_type(const CsrBuildEntry& x, const CsrBuildEntry& y) {
  return std::tie(x.node, x.connection_type) < std::tie(y.node, y.connection_type);
}

// Entries of records in [j0, j1) whose node is not a node: they lie past the
// last run, ordered by (node, type), equal keys in edge order.
std::vector<CsrBuildEntry> tail_entries(const DiskEdgeRecord* rec, uint64_t j0, uint64_t j1, uint64_t n_nodes,
                                        bool outgoing) {
  std::vector<CsrBuildEntry> v;
  for (uint64_t j = j0; j < j1; ++j)
    if (node_of(rec[j], outgoing) >= n_nodes) v.push_back(entry_of(rec[j], static_cast<uint32_t>(j), outgoing));
  std::stable_sort(v.begin(), v.end(), by_node_type);
  return v;
}

void write_tail(const std::vector<CsrBuildEntry>& tail, CsrEdge* dst) {
  for (size_t i = 0; i < tail.size(); ++i) dst[i] = CsrEdge{tail[i].peer, tail[i].edge};
}

// Runs keyed by node alone (types not ranked): each run sorted stably by type.
void sort_runs_by_type(const MmapOrVec<uint64_t>& offsets, MmapOrVec<CsrEdge>& entries,
                       const MmapOrVec<DiskEdgeRecord>& records, uint64_t n_nodes) {
  const uint64_t* off = offsets.data();
  CsrEdge* en = entries.data();
  const DiskEdgeRecord* rec = records.data();
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n_nodes, 1024), [&](const tbb::blocked_range<uint64_t>& r) {
    std::vector<std::pair<uint64_t, CsrEdge>> tmp;
    for (uint64_t n = r.begin(); n < r.end(); ++n) {
      const uint64_t lo = off[n], hi = off[n + 1];
      if (hi - lo < 2) continue;
      tmp.clear();
      for (uint64_t i = lo; i < hi; ++i) tmp.emplace_back(rec[en[i].edge].connection_type, en[i]);
      std::stable_sort(tmp.begin(), tmp.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      for (uint64_t i = lo; i < hi; ++i) en[i] = tmp[i - lo].second;
    }
  });
}

// The entries of one direction into `dst` at the cursors, from the kept
// distribution or chunk by chunk; `dst` past the runs is left as it is.
void scatter_runs(RunPlan& plan, const MmapOrVec<DiskEdgeRecord>& records, bool outgoing, CsrEdge* dst) {
  std::optional<Distribution>& kept = outgoing ? plan.kept_out : plan.kept_in;
  if (kept) {
    place(plan, outgoing, kept->buf.get(), kept->start, dst);
    kept.reset();
    return;
  }
  const uint64_t e = records.len(), per = plan.per;
  Distribution d{std::unique_ptr<BucketEntry[]>(new BucketEntry[std::min(e, per)]), {}};
  for (uint64_t c0 = 0; c0 < e; c0 += per) {
    distribute(plan, records.data(), c0, std::min(e, c0 + per), outgoing, d.buf.get(), d.start);
    place(plan, outgoing, d.buf.get(), d.start, dst);
  }
}

uint64_t run_total(const CsrArrays& a, bool outgoing, uint64_t n_nodes) {
  return (outgoing ? a.out_offsets : a.in_offsets).data()[n_nodes];
}

// One direction of the merge-sort build in chunks of `per` records: each
// chunk sorted by (node, type) into a chunk file, then merged into `result`.
void chunked_sort(RunPlan& plan, const CsrArrays& a, bool outgoing, uint64_t per, const fs::Path& chunk_dir,
                  const std::string& dir_name, bool debug, MmapOrVec<CsrEdge>& result) {
  const auto t0 = Clock::now();
  const MmapOrVec<DiskEdgeRecord>& records = *plan.records;
  const uint64_t e = records.len(), n_nodes = plan.n_nodes, w = plan.ranks.width;
  const DiskEdgeRecord* rec = records.data();
  const uint64_t k_total = (e + per - 1) / per;
  const uint64_t total = run_total(a, outgoing, n_nodes);
  const bool ranked = plan.ranks.ranked();
  const uint64_t tail_count = outgoing ? plan.out_tail : plan.in_tail;
  const MmapOrVec<uint64_t>& offsets = outgoing ? a.out_offsets : a.in_offsets;
  if (k_total <= 1) {
    scatter_runs(plan, records, outgoing, result.data());
    if (!ranked) sort_runs_by_type(offsets, result, records, n_nodes);
    if (tail_count > 0) write_tail(tail_entries(rec, 0, e, n_nodes, outgoing), result.data() + total);
    if (debug) std::fprintf(stderr, "      %s single-chunk sort+write: %.1fs\n", dir_name.c_str(), seconds_since(t0));
    return;
  }
  std::vector<MmapOrVec<CsrBuildEntry>> chunks;
  std::vector<fs::Path> paths;
  std::vector<std::vector<uint64_t>> stretch(k_total);  // per chunk: partition starts, then the tail start
  std::unique_ptr<BucketEntry[]> buf(new BucketEntry[per]);
  for (uint64_t k = 0; k < k_total; ++k) {
    const uint64_t lo = k * per, hi = std::min(e, (k + 1) * per);
    paths.push_back(chunk_dir / ("chunk_" + dir_name + "_" + std::to_string(k) + ".bin"));
    chunks.push_back(zeroed_or_heap<CsrBuildEntry>(paths.back(), hi - lo));
    CsrBuildEntry* dst = chunks.back().data();
    auto& st = stretch[k];
    distribute(plan, rec, lo, hi, outgoing, buf.get(), st);
    // Within a partition's stretch: a counting sort by key.
    tbb::parallel_for(uint64_t{0}, plan.parts, [&](uint64_t p) {
      const uint32_t first = plan.lo(p);
      std::vector<uint32_t> cur(uint64_t(plan.hi(p) - first) * w + 1, 0);
      for (uint64_t i = st[p]; i < st[p + 1]; ++i) ++cur[buf[i].key + 1];
      cur[0] = static_cast<uint32_t>(st[p]);
      for (uint64_t x = 1; x < cur.size(); ++x) cur[x] += cur[x - 1];
      for (uint64_t i = st[p]; i < st[p + 1]; ++i) {
        const BucketEntry& b = buf[i];
        CsrBuildEntry c;
        c.node = first + static_cast<uint32_t>(b.key / w);
        c.connection_type = ranked ? plan.ranks.keys[b.key % w] : rec[b.edge].connection_type;
        c.peer = b.peer;
        c.edge = b.edge;
        dst[cur[b.key]++] = c;
      }
      if (!ranked) {
        // Keys are nodes: each node's stretch sorted stably by type.
        CsrBuildEntry* s = dst + st[p];
        CsrBuildEntry* end = dst + st[p + 1];
        while (s < end) {
          CsrBuildEntry* x = s;
          while (x < end && x->node == s->node) ++x;
          if (x - s > 1)
            std::stable_sort(s, x, [](const CsrBuildEntry& u, const CsrBuildEntry& v) {
              return u.connection_type < v.connection_type;
            });
          s = x;
        }
      }
    });
    if (st[plan.parts] < hi - lo) {
      const auto tail = tail_entries(rec, lo, hi, n_nodes, outgoing);
      std::copy(tail.begin(), tail.end(), dst + st[plan.parts]);
    }
  }
  buf.reset();
  if (debug)
    std::fprintf(stderr, "      %s sort %llu chunks: %.1fs\n", dir_name.c_str(), (unsigned long long)k_total,
                 seconds_since(t0));
  // The merge: per partition, the chunks' stretches in chunk order go to the
  // cursors of their keys, so equal keys come out lowest chunk first.
  const auto t1 = Clock::now();
  std::vector<uint32_t>& keys = plan.keys(outgoing);
  CsrEdge* out = result.data();
  tbb::parallel_for(uint64_t{0}, plan.parts, [&](uint64_t p) {
    const uint32_t first = plan.lo(p);
    uint32_t* cur = keys.data() + uint64_t(first) * w;
    auto cache = plan.ranks.cache();
    for (uint64_t k = 0; k < k_total; ++k) {
      const CsrBuildEntry* c = chunks[k].data();
      for (uint64_t i = stretch[k][p]; i < stretch[k][p + 1]; ++i) {
        const uint64_t key = uint64_t(c[i].node - first) * w + plan.ranks.rank(c[i].connection_type, cache);
        out[cur[key]++] = CsrEdge{c[i].peer, c[i].edge};
      }
    }
  });
  if (!ranked) sort_runs_by_type(offsets, result, records, n_nodes);
  if (tail_count > 0) {
    std::vector<CsrBuildEntry> tail;
    for (uint64_t k = 0; k < k_total; ++k) {
      const CsrBuildEntry* c = chunks[k].data();
      tail.insert(tail.end(), c + stretch[k][plan.parts], c + chunks[k].len());
    }
    std::stable_sort(tail.begin(), tail.end(), by_node_type);
    write_tail(tail, out + total);
  }
  chunks.clear();
  std::error_code ec;
  for (const fs::Path& path : paths) std::filesystem::remove(path, ec);
  if (debug) std::fprintf(stderr, "      %s merge: %.1fs\n", dir_name.c_str(), seconds_since(t1));
}

}  // namespace

CsrArrays build_csr_from_endpoints(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes,
                                   const fs::Path& out_dir, bool copy_records, bool debug) {
  CsrArrays a;
  const uint64_t e = pending.len();
  // The in sort's chunk (24 bytes a record: both directions' 12-byte
  // entries) bounds the records distributed at a time.
  const uint64_t c_rec = disk_numeric_setting("OMBRIX_CSR_CHUNK_MB").transform(records_in_mib).value_or(223696213);
  RunPlan plan;
  steps_1_and_2(plan, pending, n_nodes, c_rec, copy_records, out_dir, a,
                debug ? "    CSR step 1/3: endpoints + degrees (%.1fs)\n" : nullptr, "    CSR step 2/3: offsets (%.1fs)\n");
  const bool ranked = plan.ranks.ranked();
  const uint64_t per = plan.per;

  // 3a: out entries to their cursors.
  auto t = Clock::now();
  a.out_edges = zeroed_or_heap<CsrEdge>(out_dir / "out_edges.bin", e);
  scatter_runs(plan, *plan.records, true, a.out_edges.data());
  plan.out = {};
  if (debug) std::fprintf(stderr, "    CSR step 3a/4: out_edges scatter (%.1fs)\n", seconds_since(t));

  // 3b: with the types ranked the runs are already in type order.
  t = Clock::now();
  if (!ranked) sort_runs_by_type(a.out_offsets, a.out_edges, *plan.records, n_nodes);
  if (debug) std::fprintf(stderr, "    CSR step 3b/4: out_edges sort by type (%.1fs)\n", seconds_since(t));

  // 4: in entries the same way, chunk by chunk.
  t = Clock::now();
  const uint64_t k_total = (e + per - 1) / per;
  a.in_edges = zeroed_or_heap<CsrEdge>(out_dir / "in_edges.bin", e);
  scatter_runs(plan, *plan.records, false, a.in_edges.data());
  if (!ranked) sort_runs_by_type(a.in_offsets, a.in_edges, *plan.records, n_nodes);
  if (plan.in_tail > 0)
    write_tail(tail_entries(plan.records->data(), 0, e, n_nodes, false), a.in_edges.data() + run_total(a, false, n_nodes));
  if (debug) {
    if (k_total <= 1) std::fprintf(stderr, "      in sort single-chunk: %.1fs\n", seconds_since(t));
    else std::fprintf(stderr, "      in sort %llu chunks: %.1fs\n", (unsigned long long)k_total, seconds_since(t));
    std::fprintf(stderr, "    CSR step 4/4: in_edges merge sort (%.1fs)\n", seconds_since(t));
  }
  return a;
}

CsrArrays build_csr_merge_sort(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes, const fs::Path& out_dir,
                               const fs::Path& build_dir, bool copy_records, bool debug) {
  CsrArrays a;
  const uint64_t e = pending.len();
  const auto mb = disk_numeric_setting("OMBRIX_CSR_CHUNK_MB");
  const auto force = disk_numeric_setting("OMBRIX_CSR_FORCE_CHUNKS");
  uint64_t per;
  if (force) per = (e + *force - 1) / *force;
  else if (mb) per = std::min(e, records_in_mib(*mb));
  else per = std::min<uint64_t>(e, 536870912);
  per = std::max<uint64_t>(per, 1);

  RunPlan plan;
  steps_1_and_2(plan, pending, n_nodes, per, copy_records, out_dir, a,
                debug ? "    CSR step 1/4: endpoints + degrees (%.1fs)\n" : nullptr, "    CSR step 2/4: build offsets (%.1fs)\n");
  auto t = Clock::now();
  a.out_edges = zeroed_or_heap<CsrEdge>(out_dir / "out_edges.bin", e);
  chunked_sort(plan, a, true, per, build_dir, "out", debug, a.out_edges);
  if (debug) std::fprintf(stderr, "    CSR step 3/4: out_edges merge sort (%.1fs)\n", seconds_since(t));
  t = Clock::now();
  a.in_edges = zeroed_or_heap<CsrEdge>(out_dir / "in_edges.bin", e);
  chunked_sort(plan, a, false, per, build_dir, "in", debug, a.in_edges);
  if (debug) std::fprintf(stderr, "    CSR step 4/4: in_edges merge sort (%.1fs)\n", seconds_since(t));
  return a;
}

}  // namespace ombrix
