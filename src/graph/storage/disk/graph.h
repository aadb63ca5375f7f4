// DiskGraph: a whole graph's topology in flat arrays of fixed-width records,
// most of them mapped from files in one directory (csr_dir), with node
// properties in the per-type column stores and edge properties in an
// EdgePropertyStore.
//
// Node n's out run is out_edges[out_offsets[n] .. out_offsets[n+1]) when
// n+1 < out_offsets.len(), else empty; likewise for in runs. Edges added
// since the last CSR build sit in the overflow maps (or, while bulk_append
// is set, in pending_edges only) until a rebuild folds them in. Deleted
// edges leave tombstones (CSR entry edge kDiskNone, record source kDiskNone)
// that every reader skips; indices stay stable until compact() renumbers.
//
// Copies share every array read-only and copy an array onto the heap the
// first time they change it, so a copy never writes the original's files;
// a copy that rebuilds its CSR does so in a scratch directory of its own.
//
// Materialised records: node_weight hands out records owned by the graph's
// arenas. A record stays valid while the read that asked for it runs:
// DiskReadScope marks a read, and the arenas are emptied only when the last
// open scope closes or at a structural change (exclusive access).
// edge_weight hands out the record of the edge's type, without properties
// (readers ask the backend for those), kept as long as the graph.
//
// Threads: reads from many threads at once (the arenas and their scope
// counter take their own lock); every change needs exclusive access.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "absl/functional/function_ref.h"
#include "common/cow.h"
#include "common/fs.h"
#include "graph/error.h"
#include "graph/store_cell.h"
#include "graph/storage/disk/edge_properties.h"
#include "graph/storage/disk/persistent_index.h"
#include "graph/storage/disk/read_scope.h"
#include "graph/storage/disk/records.h"
#include "graph/storage/disk/settings.h"
#include "graph/storage/mapped/mmap_vec.h"
#include "graph/storage/typed_adjacency.h"

namespace ombrix {

struct EdgeData;  // graph/schema.h
struct NodeData;

template <class T>
using SharedArray = Cow<MmapOrVec<T>>;

// Owners of materialised records, shared with the read scopes so that a
// scope may outlive a graph copy that was replaced meanwhile.
struct DiskArenas {
  std::mutex scope_mu;
  int open_scopes = 0;
  std::mutex node_mu;
  std::vector<std::unique_ptr<NodeData>> nodes;
  std::mutex edge_mu;
  std::vector<std::unique_ptr<EdgeData>> edges;

  // The edge record of a connection type, one per type for the arenas'
  // life: readers take an edge's properties from the store, not the record.
  std::mutex type_mu;
  absl::node_hash_map<uint64_t, EdgeData> type_records;

  const NodeData* keep(NodeData d);
  const EdgeData* keep(EdgeData d);
  const EdgeData* of_type(uint64_t type);
  void clear();
  size_t size() const;
  // Out of line: the records are complete only where they are kept.
  DiskArenas();
  ~DiskArenas();
};

using DiskColumnStores = absl::flat_hash_map<InternedKey, SharedStoreCell>;

// One segment of a saved directory, as seg_manifest.json records it.
struct SegmentSummary {
  uint32_t segment_id = 0;
  uint32_t node_id_lo = 0;
  uint32_t node_id_hi = 0;
  uint64_t edge_count = 0;
  std::vector<uint64_t> conn_types;
  std::vector<std::pair<uint64_t, uint32_t>> node_type_counts;  // by type key, ascending
  struct PropRange {
    uint64_t type_key = 0, prop_key = 0;
    std::optional<std::pair<double, double>> min_max;  // none: the string placeholder
  };
  std::vector<PropRange> indexed_prop_ranges;
};

// The saved directory a graph's sealed part lives in: nodes below
// sealed_nodes_bound and edges below sealed_edges are stored in its segment
// directories exactly as the graph holds them while base_changed is false,
// which lets a save into that directory append a segment and link the rest.
struct SavedTree {
  std::shared_ptr<fs::UniqueFd> dir_fd;  // the tree itself, even after a later save renamed it away
  fs::Path dir;
  std::vector<std::string> segment_names;  // in segment order
  std::vector<SegmentSummary> summaries;
  std::vector<SegmentSummary> staged;  // written by the save in progress
  uint32_t sealed_edges = 0;
  bool base_changed = false;
  // Arrays whose contents are still exactly a file of the tree: the array
  // object -> that file (its name inside the tree, and the path it was
  // mapped from). A full save hard-links such a file into the new tree
  // instead of writing the array again; saved files are never written in
  // place, so a link is as good as a copy. An entry goes when its array is
  // changed (DiskGraph::change) and is ignored once the array object no
  // longer maps that path.
  struct FileOfArray {
    std::string name;
    fs::Path mapped_from;
  };
  absl::flat_hash_map<const void*, FileOfArray> same_as_file;
};
using OverflowMap = absl::flat_hash_map<uint32_t, std::vector<CsrEdge>>;

class DiskGraph {
 public:
  // An empty graph under `path` (arrays in path/seg_000). Refuses a
  // directory that already holds a disk graph (disk_graph_meta.json),
  // touching nothing.
  static Result<std::unique_ptr<DiskGraph>> new_at_path(const fs::Path& path);
  // An empty graph over arrays the caller filled (the disk-mode switch).
  DiskGraph();
  ~DiskGraph();
  DiskGraph(const DiskGraph&) = delete;
  DiskGraph& operator=(const DiskGraph&) = delete;
  // The copy described in the header comment; column-store cells are
  // mapped through `remap`.
  std::unique_ptr<DiskGraph> clone(StoreCellRemap& remap) const;

  // ---- reads ----
  uint64_t node_bound() const { return node_slots->len(); }
  const DiskNodeSlot* slot(uint32_t n) const {
    return n < node_slots->len() ? node_slots->data() + n : nullptr;
  }
  const DiskNodeSlot* live_slot(uint32_t n) const {
    const DiskNodeSlot* s = slot(n);
    return s && s->alive() ? s : nullptr;
  }
  const ColumnStore* store_of(const DiskNodeSlot& s) const;
  const NodeData* node_weight(uint32_t n) const;
  // For a live edge (the caller checks): the record of its type, without
  // its properties (edge_properties holds them).
  const EdgeData* edge_weight(uint32_t e) const;
  const DiskEdgeRecord* live_record(uint32_t e) const {
    if (e >= next_edge_idx || e >= edge_endpoints->len()) return nullptr;
    const DiskEdgeRecord* r = edge_endpoints->data() + e;
    return r->live() ? r : nullptr;
  }
  std::optional<Value> get_node_property(uint32_t n, InternedKey key) const;
  std::optional<Value> get_node_id(uint32_t n) const;
  std::optional<Value> get_node_title(uint32_t n) const;
  // The run [lo, hi) of a node in a direction (empty when it has none).
  std::pair<uint64_t, uint64_t> run(uint32_t n, bool outgoing) const;
  const CsrEdge* entries(bool outgoing) const { return (outgoing ? out_edges : in_edges)->data(); }
  const std::vector<CsrEdge>* overflow(uint32_t n, bool outgoing) const;
  // The type of the edge of a CSR entry (tombstones: none).
  std::optional<uint64_t> entry_type(const CsrEdge& c) const {
    if (c.edge == kDiskNone || c.edge >= edge_endpoints->len()) return std::nullopt;
    return edge_endpoints->data()[c.edge].connection_type;
  }
  // The run narrowed to edges of `type` (a sorted CSR only).
  std::pair<uint64_t, uint64_t> typed_run(uint32_t n, bool outgoing, uint64_t type) const;
  Expected<uint64_t, std::string> count_edges_filtered(uint32_t n, bool outgoing, std::optional<uint64_t> type,
                                                       std::optional<uint64_t> peer_type,
                                                       std::optional<std::chrono::steady_clock::time_point> deadline) const;
  // Sidecar answers; none when the sidecar does not describe the graph.
  std::optional<absl::flat_hash_map<uint32_t, uint64_t>> lookup_peer_counts(uint64_t type) const;
  std::optional<std::vector<uint32_t>> sources_for_conn_type(uint64_t type, bool bounded, size_t limit) const;
  // Per-node adjacency of one type for the pattern matcher.
  // None when `deadline` passed before the lists were complete.
  std::optional<TypedAdjacency> typed_adjacency(uint64_t type, bool outgoing,
                                                const AdjacencyDeadline& deadline = std::nullopt) const;

  // ---- writes (exclusive access) ----
  Result<uint32_t> add_node(NodeData node);
  // Refuses an endpoint that is not a live node.
  Result<uint32_t> add_edge(uint32_t source, uint32_t target, EdgeData edge);
  // Adds edges sources[i] -> targets[i] with make(i)'s type and properties,
  // numbered in order from next_edge_idx; refuses the batch, adding nothing,
  // when an end is not a live node. The first batch of a graph without
  // edges, when large, builds the CSR at once instead of an overflow entry
  // per edge. A large batch writes its properties as a base part in files
  // beside the arrays rather than into the in-memory overlay.
  Status append_edges(std::span<const uint32_t> sources, std::span<const uint32_t> targets,
                      absl::FunctionRef<EdgeData(size_t)> make);
  std::optional<EdgeData> remove_edge(uint32_t e);
  // Removes a node and its edges; none when not live.
  std::optional<NodeData> remove_node(uint32_t n);
  NodeData* node_weight_mut(uint32_t n);
  EdgeData* edge_weight_mut(uint32_t e);
  void flush_dirty();
  void tombstone_out_edge(uint32_t source, uint32_t edge);
  void tombstone_in_edge(uint32_t target, uint32_t edge);
  // The newest live edge source -> target of `type` (the highest index),
  // from the out run and the overflow; none when there is none. Edges
  // waiting in the pending list are not looked at: callers check it is empty.
  std::optional<uint32_t> newest_edge(uint32_t source, uint32_t target, uint64_t type) const;
  // Renumbers the live edges densely and rebuilds the CSR without
  // overflow; the number of overflow entries it merged. A corrupt stored
  // property record fails it before anything changes.
  Result<uint64_t> compact();
  // Folds pending_edges into a new CSR (csr_build.cpp). Without pending
  // edges nothing happens.
  void rebuild_csr();
  // Rebuilds the two sidecars from the current arrays.
  void rebuild_sidecars(bool debug);
  // The peer-count histogram alone (nothing when no edge has a record).
  void rebuild_peer_counts(bool debug);
  Status write_meta(const fs::Path& dir) const;
  // disk_graph_meta.json into `dir`, sized from the edge property files in
  // `props_dir`.
  Status write_meta(const fs::Path& dir, const fs::Path& props_dir) const;

  // ---- text indexes (persistent_index.h) ----
  // Builds the index of (type, property), or with no type the global index
  // of the property, writes its files beside the arrays and installs it; the
  // number of entries (one per indexed node).
  Result<uint64_t> build_index(const std::optional<std::string>& type, std::string_view property);
  // The index, current for the graph; null when none was built or saved.
  std::shared_ptr<const PersistentIndex> index(const std::optional<std::string>& type,
                                               std::string_view property) const {
    return indexes.get(*this, type, property);
  }
  // Writes every index the graph has (built here or found in its saved
  // directory) and the global title index into `dir`, built from the
  // graph as it is, and installs them; the (type, property) of each index
  // written, in writing order.
  Result<std::vector<IndexName>> write_indexes(const fs::Path& dir);

  // ---- directories (graph_persist.cpp) ----
  // Writes the whole graph into `dir`, a new directory the caller owns and
  // later moves into place: seg_000/ with the six arrays, the edge property
  // files and the sidecars that describe the arrays, then
  // overflow_edges.bin.zst (when an overflow map has an entry),
  // seg_manifest.json and disk_graph_meta.json last. Files are synced. The
  // graph's own files are never written.
  Status save_to_dir(const fs::Path& dir);
  // After the directory written by save_to_dir was moved to `final_dir`:
  // the graph now belongs to that directory, which it only reads.
  void adopt_saved_dir(const fs::Path& final_dir);
  // Opens a saved directory, never written: files mapped privately or read.
  // Offsets, node slots and small files are checked here (damage: an I/O
  // error naming the file); the entries of mapped connection arrays on the
  // first use (ensure_checked). Compressed arrays are decompressed into a
  // private scratch directory, returned beside the graph (none when unused).
  struct Loaded {
    std::unique_ptr<DiskGraph> graph;
    std::optional<fs::ScratchDir> cache;
  };
  static Result<Loaded> load_from_dir(const fs::Path& dir, StringInterner& interner);
  // Whether a save into `target` can append a segment to the tree this
  // graph was loaded from or last saved to: the tree is still the one at
  // `target`, nodes were added, and nothing below the sealed bounds changed.
  bool can_append_to(const fs::Path& target) const;
  // The appended save into `dir`, a new directory the caller owns and later
  // moves into place over the graph's own tree: the earlier segments linked
  // from that tree, the new nodes and the edges added since the last save in
  // the next segment, the edge properties, the manifest with one more
  // summary and disk_graph_meta.json. The graph's files are never written.
  Status save_appended(const fs::Path& dir);
  // After save_appended's directory was moved to `final_dir`.
  void adopt_appended_dir(const fs::Path& final_dir);
  // Entries in the overflow lists (by source).
  uint64_t overflow_entries() const;
  // Whether the overflow holds more entries than a quarter of the CSR's
  // edges and at least 2^16: the point where a data load folds it in.
  bool overflow_is_large() const {
    const uint64_t n = overflow_entries();
    return n >= (uint64_t{1} << 16) && n > out_edges->len() / 4;
  }

  // An array for writing. Every in-place change of a topology array goes
  // through here: afterwards it no longer equals the file it was mapped
  // from, so the next save writes it instead of linking that file.
  template <class T>
  MmapOrVec<T>& change(SharedArray<T>& a) {
    saved.same_as_file.erase(static_cast<const void*>(a.operator->()));
    return a.make_mut();
  }
  // Records that array `a` holds exactly the file `name` of the saved tree
  // (when it is a mapping of `file`).
  template <class T>
  void note_same_as_file(const SharedArray<T>& a, std::string name, const fs::Path& file) {
    const auto* m = a->mapped();
    if (m && m->path() == file) saved.same_as_file.insert_or_assign(a.operator->(), SavedTree::FileOfArray{std::move(name), file});
  }

  // ---- checks left to the first use ----
  // A load maps the connection arrays without reading them; their entries
  // (CSR peers and edges, the records' end nodes) are checked here once,
  // the first time the graph is used through its storage backend (which
  // calls this on every access) and before a copy is made. Damage found
  // then leaves the graph without connections, so every read answers absent
  // as for a bad index, and is kept as damage(): a save fails with it.
  void ensure_checked() const {
    if (unchecked_.load(std::memory_order_acquire)) [[unlikely]] run_deferred_checks();
  }
  // The connection records of a directory that keeps none (saved in the
  // derived form, graph_persist.cpp), made from the out runs by the first
  // use with the checks, or at once by `derive_records`. `ranks` holds
  // each record's type as its `width`-byte position in `keys` (width 0:
  // one type).
  struct RecordsToDerive {
    MmapOrVec<uint8_t> ranks;
    uint32_t width = 0;
    std::vector<uint64_t> keys;
    uint64_t count = 0;
    std::vector<uint32_t> free_edge_slots;  // as the directory lists them, kept when dead
    std::string segment;                    // the segment's name in the tree (one segment loaded)
  };
  Status derive_records();
  // The message of damage found by the checks; none when there is none.
  const std::optional<std::string>& damage() const {
    ensure_checked();
    return damage_;
  }
  // Arms the checks a load left for later (after its own last step).
  void defer_loaded_checks() {
    if (checks_pending_) unchecked_.store(true, std::memory_order_release);
    checks_pending_ = false;
  }

  // ---- fields ----
  SharedArray<DiskNodeSlot> node_slots;
  std::vector<uint32_t> free_node_slots;
  uint64_t node_count = 0;
  DiskColumnStores column_stores;
  SharedArray<uint64_t> out_offsets, in_offsets;
  SharedArray<CsrEdge> out_edges, in_edges;
  SharedArray<DiskEdgeRecord> edge_endpoints;
  uint32_t next_edge_idx = 0;
  uint64_t edge_count = 0;
  std::vector<uint32_t> free_edge_slots;
  Cow<OverflowMap> overflow_out, overflow_in;
  SharedArray<DiskEdgeRecord> pending_edges;
  Cow<EdgePropertyStore> edge_properties;
  absl::flat_hash_map<uint32_t, NodeData> dirty_nodes;
  absl::flat_hash_map<uint32_t, EdgeData> dirty_edges;
  SharedArray<uint64_t> conn_type_index_types, conn_type_index_offsets;
  SharedArray<uint32_t> conn_type_index_sources;
  SharedArray<uint64_t> peer_count_types, peer_count_offsets;
  SharedArray<uint32_t> peer_count_entries;
  std::optional<absl::flat_hash_map<uint64_t, uint64_t>> conn_type_edge_counts;
  fs::Path csr_dir;
  uint32_t sealed_nodes_bound = 0;
  SavedTree saved;
  bool modified = false;
  bool csr_sorted_by_type = false;
  bool bulk_append = false;
  bool has_tombstones = false;
  // The sidecars describe the CSR as built: the connection-type index while
  // no edge was deleted since (added edges are in the overflow lists, which
  // readers add), the peer counts while no edge changed at all.
  bool conn_type_index_current = false;
  bool peer_counts_current = false;
  std::shared_ptr<DiskArenas> arenas = std::make_shared<DiskArenas>();
  PersistentIndexCache indexes;
  // Type key -> the column that stands for the title or the id (the
  // container's aliases), read by the index key rule.
  absl::flat_hash_map<uint64_t, std::string> title_aliases, id_aliases;
  // The scratch directory a copy builds its CSR in (the original's csr_dir
  // is never written by a copy).
  std::shared_ptr<fs::ScratchDir> own_scratch;
  bool csr_dir_borrowed = false;
  // Holds the file of connection records derived at a load (see
  // graph_persist.cpp), shared by the copies that map it.
  std::shared_ptr<fs::ScratchDir> records_scratch;

 private:
  void run_deferred_checks() const;
  // Checks the entries of the connection arrays; the first fault found.
  Status check_connections();
  bool checks_pending_ = false;
  std::optional<RecordsToDerive> to_derive_;
  mutable std::mutex check_mu_;
  mutable std::atomic<bool> unchecked_{false};
  std::optional<std::string> damage_;

  void edges_changed(bool removal);
  // Marks the sealed part as changed when node n or edge e lies in it.
  void sealed_node_changed(uint64_t n) {
    if (n < sealed_nodes_bound) saved.base_changed = true;
  }
  void sealed_edge_changed(uint64_t e) {
    if (e < saved.sealed_edges) saved.base_changed = true;
  }
  // csr_dir, after making it private to this graph when borrowed.
  const fs::Path& writable_dir();
};

}  // namespace ombrix
