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
// it), both directions in one pass over its records; every partition, on a
// worker of its own, counts its keys, and once all chunks are counted, moves
// its entries to the cursors of their keys, within a stretch of the output no
// other worker writes. Entries of one key thus keep edge order.
//
// The two builds differ only where the records do not fit one chunk: the
// partitioned build distributes every chunk again to place it, the
// merge-sort build writes each chunk's distribution to a chunk file while
// counting and reads it back to place it (lowest chunk first), so it reads
// the records once less. So the two builds agree byte for byte, whatever the
// chunking.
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

#include "common/fs.h"
#include "graph/embedding_store.h"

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

// One chunk's entries of both directions grouped by partition; per
// direction, each partition's first entry, then the end.
struct Distribution {
  BucketArray out, in;
  std::vector<uint64_t> out_start, in_start;

  BucketArray& buf(bool outgoing) { return outgoing ? out : in; }
  std::vector<uint64_t>& start(bool outgoing) { return outgoing ? out_start : in_start; }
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

// The entries of chunk k, both directions, grouped by partition in edge
// order within each: one placing pass over the chunk's records by blocks on
// the worker pool (block-minor order keeps edge order), at the positions the
// survey's block counts give.
void distribute(const RunPlan& plan, uint64_t k, Distribution& d) {
  const uint64_t parts = plan.parts, n_nodes = plan.n_nodes, w = plan.ranks.width;
  const uint64_t b0 = plan.blocks.first[k], b1 = plan.blocks.first[k + 1];
  std::vector<uint64_t> pos_out((b1 - b0) * parts), pos_in((b1 - b0) * parts);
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
  positions(plan.out_parts, pos_out, d.out_start);
  positions(plan.in_parts, pos_in, d.in_start);
  const DiskEdgeRecord* rec = plan.records->data();
  BucketEntry* out = d.out.get();
  BucketEntry* in = d.in.get();
  const unsigned shift = plan.shift;
  const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << shift) - 1);
  tbb::parallel_for(b0, b1, [&](uint64_t b) {
    uint64_t* co = pos_out.data() + (b - b0) * parts;
    uint64_t* ci = pos_in.data() + (b - b0) * parts;
    auto cache = plan.ranks.cache();
    const uint64_t j1 = plan.blocks.begin[b + 1];
    for (uint64_t j = plan.blocks.begin[b]; j < j1; ++j) {
      const DiskEdgeRecord r = rec[j];
      const uint32_t rank = plan.ranks.rank(r.connection_type, cache);
      if (r.source < n_nodes)
        out[co[r.source >> shift]++] = BucketEntry{static_cast<uint32_t>((r.source & mask) * w + rank), r.target,
                                                   static_cast<uint32_t>(j)};
      if (r.target < n_nodes)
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
      uint32_t* c = plan.keys(outgoing).data() + uint64_t(plan.lo(p)) * w;
      const BucketEntry* buf = (outgoing ? d.out : d.in).get();
      const std::vector<uint64_t>& start = outgoing ? d.out_start : d.in_start;
      for (uint64_t i = start[p]; i < start[p + 1]; ++i) ++c[buf[i].key];
    }
  });
}

// Moves a chunk's distributed entries to the cursors of their keys, a worker
// per partition; entries of one key keep their order. A direction without a
// destination is left for later.
void place(RunPlan& plan, const Distribution& d, CsrEdge* out_dst, CsrEdge* in_dst) {
  const uint64_t w = plan.ranks.width;
  tbb::parallel_for(uint64_t{0}, plan.parts, [&](uint64_t p) {
    for (bool outgoing : {true, false}) {
      uint32_t* cur = plan.keys(outgoing).data() + uint64_t(plan.lo(p)) * w;
      const BucketEntry* buf = (outgoing ? d.out : d.in).get();
      const std::vector<uint64_t>& start = outgoing ? d.out_start : d.in_start;
      CsrEdge* dst = outgoing ? out_dst : in_dst;
      if (!dst) continue;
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

// The merge-sort build's chunk files: per direction one file, chunk k's
// entries at entry k * per. A failure to write them leaves `ok` false, and
// the chunks are distributed again instead of read back.
struct ChunkFiles {
  fs::UniqueFd out, in;
  bool ok = false;
  std::vector<std::vector<uint64_t>> out_start, in_start;  // per chunk

  static ChunkFiles open(const fs::Path& dir, uint64_t chunks) {
    ChunkFiles f;
    auto o = fs::create_new_file(dir / "chunk_out.bin");
    auto i = fs::create_new_file(dir / "chunk_in.bin");
    if (!o || !i) return f;
    f.out = std::move(*o);
    f.in = std::move(*i);
    f.out_start.resize(chunks);
    f.in_start.resize(chunks);
    f.ok = true;
    return f;
  }
  void write(uint64_t k, uint64_t per, const Distribution& d) {
    if (!ok) return;
    const uint64_t at = k * per * sizeof(BucketEntry);
    ok = fs::write_all_at(out.get(), d.out.get(), d.out_start.back() * sizeof(BucketEntry), at).has_value() &&
         fs::write_all_at(in.get(), d.in.get(), d.in_start.back() * sizeof(BucketEntry), at).has_value();
    out_start[k] = d.out_start;
    in_start[k] = d.in_start;
  }
  // Chunk k's entries of one direction into `d`.
  bool read(uint64_t k, uint64_t per, bool outgoing, Distribution& d) {
    if (!ok) return false;
    std::vector<uint64_t>& start = d.start(outgoing);
    start = outgoing ? out_start[k] : in_start[k];
    return fs::read_exact_at((outgoing ? out : in).get(), d.buf(outgoing).get(), start.back() * sizeof(BucketEntry),
                             k * per * sizeof(BucketEntry))
        .has_value();
  }
};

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

// The runs of one direction (no sidecars, no files) once the keys are
// placed: runs keyed by node alone sorted by type, and the entries of
// records without a node past the last run.
void finish_runs(RunPlan& plan, CsrArrays& a, bool outgoing) {
  const MmapOrVec<DiskEdgeRecord>& records = *plan.records;
  MmapOrVec<CsrEdge>& entries = outgoing ? a.out_edges : a.in_edges;
  if (!plan.ranks.ranked()) sort_runs_by_type(outgoing ? a.out_offsets : a.in_offsets, entries, records, plan.n_nodes);
  if ((outgoing ? plan.out_tail : plan.in_tail) > 0)
    write_tail(tail_entries(records.data(), 0, records.len(), plan.n_nodes, outgoing),
               entries.data() + run_total(a, outgoing, plan.n_nodes));
}

// Both builds: `spill_dir` is the merge-sort build's directory for chunk
// files. `per`: the records distributed at a time.
CsrArrays build_runs(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes, uint64_t per, const fs::Path& out_dir,
                     const fs::Path* spill_dir, bool copy_records, bool debug) {
  CsrArrays a;
  const uint64_t e = pending.len();
  const bool merge_sort = spill_dir != nullptr;
  auto t = Clock::now();
  RunPlan plan = survey(pending, n_nodes, per, out_dir, a, copy_records);
  const uint64_t chunks = plan.blocks.chunks, cper = plan.blocks.per;
  const uint64_t held = std::min(e, cper);
  Distribution d{BucketArray(held), BucketArray(held), {}, {}};
  ChunkFiles files;
  if (merge_sort && chunks > 1) files = ChunkFiles::open(*spill_dir, chunks);
  double spill_out = 0, spill_in = 0;
  for (uint64_t k = 0; k < chunks; ++k) {
    distribute(plan, k, d);
    count_keys(plan, d);
    if (files.ok) {
      const auto t0 = Clock::now();
      files.write(k, cper, d);
      // The two directions' writes are timed together, told apart by size.
      const double s = seconds_since(t0), n_out = double(d.out_start.back()), n_in = double(d.in_start.back());
      spill_out += n_out + n_in > 0 ? s * n_out / (n_out + n_in) : 0;
      spill_in += n_out + n_in > 0 ? s * n_in / (n_out + n_in) : 0;
    }
  }
  if (debug)
    std::fprintf(stderr, merge_sort ? "    CSR step 1/4: endpoints + degrees (%.1fs)\n"
                                    : "    CSR step 1/3: endpoints + degrees (%.1fs)\n", seconds_since(t));
  t = Clock::now();
  offsets_from_counts(plan, out_dir, a);
  if (debug)
    std::fprintf(stderr, merge_sort ? "    CSR step 2/4: build offsets (%.1fs)\n" : "    CSR step 2/3: offsets (%.1fs)\n",
                 seconds_since(t));

  t = Clock::now();
  a.out_edges = zeroed_or_heap<CsrEdge>(out_dir / "out_edges.bin", e);
  a.in_edges = zeroed_or_heap<CsrEdge>(out_dir / "in_edges.bin", e);
  CsrEdge* out = a.out_edges.data();
  CsrEdge* in = a.in_edges.data();
  if (!files.ok) {
    // The kept distribution, or every chunk distributed again.
    for (uint64_t k = 0; k < chunks; ++k) {
      if (chunks > 1) distribute(plan, k, d);
      place(plan, d, out, in);
    }
    d = Distribution{};
    const double placed = seconds_since(t);
    for (bool outgoing : {true, false}) {
      const auto t0 = Clock::now();
      finish_runs(plan, a, outgoing);
      if (!debug) continue;
      const double s = seconds_since(t0);
      if (!merge_sort && outgoing) {
        std::fprintf(stderr, "    CSR step 3a/4: out_edges scatter (%.1fs)\n", placed);
        std::fprintf(stderr, "    CSR step 3b/4: out_edges sort by type (%.1fs)\n", s);
      } else if (!merge_sort) {
        if (chunks <= 1) std::fprintf(stderr, "      in sort single-chunk: %.1fs\n", s);
        else std::fprintf(stderr, "      in sort %llu chunks: %.1fs\n", (unsigned long long)chunks, s);
        std::fprintf(stderr, "    CSR step 4/4: in_edges merge sort (%.1fs)\n", s);
      } else {
        // Without chunk files (one chunk, or the files could not be
        // written) the placing is the whole sort.
        const char* dir = outgoing ? "out" : "in";
        const double all = (outgoing ? placed : 0) + s;
        if (chunks <= 1) {
          std::fprintf(stderr, "      %s single-chunk sort+write: %.1fs\n", dir, all);
        } else {
          std::fprintf(stderr, "      %s sort %llu chunks: %.1fs\n", dir, (unsigned long long)chunks, 0.0);
          std::fprintf(stderr, "      %s merge: %.1fs\n", dir, all);
        }
        std::fprintf(stderr, outgoing ? "    CSR step 3/4: out_edges merge sort (%.1fs)\n"
                                      : "    CSR step 4/4: in_edges merge sort (%.1fs)\n", all);
      }
    }
    return a;
  }
  // The merge: per direction, every chunk's entries read back from its file
  // and placed, lowest chunk first, so equal keys keep edge order.
  for (bool outgoing : {true, false}) {
    const auto t0 = Clock::now();
    for (uint64_t k = 0; k < chunks; ++k) {
      if (!files.read(k, cper, outgoing, d)) distribute(plan, k, d);
      place(plan, d, outgoing ? out : nullptr, outgoing ? nullptr : in);
    }
    const double merged = seconds_since(t0);
    finish_runs(plan, a, outgoing);
    if (debug) {
      const char* dir = outgoing ? "out" : "in";
      std::fprintf(stderr, "      %s sort %llu chunks: %.1fs\n", dir, (unsigned long long)chunks,
                   outgoing ? spill_out : spill_in);
      std::fprintf(stderr, "      %s merge: %.1fs\n", dir, merged);
      std::fprintf(stderr, outgoing ? "    CSR step 3/4: out_edges merge sort (%.1fs)\n"
                                    : "    CSR step 4/4: in_edges merge sort (%.1fs)\n", seconds_since(t0));
    }
  }
  return a;
}

}  // namespace

CsrArrays build_csr_from_endpoints(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes,
                                   const fs::Path& out_dir, bool copy_records, bool debug) {
  // A chunk's records at 24 bytes each (both directions' 12-byte entries);
  // unset, as many as kMaxBuffered allows.
  const uint64_t per = disk_numeric_setting("OMBRIX_CSR_CHUNK_MB").transform(records_in_mib).value_or(223696213);
  return build_runs(pending, n_nodes, per, out_dir, nullptr, copy_records, debug);
}

CsrArrays build_csr_merge_sort(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes, const fs::Path& out_dir,
                               const fs::Path& build_dir, bool copy_records, bool debug) {
  const uint64_t e = pending.len();
  const auto mb = disk_numeric_setting("OMBRIX_CSR_CHUNK_MB");
  const auto force = disk_numeric_setting("OMBRIX_CSR_FORCE_CHUNKS");
  uint64_t per;
  if (force) per = (e + *force - 1) / *force;
  else if (mb) per = std::min(e, records_in_mib(*mb));
  else per = std::min<uint64_t>(e, 536870912);
  return build_runs(pending, n_nodes, std::max<uint64_t>(per, 1), out_dir, &build_dir, copy_records, debug);
}

}  // namespace ombrix
