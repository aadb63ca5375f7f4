// DiskGraph::rebuild_csr, the installation of a build's arrays, and the two
// sidecars (connection-type index, peer-count histogram).
#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "common/fs.h"
#include "graph/storage/disk/csr_build.h"
#include "graph/storage/disk/graph.h"

namespace ombrix {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t epoch_nanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// Moves a built array's file into `dir` under `name` and maps it there at
// `count` elements. Whenever that is not possible (no file, a failed rename
// or mapping) the array is installed as it is, from memory or from its old
// mapping, so offsets never point past the entry arrays.
template <class T>
SharedArray<T> install_array(MmapOrVec<T> built, const fs::Path& dir, const char* name, uint64_t count) {
  if (const MmapVec<T>* m = built.mapped()) {
    const fs::Path src = m->path(), dst = dir / name;
    std::error_code ec;
    std::filesystem::remove(dst, ec);
    std::filesystem::rename(src, dst, ec);
    if (ec) {
      std::fprintf(stderr, "Warning: failed to rename %s \xE2\x86\x92 %s: %s\n", src.c_str(), dst.c_str(),
                   ec.message().c_str());
    } else if (auto reopened = MmapVec<T>::open(dst, count)) {
      return SharedArray<T>(MmapOrVec<T>(std::move(*reopened)));
    }
  }
  built.truncate(count);
  return SharedArray<T>(std::move(built));
}

// A sidecar file, renamed into place but not synced: it is derived from the
// arrays installed beside it, which are not synced either, and a save
// writes (and syncs) the sidecars of its own. A sync per file made a build
// wait on the disk queue for each of them.
void write_whole(const fs::Path& path, const void* data, uint64_t n) {
  auto f = fs::AtomicFile::create(path);
  if (!f) return;
  if (f->write(data, static_cast<size_t>(n))) (void)f->commit(false);
}

template <class T>
MmapOrVec<T> map_back(const fs::Path& path, std::vector<T> mem) {
  if (!mem.empty())
    if (auto m = MmapVec<T>::open(path, mem.size())) return MmapOrVec<T>(std::move(*m));
  return MmapOrVec<T>(std::move(mem));
}

// The sidecars from the lists the build counted, written and mapped as the
// builds from the arrays write them; the histogram from the arrays when the
// lists do not cover every record it counts.
void install_sidecar_lists(DiskGraph& g, SidecarLists s, const fs::Path& dir, uint64_t e, bool debug) {
  auto t0 = Clock::now();
  write_whole(dir / "conn_type_index_types.bin", s.conn_types.data(), s.conn_types.size() * 8);
  write_whole(dir / "conn_type_index_offsets.bin", s.conn_offsets.data(), s.conn_offsets.size() * 8);
  write_whole(dir / "conn_type_index_sources.bin", s.conn_sources.data(), s.conn_sources.size() * 4);
  if (debug)
    std::fprintf(stderr, "    Built conn-type inverted index: %zu types, %zu source entries (%.1fs)\n",
                 s.conn_types.size(), s.conn_sources.size(), seconds_since(t0));
  g.conn_type_index_types = SharedArray<uint64_t>(map_back(dir / "conn_type_index_types.bin", std::move(s.conn_types)));
  g.conn_type_index_offsets =
      SharedArray<uint64_t>(map_back(dir / "conn_type_index_offsets.bin", std::move(s.conn_offsets)));
  g.conn_type_index_sources =
      SharedArray<uint32_t>(map_back(dir / "conn_type_index_sources.bin", std::move(s.conn_sources)));
  g.conn_type_index_current = true;
  const uint64_t counted = std::min<uint64_t>(g.next_edge_idx, g.edge_endpoints->len());
  if (!s.peers_complete || counted != e) {
    g.rebuild_peer_counts(debug);
    return;
  }
  PeerCountIndex pc = write_peer_counts(std::move(s.peer_types), std::move(s.peer_offsets), std::move(s.peer_entries),
                                        dir, debug, Clock::now());
  g.peer_count_types = SharedArray<uint64_t>(std::move(pc.types));
  g.peer_count_offsets = SharedArray<uint64_t>(std::move(pc.offsets));
  g.peer_count_entries = SharedArray<uint32_t>(std::move(pc.entries));
  g.peer_counts_current = g.pending_edges->len() == 0;
}

// Arrays a build replaced, released by release() on a worker of the pool;
// the destructor waits for it.
struct Replaced {
  SharedArray<uint64_t> out_offsets, in_offsets;
  SharedArray<CsrEdge> out_edges, in_edges;
  SharedArray<DiskEdgeRecord> records, pending;
  tbb::task_group task;

  void release() {
    task.run([this] {
      out_offsets = in_offsets = SharedArray<uint64_t>(MmapOrVec<uint64_t>());
      out_edges = in_edges = SharedArray<CsrEdge>(MmapOrVec<CsrEdge>());
      records = pending = SharedArray<DiskEdgeRecord>(MmapOrVec<DiskEdgeRecord>());
    });
  }
  ~Replaced() { task.wait(); }
};

}  // namespace

void DiskGraph::rebuild_csr() {
  if (pending_edges->len() == 0) return;
  flush_dirty();
  saved.base_changed = true;
  const bool debug = disk_build_debug();
  const char* algo = std::getenv("OMBRIX_CSR_ALGO");
  const bool merge_sort = algo && std::string_view(algo) == "merge_sort";
  const auto t0 = Clock::now();
  const fs::Path dir = writable_dir();
  const uint64_t stamp = epoch_nanos();
  const fs::Path out_dir = dir / ("_csr_output_" + std::to_string(stamp));
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  const uint64_t n_nodes = node_slots->len();
  const uint64_t e = pending_edges->len();

  // The pending file is deleted only after the new arrays are installed: it
  // is the only copy of the edges until then.
  fs::Path pending_file;
  if (const auto* m = pending_edges->mapped(); m && !pending_edges.is_shared() && m->path().parent_path() == dir)
    pending_file = m->path();
  // A compaction that drops no edge hands over the edge records themselves:
  // when they are this graph's own file in place, the build reads them
  // there instead of writing a copy of the same bytes.
  const auto* own = edge_endpoints->mapped();
  const bool records_in_place = pending_edges.same_as(edge_endpoints) && own && own->path() == dir / "edge_endpoints.bin" &&
                                edge_endpoints.use_count() == 2 && edge_endpoints->len() == e;
  CsrArrays built = merge_sort ? build_csr_merge_sort(*pending_edges, n_nodes, out_dir, !records_in_place, debug)
                               : build_csr_from_endpoints(*pending_edges, n_nodes, out_dir, !records_in_place, debug);

  // The arrays replaced are released on a worker while the sidecars and the
  // meta document are written: unmapping them and freeing the pages of
  // their files, unlinked by the installation, is kernel work nothing after
  // this waits for.
  Replaced old;
  old.out_offsets = std::exchange(out_offsets, install_array(std::move(built.out_offsets), dir, "out_offsets.bin", n_nodes + 1));
  old.out_edges = std::exchange(out_edges, install_array(std::move(built.out_edges), dir, "out_edges.bin", e));
  old.in_offsets = std::exchange(in_offsets, install_array(std::move(built.in_offsets), dir, "in_offsets.bin", n_nodes + 1));
  old.in_edges = std::exchange(in_edges, install_array(std::move(built.in_edges), dir, "in_edges.bin", e));
  if (!records_in_place)
    old.records = std::exchange(edge_endpoints, install_array(std::move(built.records), dir, "edge_endpoints.bin", e));
  std::filesystem::remove_all(out_dir, ec);
  old.pending = std::exchange(pending_edges, SharedArray<DiskEdgeRecord>());
  old.release();
  // The merge-sort build leaves the pending file in place; the partitioned
  // build removes it, now that its edges are installed.
  if (!merge_sort && !pending_file.empty()) std::filesystem::remove(pending_file, ec);

  csr_sorted_by_type = true;
  conn_type_edge_counts = std::move(built.type_counts);
  if (built.sidecars) {
    install_sidecar_lists(*this, std::move(*built.sidecars), dir, e, debug);
  } else {
    rebuild_sidecars(debug);
  }
  (void)write_meta(dir);
  modified = false;
  bulk_append = false;
  if (debug)
    std::fprintf(stderr, "    CSR total: %.1fs (%llu edges, %llu nodes) [%s]\n", seconds_since(t0),
                 (unsigned long long)e, (unsigned long long)n_nodes, merge_sort ? "merge_sort" : "partitioned");
}

void DiskGraph::rebuild_sidecars(bool debug) {
  const fs::Path& dir = writable_dir();
  ConnTypeIndex cti = build_conn_type_index(*out_offsets, *out_edges, *edge_endpoints, node_slots->len(), dir, debug);
  conn_type_index_types = SharedArray<uint64_t>(std::move(cti.types));
  conn_type_index_offsets = SharedArray<uint64_t>(std::move(cti.offsets));
  conn_type_index_sources = SharedArray<uint32_t>(std::move(cti.sources));
  conn_type_index_current = true;
  rebuild_peer_counts(debug);
}

void DiskGraph::rebuild_peer_counts(bool debug) {
  const uint64_t e = std::min<uint64_t>(next_edge_idx, edge_endpoints->len());
  if (e == 0) return;
  // Right after a build with nothing in the overflow, the in runs are
  // ordered by (target, type): the counts are their lengths.
  std::optional<PeerCountIndex> fast;
  if (overflow_in->empty() && csr_sorted_by_type)
    fast = build_peer_count_index_from_runs(*in_offsets, *in_edges, *edge_endpoints, e, writable_dir(), debug);
  PeerCountIndex pc = fast ? std::move(*fast) : build_peer_count_index(*edge_endpoints, e, writable_dir(), debug);
  peer_count_types = SharedArray<uint64_t>(std::move(pc.types));
  peer_count_offsets = SharedArray<uint64_t>(std::move(pc.offsets));
  peer_count_entries = SharedArray<uint32_t>(std::move(pc.entries));
  // Every edge with a record is counted; edges appended in bulk have none
  // until the next build.
  peer_counts_current = pending_edges->len() == 0;
}

ConnTypeIndex build_conn_type_index(const MmapOrVec<uint64_t>& out_offsets, const MmapOrVec<CsrEdge>& out_edges,
                                    const MmapOrVec<DiskEdgeRecord>& records, uint64_t n, const fs::Path& dir,
                                    bool debug) {
  const auto t0 = Clock::now();
  const uint64_t m = std::min<uint64_t>(n, out_offsets.len() == 0 ? 0 : out_offsets.len() - 1);
  using Lists = absl::flat_hash_map<uint64_t, std::vector<uint32_t>>;
  const uint64_t* off = out_offsets.data();
  const CsrEdge* en = out_edges.data();
  const DiskEdgeRecord* rec = records.data();
  const uint64_t n_rec = records.len(), n_en = out_edges.len();
  Lists lists = tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, m), Lists{},
      [&](const tbb::blocked_range<uint64_t>& r, Lists acc) {
        for (uint64_t v = r.begin(); v < r.end(); ++v) {
          bool first = true;
          uint64_t prev = 0;
          for (uint64_t i = off[v]; i < std::min(off[v + 1], n_en); ++i) {
            if (en[i].edge == kDiskNone || en[i].edge >= n_rec) continue;
            const uint64_t t = rec[en[i].edge].connection_type;
            if (first || t != prev) acc[t].push_back(static_cast<uint32_t>(v));
            first = false;
            prev = t;
          }
        }
        return acc;
      },
      [](Lists a, Lists b) {
        for (auto& [t, l] : b) {
          auto& dst = a[t];
          dst.insert(dst.end(), l.begin(), l.end());
        }
        return a;
      });
  std::vector<uint64_t> types;
  uint64_t s = 0;
  for (auto& [t, l] : lists) {
    std::sort(l.begin(), l.end());
    types.push_back(t);
    s += l.size();
  }
  std::sort(types.begin(), types.end());
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> sources;
  offsets.reserve(types.size() + 1);
  sources.reserve(s);
  for (uint64_t t : types) {
    offsets.push_back(sources.size());
    const auto& l = lists[t];
    sources.insert(sources.end(), l.begin(), l.end());
  }
  offsets.push_back(sources.size());
  write_whole(dir / "conn_type_index_types.bin", types.data(), types.size() * 8);
  write_whole(dir / "conn_type_index_offsets.bin", offsets.data(), offsets.size() * 8);
  write_whole(dir / "conn_type_index_sources.bin", sources.data(), sources.size() * 4);
  if (debug)
    std::fprintf(stderr, "    Built conn-type inverted index: %zu types, %zu source entries (%.1fs)\n", types.size(),
                 sources.size(), seconds_since(t0));
  ConnTypeIndex out;
  out.types = map_back(dir / "conn_type_index_types.bin", std::move(types));
  out.offsets = map_back(dir / "conn_type_index_offsets.bin", std::move(offsets));
  out.sources = map_back(dir / "conn_type_index_sources.bin", std::move(sources));
  return out;
}

PeerCountIndex build_peer_count_index(const MmapOrVec<DiskEdgeRecord>& records, uint64_t e, const fs::Path& dir,
                                      bool debug) {
  const auto t0 = Clock::now();
  if (e == 0) return PeerCountIndex{};
  if (const auto* m = records.mapped()) m->advise_sequential();
  uint64_t w = static_cast<uint64_t>(tbb::this_task_arena::max_concurrency());
  if (w < 2) w = 1;
  uint64_t r = e / w;
  if (r <= 1048576) r = 1048576;
  const uint64_t chunks = (e + r - 1) / r;
  using Key = std::pair<uint64_t, uint32_t>;  // type, target
  std::vector<absl::flat_hash_map<Key, uint32_t>> maps(chunks);
  const DiskEdgeRecord* rec = records.data();
  tbb::parallel_for(uint64_t{0}, chunks, [&](uint64_t k) {
    auto& mp = maps[k];
    for (uint64_t j = k * r; j < std::min(e, (k + 1) * r); ++j)
      if (rec[j].live()) ++mp[Key{rec[j].connection_type, rec[j].target}];
  });
  for (uint64_t k = 1; k < chunks; ++k)
    for (const auto& [key, c] : maps[k]) maps[0][key] += c;
  std::vector<std::pair<Key, uint32_t>> all(maps[0].begin(), maps[0].end());
  maps.clear();
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> types, offsets{0};
  std::vector<uint32_t> entries;
  entries.reserve(all.size() * 2);
  for (size_t i = 0; i < all.size(); ++i) {
    if (i == 0 || all[i].first.first != all[i - 1].first.first) {
      if (i != 0) offsets.push_back(entries.size() / 2);
      types.push_back(all[i].first.first);
    }
    entries.push_back(all[i].first.second);
    entries.push_back(all[i].second);
  }
  if (!types.empty()) offsets.push_back(entries.size() / 2);
  return write_peer_counts(std::move(types), std::move(offsets), std::move(entries), dir, debug, t0);
}

std::optional<PeerCountIndex> build_peer_count_index_from_runs(const MmapOrVec<uint64_t>& in_offsets,
                                                               const MmapOrVec<CsrEdge>& in_edges,
                                                               const MmapOrVec<DiskEdgeRecord>& records, uint64_t e,
                                                               const fs::Path& dir, bool debug) {
  const auto t0 = Clock::now();
  const DiskEdgeRecord* rec = records.data();
  uint64_t live = 0;
  for (uint64_t j = 0; j < e; ++j) live += rec[j].live() ? 1 : 0;
  const uint64_t* off = in_offsets.data();
  const CsrEdge* en = in_edges.data();
  const uint64_t n = in_offsets.len() == 0 ? 0 : in_offsets.len() - 1;
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> per_type;
  uint64_t seen = 0;
  std::vector<uint32_t>* cur = nullptr;
  uint64_t cur_type = 0;
  for (uint64_t v = 0; v < n; ++v) {
    uint64_t i = off[v];
    const uint64_t hi = std::min(off[v + 1], in_edges.len());
    while (i < hi) {
      if (en[i].edge == kDiskNone || en[i].edge >= e) {
        ++i;
        continue;
      }
      const uint64_t t = rec[en[i].edge].connection_type;
      uint32_t count = 0;
      for (; i < hi; ++i) {
        if (en[i].edge == kDiskNone || en[i].edge >= e) continue;
        if (rec[en[i].edge].connection_type != t) break;
        ++count;
      }
      if (!cur || cur_type != t) {
        cur = &per_type[t];
        cur_type = t;
      }
      cur->push_back(static_cast<uint32_t>(v));
      cur->push_back(count);
      seen += count;
    }
  }
  // Records the runs do not hold (an endpoint beyond the slots) are counted
  // by the general pass.
  if (seen != live) return std::nullopt;
  std::vector<uint64_t> types;
  for (const auto& [t, _] : per_type) types.push_back(t);
  std::sort(types.begin(), types.end());
  std::vector<uint64_t> offsets{0};
  std::vector<uint32_t> entries;
  entries.reserve(2 * seen);
  for (uint64_t t : types) {
    const auto& l = per_type[t];
    entries.insert(entries.end(), l.begin(), l.end());
    offsets.push_back(entries.size() / 2);
  }
  return write_peer_counts(std::move(types), std::move(offsets), std::move(entries), dir, debug, t0);
}

PeerCountIndex write_peer_counts(std::vector<uint64_t> types, std::vector<uint64_t> offsets,
                                 std::vector<uint32_t> entries, const fs::Path& dir, bool debug,
                                 std::chrono::steady_clock::time_point t0) {
  PeerCountIndex out;
  write_whole(dir / "peer_count_types.bin", types.data(), types.size() * 8);
  write_whole(dir / "peer_count_offsets.bin", offsets.data(), offsets.size() * 8);
  write_whole(dir / "peer_count_entries.bin", entries.data(), entries.size() * 4);
  const size_t t = types.size(), p = entries.size() / 2;
  out.types = map_back(dir / "peer_count_types.bin", std::move(types));
  out.offsets = map_back(dir / "peer_count_offsets.bin", std::move(offsets));
  out.entries = map_back(dir / "peer_count_entries.bin", std::move(entries));
  if (debug)
    std::fprintf(stderr, "    Built peer-count histogram: %zu types, %zu (peer, count) pairs (%.1fs)\n", t, p,
                 seconds_since(t0));
  return out;
}

}  // namespace ombrix
