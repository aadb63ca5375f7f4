// The two CSR build algorithms of DiskGraph::rebuild_csr. Both read the
// graph's pending edge list (taken as the complete edge set) and produce
// the five arrays of a rebuild in `out_dir`, with every out run and in run
// ordered by connection type (equal types in edge order).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/fs.h"
#include "graph/storage/disk/records.h"
#include "graph/storage/mapped/mmap_vec.h"

namespace ombrix {

// The two sidecars' lists as a build counted them (types ranked only):
// the connection-type index in full, and the peer-count histogram, valid
// when every record the histogram counts lies in an in run.
struct SidecarLists {
  std::vector<uint64_t> conn_types, conn_offsets;
  std::vector<uint32_t> conn_sources;
  std::vector<uint64_t> peer_types, peer_offsets;
  std::vector<uint32_t> peer_entries;
  bool peers_complete = false;
};

struct CsrArrays {
  MmapOrVec<DiskEdgeRecord> records;
  MmapOrVec<uint64_t> out_offsets, in_offsets;
  MmapOrVec<CsrEdge> out_edges, in_edges;
  absl::flat_hash_map<uint64_t, uint64_t> type_counts;
  std::optional<SidecarLists> sidecars;
};

// The partitioned build (default). The pending file is deleted by the
// caller after installation. Without `copy_records` the pending list is
// already the graph's edge records, left in place: `records` stays empty.
CsrArrays build_csr_from_endpoints(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes,
                                   const fs::Path& out_dir, bool copy_records, bool debug);
// The merge-sort build (OMBRIX_CSR_ALGO=merge_sort): the same arrays, its
// own chunk sizes (OMBRIX_CSR_FORCE_CHUNKS).
CsrArrays build_csr_merge_sort(const MmapOrVec<DiskEdgeRecord>& pending, uint64_t n_nodes,
                               const fs::Path& out_dir, bool copy_records, bool debug);

// The connection-type inverted index over the CSR out runs of nodes [0, n).
struct ConnTypeIndex {
  MmapOrVec<uint64_t> types, offsets;
  MmapOrVec<uint32_t> sources;
};
ConnTypeIndex build_conn_type_index(const MmapOrVec<uint64_t>& out_offsets, const MmapOrVec<CsrEdge>& out_edges,
                                    const MmapOrVec<DiskEdgeRecord>& records, uint64_t n, const fs::Path& dir,
                                    bool debug);

// The peer-count histogram of the first `e` edge records.
struct PeerCountIndex {
  MmapOrVec<uint64_t> types, offsets;
  MmapOrVec<uint32_t> entries;
};
PeerCountIndex build_peer_count_index(const MmapOrVec<DiskEdgeRecord>& records, uint64_t e, const fs::Path& dir,
                                      bool debug);

// The same histogram from in runs ordered by (target, type); none when the
// runs do not hold every live record.
std::optional<PeerCountIndex> build_peer_count_index_from_runs(const MmapOrVec<uint64_t>& in_offsets,
                                                               const MmapOrVec<CsrEdge>& in_edges,
                                                               const MmapOrVec<DiskEdgeRecord>& records, uint64_t e,
                                                               const fs::Path& dir, bool debug);
// Writes the three histogram files and maps them back.
PeerCountIndex write_peer_counts(std::vector<uint64_t> types, std::vector<uint64_t> offsets,
                                 std::vector<uint32_t> entries, const fs::Path& dir, bool debug,
                                 std::chrono::steady_clock::time_point t0);

double seconds_since(std::chrono::steady_clock::time_point t);

}  // namespace ombrix
