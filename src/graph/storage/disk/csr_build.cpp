// The partitioned and the merge-sort CSR builds.
//
// Both produce runs in (connection type, edge index) order. The key of an
// entry is its node and the rank of its type among the graph's types, and
// both builds place entries by counting, not by comparison sorts: the node
// range is cut into one partition per worker; the records are cut into
// chunks (the entries distributed at a time) and every chunk into blocks. A
// first parallel pass over the blocks counts the types and, per block, the
// entries of every partition in both directions. A chunk's entries are then
// distributed to their partitions in edge order (block-minor placement keeps
// it); every partition, on a worker of its own, counts its keys, and once
// all chunks are counted, moves its entries to the cursors of their keys,
// within a stretch of the output no other worker writes. Entries of one key
// thus keep edge order, whatever the chunking.
//
// When all records fit one chunk, each direction is distributed, counted
// and placed in turn in one buffer: half the memory of both at once, and
// fresh pages cost more than a second pass over the records. Otherwise
// every chunk is distributed in both directions at once, to count and again
// to place. The merge-sort build is the same placing with its own chunk
// sizes (OMBRIX_CSR_FORCE_CHUNKS, a larger default). It used to write every
// chunk's distribution to a chunk file and read it back, which cost more
// than distributing the chunk again: new file pages, and the files' removal
// waited for their writeback. So the two builds agree byte for byte.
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
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "graph/embedding_store.h"
#include "graph/storage/disk/settings.h"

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
// At most this many records (both directions' 12-byte entries: 24 bytes a
// record, just over 1 GiB) are distributed at a time.
constexpr uint64_t kMaxBuffered = 44739243;

// A new array of n zero elements, mapped on a new file whose pages are
// faulted in up front: the builds write it in random order, and one fault
// per page there costs more than the writes themselves. One call on one
// thread: several threads faulting pages of one file in contend for its
// page cache, and take longer together than one alone.
template <class T>
MmapOrVec<T> zeroed_or_heap(const fs::Path& path, uint64_t n) {
  if (auto m = MmapVec<T>::create_zeroed(path, n)) {
    // The mapping starts on a page; a failure leaves the pages to fault.
    if (n > 0) (void)::madvise(m->data(), n * sizeof(T), MADV_POPULATE_WRITE);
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

// An array of n entries, not initialised, on huge pages where the kernel
// grants them: a distribution writes a fresh buffer of hundreds of MB, and
// small pages fault once every 4 KiB of it.
class BucketArray {
 public:
  BucketArray() = default;
  explicit BucketArray(uint64_t n)
      : p_(static_cast<BucketEntry*>(allocate_large_block(std::max<uint64_t>(n, 1) * sizeof(BucketEntry)))),
        n_(std::max<uint64_t>(n, 1)) {}
  BucketArray(BucketArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  BucketArray& operator=(BucketArray&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    return *this;
  }
  ~BucketArray() {
    if (p_) free_large_block(p_, n_ * sizeof(BucketEntry));
  }
  BucketEntry* get() const { return p_; }

 private:
  BucketEntry* p_ = nullptr;
  uint64_t n_ = 0;
};

// One chunk's entries grouped by partition; per direction, each partition's
// first entry, then the end. A direction without a buffer is not distributed.
struct Distribution {
  BucketArray out, in;
  std::vector<uint64_t> out_start, in_start;

  const BucketArray& buf(bool outgoing) const { return outgoing ? out : in; }
  const std::vector<uint64_t>& start(bool outgoing) const { return outgoing ? out_start : in_start; }
};

// Chunk k holds records [k * per, min(e, (k + 1) * per)) and blocks
// [first[k], first[k + 1]); block b holds records [begin[b], begin[b + 1]).
struct RecordBlocks {
  uint64_t per = 1, chunks = 0;
  std::vector<uint64_t> begin, first;

  uint64_t blocks() const { return begin.size() - 1; }
};

uint64_t block_size(uint64_t n) {
  const uint64_t workers = std::max(1, tbb::this_task_arena::max_concurrency());
  return std::max<uint64_t>(1 << 16, (n + 4 * workers - 1) / (4 * workers));
}

RecordBlocks cut_records(uint64_t e, uint64_t per) {
  RecordBlocks r;
  r.per = per;
  r.chunks = (e + per - 1) / per;
  r.first.push_back(0);
  for (uint64_t k = 0; k < r.chunks; ++k) {
    const uint64_t c0 = k * per, c1 = std::min(e, c0 + per), bs = block_size(c1 - c0);
    for (uint64_t j = c0; j < c1; j += bs) r.begin.push_back(j);
    r.first.push_back(r.begin.size());
  }
  r.begin.push_back(e);
  return r;
}

// What the passes share. The node range is cut into partitions of 2^shift
// nodes, at most one per worker.
struct RunPlan {
  TypeRanks ranks;
  uint64_t n_nodes = 0;
  unsigned shift = 0;
  uint64_t parts = 0;
  RecordBlocks blocks;
  // Per block and partition: the entries of that partition in the block.
  std::vector<uint32_t> out_parts, in_parts;
  // Per v * width + rank: the count of that key, then its write cursor.
  std::vector<uint32_t> out, in;
  uint64_t out_tail = 0, in_tail = 0;  // records whose source / target is not a node
  bool peers_in_runs = true;           // every record the histogram counts lies in an in run
  const MmapOrVec<DiskEdgeRecord>* records = nullptr;  // what the build reads: its copy, or the pending list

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

// Step 1, first part: one parallel pass over the blocks makes the copy of
// the records, the type counts and every block's entries per partition;
// then the plan's ranks and zeroed key counts. `per`: the records
// distributed at a time.
RunPlan survey(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes, uint64_t per, const fs::Path& out_dir,
               CsrArrays& a, bool copy_records) {
  const uint64_t e = pending.len();
  if (copy_records) a.records = zeroed_or_heap<DiskEdgeRecord>(out_dir / "edge_endpoints.bin", e);
  RunPlan plan;
  plan.n_nodes = n_nodes;
  plan.records = copy_records ? &a.records : &pending;
  partition_nodes(plan);
  plan.blocks = cut_records(e, std::max<uint64_t>(1, std::min(per, kMaxBuffered)));
  const uint64_t parts = plan.parts, nb = plan.blocks.blocks();
  plan.out_parts.assign(nb * parts, 0);
  plan.in_parts.assign(nb * parts, 0);
  struct Local {
    absl::flat_hash_map<uint64_t, uint64_t> types;
    uint64_t out_tail = 0, in_tail = 0;
    bool mismatch = false;
  };
  tbb::enumerable_thread_specific<Local> locals;
  const DiskEdgeRecord* src = pending.data();
  DiskEdgeRecord* dst = copy_records ? a.records.data() : nullptr;
  const unsigned shift = plan.shift;
  tbb::parallel_for(uint64_t{0}, nb, [&](uint64_t b) {
    const uint64_t j0 = plan.blocks.begin[b], j1 = plan.blocks.begin[b + 1];
    if (dst) std::memcpy(dst + j0, src + j0, (j1 - j0) * sizeof(DiskEdgeRecord));
    Local& l = locals.local();
    uint32_t* po = plan.out_parts.data() + b * parts;
    uint32_t* pi = plan.in_parts.data() + b * parts;
    uint64_t last = src[j0].connection_type, run = 0, out_tail = 0, in_tail = 0;
    bool mismatch = false;
    for (uint64_t j = j0; j < j1; ++j) {
      const DiskEdgeRecord& x = src[j];
      if (x.connection_type != last) {
        l.types[last] += run;
        last = x.connection_type;
        run = 0;
      }
      ++run;
      if (x.source < n_nodes) ++po[x.source >> shift];
      else ++out_tail;
      if (x.target < n_nodes) ++pi[x.target >> shift];
      else ++in_tail;
      // The histogram counts records with a source; the in runs hold those
      // with a target node.
      mismatch |= x.live() != (x.target < n_nodes);
    }
    l.types[last] += run;
    l.out_tail += out_tail;
    l.in_tail += in_tail;
    l.mismatch |= mismatch;
  });
  for (const Local& l : locals) {
    for (const auto& [t, c] : l.types) a.type_counts[t] += c;
    plan.out_tail += l.out_tail;
    plan.in_tail += l.in_tail;
    plan.peers_in_runs &= !l.mismatch;
  }
  for (const auto& [t, c] : a.type_counts)
    if (c > 0) plan.ranks.keys.push_back(t);
  std::sort(plan.ranks.keys.begin(), plan.ranks.keys.end());
  const uint64_t k = plan.ranks.keys.size();
  // A partition's keys must fit the u32 key of a bucket entry.
  const bool fits = (uint64_t{1} << plan.shift) * k < (uint64_t{1} << 32);
  plan.ranks.width = k >= 1 && k <= kMaxRankedTypes && fits ? static_cast<uint32_t>(k) : 1;

  const uint64_t w = plan.ranks.width;
  plan.out.assign(n_nodes * w, 0);
  plan.in.assign(n_nodes * w, 0);
  return plan;
}

// The entries of chunk k grouped by partition, in edge order within each,
// for the directions `d` has a buffer for: one placing pass over the chunk's
// records by blocks on the worker pool (block-minor order keeps edge order),
// at the positions the survey's block counts give.
void distribute(const RunPlan& plan, uint64_t k, Distribution& d) {
  const uint64_t parts = plan.parts, n_nodes = plan.n_nodes, w = plan.ranks.width;
  const uint64_t b0 = plan.blocks.first[k], b1 = plan.blocks.first[k + 1];
  BucketEntry* out = d.out.get();
  BucketEntry* in = d.in.get();
  std::vector<uint64_t> pos_out(out ? (b1 - b0) * parts : 0), pos_in(in ? (b1 - b0) * parts : 0);
  auto positions = [&](const std::vector<uint32_t>& counts, std::vector<uint64_t>& pos, std::vector<uint64_t>& start) {
    start.assign(parts + 1, 0);
    uint64_t run = 0;
    for (uint64_t p = 0; p < parts; ++p) {
      start[p] = run;
      for (uint64_t b = b0; b < b1; ++b) {
        pos[(b - b0) * parts + p] = run;
        run += counts[b * parts + p];
      }
    }
    start[parts] = run;
  };
  if (out) positions(plan.out_parts, pos_out, d.out_start);
  if (in) positions(plan.in_parts, pos_in, d.in_start);
  const DiskEdgeRecord* rec = plan.records->data();
  const unsigned shift = plan.shift;
  const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << shift) - 1);
  tbb::parallel_for(b0, b1, [&](uint64_t b) {
    uint64_t* co = out ? pos_out.data() + (b - b0) * parts : nullptr;
    uint64_t* ci = in ? pos_in.data() + (b - b0) * parts : nullptr;
    auto cache = plan.ranks.cache();
    const uint64_t j1 = plan.blocks.begin[b + 1];
    for (uint64_t j = plan.blocks.begin[b]; j < j1; ++j) {
      const DiskEdgeRecord r = rec[j];
      const uint32_t rank = plan.ranks.rank(r.connection_type, cache);
      if (co && r.source < n_nodes)
        out[co[r.source >> shift]++] = BucketEntry{static_cast<uint32_t>((r.source & mask) * w + rank), r.target,
                                                   static_cast<uint32_t>(j)};
      if (ci && r.target < n_nodes)
        in[ci[r.target >> shift]++] = BucketEntry{static_cast<uint32_t>((r.target & mask) * w + rank), r.source,
                                                  static_cast<uint32_t>(j)};
    }
  });
}

// Step 1, second part: the count of every run key, from a chunk's
// distribution (each partition's keys counted by one worker).
void count_keys(RunPlan& plan, const Distribution& d) {
  const uint64_t w = plan.ranks.width;
  tbb::parallel_for(uint64_t{0}, plan.parts, [&](uint64_t p) {
    for (bool outgoing : {true, false}) {
      const BucketEntry* buf = d.buf(outgoing).get();
      if (!buf) continue;
      uint32_t* c = plan.keys(outgoing).data() + uint64_t(plan.lo(p)) * w;
      const std::vector<uint64_t>& start = d.start(outgoing);
      for (uint64_t i = start[p]; i < start[p + 1]; ++i) ++c[buf[i].key];
    }
  });
}

// Moves a chunk's distributed entries to the cursors of their keys, a worker
// per partition; entries of one key keep their order.
void place(RunPlan& plan, const Distribution& d, CsrEdge* out_dst, CsrEdge* in_dst) {
  const uint64_t w = plan.ranks.width;
  tbb::parallel_for(uint64_t{0}, plan.parts, [&](uint64_t p) {
    for (bool outgoing : {true, false}) {
      const BucketEntry* buf = d.buf(outgoing).get();
      if (!buf) continue;
      uint32_t* cur = plan.keys(outgoing).data() + uint64_t(plan.lo(p)) * w;
      const std::vector<uint64_t>& start = d.start(outgoing);
      CsrEdge* dst = outgoing ? out_dst : in_dst;
      const uint64_t end = start[p + 1];
      // The writes land all over the partition's stretch of `dst`: the line a
      // later entry goes to is fetched while this one is written.
      constexpr uint64_t ahead = 16;
      for (uint64_t i = start[p]; i < end; ++i) {
        if (i + ahead < end) __builtin_prefetch(dst + cur[buf[i + ahead].key], 1);
        dst[cur[buf[i].key]++] = CsrEdge{buf[i].peer, buf[i].edge};
      }
    }
  });
}

// Step 2, per direction: offsets from the key counts, the counts turned into
// write cursors, and (types ranked) that direction's sidecar list in `s`:
// per rank the nodes with an out run of that type (connection-type index),
// or the (target, count) pairs of the in runs (histogram). Both are counted
// first, so the workers write each list straight to its place.
void offsets_from_counts(RunPlan& plan, bool outgoing, uint64_t* off, SidecarLists* s) {
  const uint64_t n_nodes = plan.n_nodes, parts = plan.parts, w = plan.ranks.width;
  std::vector<uint32_t>& keys = plan.keys(outgoing);
  // Per partition: its entries; per partition and rank: the nodes listed.
  std::vector<uint64_t> base(parts + 1, 0), at(s ? parts * w : 0, 0);
  tbb::parallel_for(uint64_t{0}, parts, [&](uint64_t p) {
    uint64_t sum = 0;
    for (uint64_t v = plan.lo(p); v < plan.hi(p); ++v)
      for (uint64_t rk = 0; rk < w; ++rk) {
        const uint32_t c = keys[v * w + rk];
        sum += c;
        if (s) at[p * w + rk] += c > 0;
      }
    base[p + 1] = sum;
  });
  for (uint64_t p = 0; p < parts; ++p) base[p + 1] += base[p];
  const uint64_t per_node = outgoing ? 1 : 2;  // list elements per listed node
  if (s) {
    // Rank by rank, partitions in node order.
    std::vector<uint64_t>& types = outgoing ? s->conn_types : s->peer_types;
    std::vector<uint64_t>& offsets = outgoing ? s->conn_offsets : s->peer_offsets;
    offsets.push_back(0);
    uint64_t listed = 0;
    for (uint64_t rk = 0; rk < w; ++rk) {
      const uint64_t before = listed;
      for (uint64_t p = 0; p < parts; ++p) listed += std::exchange(at[p * w + rk], listed);
      if (listed > before) {
        types.push_back(plan.ranks.keys[rk]);
        offsets.push_back(listed);
      }
    }
    (outgoing ? s->conn_sources : s->peer_entries).resize(listed * per_node);
  }
  uint32_t* list = s ? (outgoing ? s->conn_sources : s->peer_entries).data() : nullptr;
  tbb::parallel_for(uint64_t{0}, parts, [&](uint64_t p) {
    uint64_t so = base[p];
    uint64_t* cur = s ? at.data() + p * w : nullptr;
    for (uint32_t v = plan.lo(p); v < plan.hi(p); ++v) {
      off[v] = so;
      for (uint64_t rk = 0; rk < w; ++rk) {
        uint32_t& k = keys[v * w + rk];
        const uint32_t c = k;
        if (list && c > 0) {
          uint32_t* x = list + per_node * cur[rk]++;
          x[0] = v;
          if (!outgoing) x[1] = c;
        }
        k = static_cast<uint32_t>(so);
        so += c;
      }
    }
  });
  off[n_nodes] = base.back();
}

uint32_t node_of(const DiskEdgeRecord& r, bool outgoing) { return outgoing ? r.source : r.target; }
uint32_t peer_of(const DiskEdgeRecord& r, bool outgoing) { return outgoing ? r.target : r.source; }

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

uint64_t run_total(const CsrArrays& a, bool outgoing, uint64_t n_nodes) {
  return (outgoing ? a.out_offsets : a.in_offsets).data()[n_nodes];
}

// The runs of one direction once its keys are placed: runs keyed by node
// alone sorted by type, and the entries of records without a node past the
// last run.
void finish_runs(RunPlan& plan, CsrArrays& a, bool outgoing) {
  const MmapOrVec<DiskEdgeRecord>& records = *plan.records;
  MmapOrVec<CsrEdge>& entries = outgoing ? a.out_edges : a.in_edges;
  if (!plan.ranks.ranked()) sort_runs_by_type(outgoing ? a.out_offsets : a.in_offsets, entries, records, plan.n_nodes);
  if ((outgoing ? plan.out_tail : plan.in_tail) > 0)
    write_tail(tail_entries(records.data(), 0, records.len(), plan.n_nodes, outgoing),
               entries.data() + run_total(a, outgoing, plan.n_nodes));
}

// The output arrays of one direction, made while the records are counted:
// faulting a new file's pages in is kernel work on one thread (see
// zeroed_or_heap), which the count hides. One task per direction: the two
// write different files.
struct Outputs {
  tbb::task_group tasks;
  MmapOrVec<uint64_t> out_offsets, in_offsets;
  MmapOrVec<CsrEdge> out_edges, in_edges;
  bool taken = false;

  Outputs(const fs::Path& out_dir, uint64_t n_nodes, uint64_t e) {
    tasks.run([this, out_dir, n_nodes, e] {
      out_offsets = zeroed_or_heap<uint64_t>(out_dir / "out_offsets.bin", n_nodes + 1);
      out_edges = zeroed_or_heap<CsrEdge>(out_dir / "out_edges.bin", e);
    });
    tasks.run([this, out_dir, n_nodes, e] {
      in_offsets = zeroed_or_heap<uint64_t>(out_dir / "in_offsets.bin", n_nodes + 1);
      in_edges = zeroed_or_heap<CsrEdge>(out_dir / "in_edges.bin", e);
    });
  }
  ~Outputs() { tasks.wait(); }
  void take(CsrArrays& a) {
    if (taken) return;
    tasks.wait();
    a.out_offsets = std::move(out_offsets);
    a.in_offsets = std::move(in_offsets);
    a.out_edges = std::move(out_edges);
    a.in_edges = std::move(in_edges);
    taken = true;
  }
};

// Both builds. `per`: the records distributed at a time.
CsrArrays build_runs(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes, uint64_t per, const fs::Path& out_dir,
                     bool copy_records, bool merge_sort, bool debug) {
  CsrArrays a;
  const uint64_t e = pending.len();
  Outputs outputs(out_dir, n_nodes, e);
  auto t = Clock::now();
  RunPlan plan = survey(pending, n_nodes, per, out_dir, a, copy_records);
  const uint64_t chunks = plan.blocks.chunks;
  std::optional<SidecarLists> lists;
  if (plan.ranks.ranked()) {
    lists.emplace();
    lists->peers_complete = plan.peers_in_runs;
  }
  SidecarLists* sl = lists ? &*lists : nullptr;
  // Seconds of each step, printed in order at the end: [0] out, [1] in.
  double count[2] = {0, 0}, offsets[2] = {0, 0}, placed[2] = {0, 0}, finished[2] = {0, 0}, redistributed = 0;
  const double surveyed = seconds_since(t);
  auto lap = [&t] {
    const double s = seconds_since(t);
    t = Clock::now();
    return s;
  };
  if (chunks <= 1) {
    // One buffer, one direction after the other.
    Distribution d{BucketArray(e), {}, {}, {}};
    for (bool outgoing : {true, false}) {
      const int i = outgoing ? 0 : 1;
      if (!outgoing) d.in = std::move(d.out);
      t = Clock::now();
      if (chunks == 1) {
        distribute(plan, 0, d);
        count_keys(plan, d);
      }
      count[i] = lap();
      outputs.take(a);
      offsets_from_counts(plan, outgoing, (outgoing ? a.out_offsets : a.in_offsets).data(), sl);
      offsets[i] = lap();
      if (chunks == 1) place(plan, d, a.out_edges.data(), a.in_edges.data());
      placed[i] = lap();
      plan.keys(outgoing) = {};
      finish_runs(plan, a, outgoing);
      finished[i] = lap();
    }
  } else {
    // Every chunk in both directions at once, to count and again to place.
    const uint64_t held = std::min(e, plan.blocks.per);
    Distribution d{BucketArray(held), BucketArray(held), {}, {}};
    t = Clock::now();
    for (uint64_t k = 0; k < chunks; ++k) {
      distribute(plan, k, d);
      count_keys(plan, d);
    }
    count[0] = lap();
    outputs.take(a);
    offsets_from_counts(plan, true, a.out_offsets.data(), sl);
    offsets_from_counts(plan, false, a.in_offsets.data(), sl);
    offsets[0] = lap();
    for (uint64_t k = 0; k < chunks; ++k) {
      distribute(plan, k, d);
      redistributed += lap();
      place(plan, d, a.out_edges.data(), a.in_edges.data());
      placed[0] += lap();
    }
    d = Distribution{};
    plan.out = {};
    plan.in = {};
    for (bool outgoing : {true, false}) {
      finish_runs(plan, a, outgoing);
      finished[outgoing ? 0 : 1] = lap();
    }
  }
  a.sidecars = std::move(lists);
  if (!debug) return a;
  const bool one = chunks <= 1;
  const auto k = static_cast<unsigned long long>(chunks);
  const double in_all = count[1] + offsets[1] + placed[1] + finished[1];
  if (!merge_sort) {
    std::fprintf(stderr, "    CSR step 1/3: endpoints + degrees (%.1fs)\n", surveyed + count[0]);
    std::fprintf(stderr, "    CSR step 2/3: offsets (%.1fs)\n", offsets[0]);
    std::fprintf(stderr, "    CSR step 3a/4: out_edges scatter (%.1fs)\n", redistributed + placed[0]);
    std::fprintf(stderr, "    CSR step 3b/4: out_edges sort by type (%.1fs)\n", finished[0]);
    if (one) std::fprintf(stderr, "      in sort single-chunk: %.1fs\n", in_all);
    else std::fprintf(stderr, "      in sort %llu chunks: %.1fs\n", k, in_all);
    std::fprintf(stderr, "    CSR step 4/4: in_edges merge sort (%.1fs)\n", in_all);
    return a;
  }
  std::fprintf(stderr, "    CSR step 1/4: endpoints + degrees (%.1fs)\n", surveyed + count[0]);
  std::fprintf(stderr, "    CSR step 2/4: build offsets (%.1fs)\n", offsets[0]);
  // With chunks, the passes that serve both directions count under out.
  const double out_all = redistributed + placed[0] + finished[0];
  if (one) {
    std::fprintf(stderr, "      out single-chunk sort+write: %.1fs\n", out_all);
  } else {
    std::fprintf(stderr, "      out sort %llu chunks: %.1fs\n", k, redistributed);
    std::fprintf(stderr, "      out merge: %.1fs\n", placed[0] + finished[0]);
  }
  std::fprintf(stderr, "    CSR step 3/4: out_edges merge sort (%.1fs)\n", out_all);
  if (one) {
    std::fprintf(stderr, "      in single-chunk sort+write: %.1fs\n", in_all);
  } else {
    std::fprintf(stderr, "      in sort %llu chunks: %.1fs\n", k, 0.0);
    std::fprintf(stderr, "      in merge: %.1fs\n", in_all);
  }
  std::fprintf(stderr, "    CSR step 4/4: in_edges merge sort (%.1fs)\n", in_all);
  return a;
}

}  // namespace

CsrArrays build_csr_from_endpoints(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes,
                                   const fs::Path& out_dir, bool copy_records, bool debug) {
  // A chunk's records at 24 bytes each (both directions' 12-byte entries);
  // unset, as many as kMaxBuffered allows.
  const uint64_t per = disk_numeric_setting("OMBRIX_CSR_CHUNK_MB").transform(records_in_mib).value_or(223696213);
  return build_runs(pending, n_nodes, per, out_dir, copy_records, false, debug);
}

CsrArrays build_csr_merge_sort(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes, const fs::Path& out_dir,
                               bool copy_records, bool debug) {
  const uint64_t e = pending.len();
  const auto mb = disk_numeric_setting("OMBRIX_CSR_CHUNK_MB");
  const auto force = disk_numeric_setting("OMBRIX_CSR_FORCE_CHUNKS");
  uint64_t per;
  if (force) per = (e + *force - 1) / *force;
  else if (mb) per = std::min(e, records_in_mib(*mb));
  else per = std::min<uint64_t>(e, 536870912);
  return build_runs(pending, n_nodes, std::max<uint64_t>(per, 1), out_dir, copy_records, true, debug);
}

}  // namespace ombrix
