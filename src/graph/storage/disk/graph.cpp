// DiskGraph: creation, copies, materialised reads, writes, the dirty
// overlays, tombstones, compaction and disk_graph_meta.json. The CSR builds
// and the sidecars are in csr_build.cpp.
#include "graph/storage/disk/graph.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "graph/interned_key.h"
#include "graph/schema.h"
#include "graph/storage/disk/edge_property_files.h"
#include "graph/storage/disk/read_step.h"

namespace ombrix {

namespace {

// Its presence, directly in a directory or in its seg_000, is what new_at_path takes as the sign
// that a disk graph lives there.
constexpr const char* kMetaFile = "disk_graph_meta.json";

template <class T>
Result<SharedArray<T>> mapped_array(const fs::Path& path, uint64_t capacity) {
  // A failed creation returns its error from here, so a caller gets either a usable array or the
  // reason there is none.
  OB_ASSIGN_OR_RETURN(auto v, MmapVec<T>::create(path, capacity));
  return SharedArray<T>(MmapOrVec<T>(std::move(v)));
}

bool tombstone_in(MmapOrVec<uint64_t>& offsets, MmapOrVec<CsrEdge>& entries, uint32_t node, uint32_t edge) {
  // The sum is taken in 64 bits so that the largest node number does not wrap to 0. A node added
  // to the graph without an offset pair has no run, hence no entry to mark.
  if (uint64_t{node} + 1 >= offsets.len()) return false;
  // The end is cut to the entries that exist, so an offset pointing past them cannot lead the loop
  // out of the array.
  const uint64_t lo = offsets.get(node), hi = std::min<uint64_t>(offsets.get(uint64_t{node} + 1), entries.len());
  for (uint64_t i = lo; i < hi; ++i) {
    CsrEdge c = entries.get(i);
    if (c.edge == edge) {
      // Only the edge number is replaced; the entry keeps its place and its peer. The run's length
      // and all offsets stay valid, and readers must skip entries whose edge is kDiskNone.
      c.edge = kDiskNone;
      entries.set(i, c);
      return true;
    }
  }
  return false;
}

// A read-only twin of tombstone_in: the tombstone methods ask it first, so change() is called on
// the arrays only when the entry really is in the run.
bool run_has_edge(const MmapOrVec<uint64_t>& offsets, const MmapOrVec<CsrEdge>& entries, uint32_t node,
                  uint32_t edge) {
  if (uint64_t{node} + 1 >= offsets.len()) return false;
  const uint64_t lo = offsets.get(node), hi = std::min<uint64_t>(offsets.get(uint64_t{node} + 1), entries.len());
  for (uint64_t i = lo; i < hi; ++i)
    if (entries.data()[i].edge == edge) return true;
  return false;
}

// Looks through the shared map first and calls make_mut only when the edge is in the node's list,
// so a miss does not ask for a writable map.
void drop_from_overflow(Cow<OverflowMap>& map, uint32_t node, uint32_t edge) {
  const auto it = map->find(node);
  if (it == map->end()) return;
  const bool present = std::any_of(it->second.begin(), it->second.end(), [&](const CsrEdge& c) { return c.edge == edge; });
  if (!present) return;
  auto& m = map.make_mut();
  auto& list = m[node];
  std::erase_if(list, [&](const CsrEdge& c) { return c.edge == edge; });
  // No empty list stays behind. Thus overflow() gives null for a node without overflow entries,
  // and overflow_out->empty() really means that no connection is waiting there.
  if (list.empty()) m.erase(node);
}

}  // namespace

// ---- arenas and read scopes ----------------------------------------------------------

namespace disk_records {
// Counters for records held by arenas: keep() reports one per record it stores, and clear()
// reports as many as it drops.
void added(uint64_t n);
void freed(uint64_t n);
}  // namespace disk_records

DiskArenas::DiskArenas() = default;
DiskArenas::~DiskArenas() = default;

// Hands out a plain pointer to a record built for one read. With a read step current for these
// arenas the step owns the record; otherwise it lives until clear(). Each record sits in its own
// box, so the pointer survives growth of the vector.
const NodeData* DiskArenas::keep(NodeData d) {
  auto box = std::make_unique<NodeData>(std::move(d));
  if (DiskReadStep* step = DiskReadStep::current_for(this)) return step->hold(std::move(box));
  // The pointer must be taken before the box is moved into the vector, which leaves the local box
  // empty.
  const NodeData* p = box.get();
  std::lock_guard lock(node_mu);
  nodes.push_back(std::move(box));
  disk_records::added(1);
  return p;
}

const EdgeData* DiskArenas::keep(EdgeData d) {
  auto box = std::make_unique<EdgeData>(std::move(d));
  if (DiskReadStep* step = DiskReadStep::current_for(this)) return step->hold(std::move(box));
  const EdgeData* p = box.get();
  std::lock_guard lock(edge_mu);
  edges.push_back(std::move(box));
  disk_records::added(1);
  return p;
}

// One record per connection type, made at its first use and shared by all edges of that type. It
// carries no properties, and clear() leaves it in place.
const EdgeData* DiskArenas::of_type(uint64_t type) {
  std::lock_guard lock(type_mu);
  auto [it, fresh] = type_records.try_emplace(type);
  if (fresh) it->second.connection_type = type;
  return &it->second;
}

// Ends the life of every pointer that keep() handed out from these vectors. The lists are swapped
// out under their locks, but the records are destroyed when the locals go out of scope, so no lock
// is held while many records are freed.
void DiskArenas::clear() {
  std::vector<std::unique_ptr<NodeData>> n;
  std::vector<std::unique_ptr<EdgeData>> e;
  {
    std::lock_guard lock(node_mu);
    n.swap(nodes);
  }
  {
    std::lock_guard lock(edge_mu);
    e.swap(edges);
  }
  disk_records::freed(n.size() + e.size());
}

size_t DiskArenas::size() const {
  // The mutexes are members of a const object here, hence the cast. Both are held together so that
  // the sum belongs to one moment.
  auto& self = const_cast<DiskArenas&>(*this);
  std::lock_guard l1(self.node_mu);
  std::lock_guard l2(self.edge_mu);
  return nodes.size() + edges.size();
}

DiskReadScope::DiskReadScope(std::shared_ptr<DiskArenas> a) : arenas_(std::move(a)) {
  // The count and its test for zero in the destructor share scope_mu. Without it, a scope could
  // open between the last one's decrement and the clearing.
  std::lock_guard lock(arenas_->scope_mu);
  ++arenas_->open_scopes;
}

DiskReadScope::~DiskReadScope() {
  // A scope whose pointer has been moved away holds no count and must not lower it.
  if (!arenas_) return;
  std::lock_guard lock(arenas_->scope_mu);
  // Clearing under the scope lock: a read that opens a scope now waits, so
  // it cannot receive a record that is about to be freed.
  if (--arenas_->open_scopes == 0) arenas_->clear();
}

// ---- settings ------------------------------------------------------------------------------

bool disk_build_debug() { return std::getenv("OMBRIX_BUILD_DEBUG") != nullptr; }

// Reads a positive decimal number from the environment. "12" and "+12" give 12; an unset variable,
// "", "+", "0", "-1" and "1k" all give none, so a caller cannot tell a bad value from a missing
// one.
std::optional<uint64_t> disk_numeric_setting(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked, as either can pass 64 bits: 18446744073709551615 is accepted, while
    // one more overflows in the addition and gives none instead of a wrapped small number.
    if (__builtin_mul_overflow(out, uint64_t{10}, &out) || __builtin_add_overflow(out, uint64_t(c - '0'), &out))
      return std::nullopt;
  }
  if (out == 0) return std::nullopt;
  return out;
}

namespace {

// The edge property store for writing: afterwards it no longer equals the
// files it was opened over, so the next save writes it instead of linking.
EdgePropertyStore& writable_properties(DiskGraph& g) {
  // The entry is keyed by the address of the store object, so it must be erased before make_mut,
  // which may put a new copy at another address.
  g.saved.same_as_file.erase(static_cast<const void*>(g.edge_properties.operator->()));
  return g.edge_properties.make_mut();
}

}  // namespace

// ---- creation --------------------------------------------------------------------------------

DiskGraph::DiskGraph() = default;

DiskGraph::~DiskGraph() {
  // Only a graph that owns its directory writes there. A copy still borrowing the original's
  // directory would otherwise replace the original's metadata with its own counts. The result is
  // dropped because a destructor has nobody to report it to.
  if (modified && !csr_dir_borrowed && !csr_dir.empty())
    (void)write_meta(csr_dir);
}

Result<std::unique_ptr<DiskGraph>> DiskGraph::new_at_path(const fs::Path& path) {
  std::error_code ec;
  // A directory that holds a disk graph is loaded, never overwritten.
  if (std::filesystem::exists(path / kMetaFile, ec) || std::filesystem::exists(path / "seg_000" / kMetaFile, ec))
    return unexpected(GraphError::io(IoError::custom(
        "the directory already holds a disk graph (disk_graph_meta.json); open it with ombrix.load")));
  // The graph's files go into the directory and its saves replace it: a
  // non-empty one that holds no disk graph is the user's, and is left alone
  // ("... is not empty and holds no disk graph; choose another directory"). (Only the
  // working files of an earlier graph made there and never saved are
  // taken over.)
  if (std::filesystem::is_directory(path, ec)) {
    for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      // A real seg_000 directory is the one entry tolerated; a link of that name is refused, since
      // the files would then land wherever it points.
      if (it->path().filename() == "seg_000" && it->is_directory(ec) && !it->is_symlink(ec)) continue;
      return unexpected(GraphError::io(IoError::custom(
          path.string() + " is not empty and holds no disk graph; choose another directory")));
    }
    // The loop also ends when listing fails. A directory that could not be listed to its end is
    // not known to be free, so that is an error too.
    if (ec) return unexpected(GraphError::io(IoError::from_errno(ec.value())));
  }
  ec.clear();
  std::filesystem::create_directories(path / "seg_000", ec);
  if (ec) return unexpected(GraphError::io(IoError::from_errno(ec.value())));
  auto g = std::make_unique<DiskGraph>();
  g->csr_dir = path / "seg_000";
  OB_ASSIGN_OR_RETURN(g->node_slots, mapped_array<DiskNodeSlot>(g->csr_dir / "node_slots.bin", 1024));
  // Offsets need one entry more than there are nodes, as node n's run ends at entry n + 1: 1024
  // slots go with 1025 offsets.
  OB_ASSIGN_OR_RETURN(g->out_offsets, mapped_array<uint64_t>(g->csr_dir / "out_offsets.bin", 1025));
  OB_ASSIGN_OR_RETURN(g->in_offsets, mapped_array<uint64_t>(g->csr_dir / "in_offsets.bin", 1025));
  // Unlike the three arrays above, this one may fail to get a file without failing the creation;
  // the graph then keeps the pending list it was constructed with.
  if (auto p = mapped_array<DiskEdgeRecord>(g->csr_dir / "_pending_edges.bin", 1u << 20)) g->pending_edges = std::move(*p);
  g->arenas->nodes.reserve(256);
  g->arenas->edges.reserve(256);
  return g;
}

// Makes an independent graph that shares the large arrays through their copy-on-write handles.
// Column stores are the exception: they sit in cells that node records point to, so each cell goes
// through the remap. The arenas are not taken over, and records handed out by the original stay
// its own.
std::unique_ptr<DiskGraph> DiskGraph::clone(StoreCellRemap& remap) const {
  ensure_checked();
  auto g = std::make_unique<DiskGraph>();
  g->node_slots = node_slots;
  g->free_node_slots = free_node_slots;
  g->node_count = node_count;
  for (const auto& [k, cell] : column_stores) g->column_stores.emplace(k, remap.remap(cell));
  g->out_offsets = out_offsets;
  g->in_offsets = in_offsets;
  g->out_edges = out_edges;
  g->in_edges = in_edges;
  g->edge_endpoints = edge_endpoints;
  g->next_edge_idx = next_edge_idx;
  g->edge_count = edge_count;
  g->free_edge_slots = free_edge_slots;
  g->overflow_out = overflow_out;
  g->overflow_in = overflow_in;
  g->pending_edges = pending_edges;
  g->edge_properties = edge_properties;
  g->dirty_nodes = dirty_nodes;
  // A changed record that still reads through its store must read (and
  // write) the copy's store, or the copy's changes would land in the
  // original's and be lost to the copy.
  for (auto& [n, d] : g->dirty_nodes)
    if (const auto* col = d.properties.as_columnar())
      d.properties.replace_layout(PropertyStorage::columnar(remap.remap(col->cell), col->row));
  g->dirty_edges = dirty_edges;
  g->conn_type_index_types = conn_type_index_types;
  g->conn_type_index_offsets = conn_type_index_offsets;
  g->conn_type_index_sources = conn_type_index_sources;
  g->peer_count_types = peer_count_types;
  g->peer_count_offsets = peer_count_offsets;
  g->peer_count_entries = peer_count_entries;
  g->conn_type_edge_counts = conn_type_edge_counts;
  g->csr_dir = csr_dir;
  g->records_scratch = records_scratch;
  g->sealed_nodes_bound = sealed_nodes_bound;
  g->saved = saved;
  g->damage_ = damage_;
  g->modified = modified;
  g->csr_sorted_by_type = csr_sorted_by_type;
  g->bulk_append = bulk_append;
  g->has_tombstones = has_tombstones;
  g->conn_type_index_current = conn_type_index_current;
  g->peer_counts_current = peer_counts_current;
  // The files still belong to the original. This flag keeps the destructor from writing into that
  // directory and makes writable_dir() move the copy to a scratch directory before it writes
  // files.
  g->csr_dir_borrowed = true;
  g->indexes.assign(indexes);
  g->title_aliases = title_aliases;
  g->id_aliases = id_aliases;
  return g;
}

// Every method that creates files must get its directory here and not from csr_dir. The first call
// on a borrowing copy switches it to a scratch directory of its own; later calls return that same
// one.
const fs::Path& DiskGraph::writable_dir() {
  if (csr_dir_borrowed) {
    if (auto d = fs::ScratchDir::create_in_temp("disk")) {
      own_scratch = std::make_shared<fs::ScratchDir>(std::move(*d));
      csr_dir = own_scratch->path();
      csr_dir_borrowed = false;
    }
  }
  return csr_dir;
}

// ---- reads ---------------------------------------------------------------------------------

const ColumnStore* DiskGraph::store_of(const DiskNodeSlot& s) const {
  auto it = column_stores.find(s.node_type);
  return it == column_stores.end() ? nullptr : &it->second->store.get();
}

// Builds a new record on each call. Id and title are copied out, while the properties only refer
// to the store's cell and row. The pointer lasts as long as the arenas or the current read step
// hold the record. Changes still waiting in dirty_nodes are not looked at.
const NodeData* DiskGraph::node_weight(uint32_t n) const {
  const DiskNodeSlot* s = live_slot(n);
  if (!s) return nullptr;
  NodeData d;
  d.node_type = s->node_type;
  if (auto it = column_stores.find(s->node_type); it != column_stores.end()) {
    const ColumnStore& st = it->second->store.get();
    // An absent id or title becomes a null value, so the record looks the same whether the column
    // is missing or the cell is empty.
    d.set_id(st.get_id(s->row).value_or(Value::null()));
    d.set_title(st.get_title(s->row).value_or(Value::null()));
    d.properties.replace_layout(PropertyStorage::columnar(it->second, s->row));
  }
  return arenas->keep(std::move(d));
}

const EdgeData* DiskGraph::edge_weight(uint32_t e) const {
  // The record tells the type only; an edge's properties come from edge_properties. The edge
  // number is used as an index unchecked, so the caller must pass one below the length of
  // edge_endpoints.
  return arenas->of_type(edge_endpoints->data()[e].connection_type);
}

std::optional<Value> DiskGraph::get_node_property(uint32_t n, InternedKey key) const {
  const DiskNodeSlot* s = live_slot(n);
  if (!s) return std::nullopt;
  const ColumnStore* st = store_of(*s);
  if (!st) return std::nullopt;
  // A stored column wins, even one named "title" or "id"; the two built-in fields answer only when
  // the row has no such property.
  if (auto v = st->get(s->row, key)) return v;
  if (key == intern_key("title")) return st->get_title(s->row);
  if (key == intern_key("id")) return st->get_id(s->row);
  return std::nullopt;
}

std::optional<Value> DiskGraph::get_node_id(uint32_t n) const {
  const DiskNodeSlot* s = live_slot(n);
  if (!s) return std::nullopt;
  const ColumnStore* st = store_of(*s);
  return st ? st->get_id(s->row) : std::nullopt;
}

std::optional<Value> DiskGraph::get_node_title(uint32_t n) const {
  const DiskNodeSlot* s = live_slot(n);
  if (!s) return std::nullopt;
  const ColumnStore* st = store_of(*s);
  return st ? st->get_title(s->row) : std::nullopt;
}

// The range of CSR positions for a node, tombstones included, overflow entries not. With offsets
// 0, 3, 3, 7, node 2 gives [3, 7), and node 1 gives the empty [3, 3).
std::pair<uint64_t, uint64_t> DiskGraph::run(uint32_t n, bool outgoing) const {
  const MmapOrVec<uint64_t>& off = *(outgoing ? out_offsets : in_offsets);
  if (uint64_t{n} + 1 >= off.len()) return {0, 0};
  const uint64_t limit = (outgoing ? out_edges : in_edges)->len();
  // Both ends are cut to the entries present and the end is never below the start, so callers may
  // subtract and loop without checks even over damaged offsets.
  const uint64_t lo = std::min(off.data()[n], limit), hi = std::min(off.data()[n + 1], limit);
  return {lo, std::max(lo, hi)};
}

// These are the connections added since the last CSR build, in the order they were added and not
// sorted by type. A full read of a node's connections needs both this list and run().
const std::vector<CsrEdge>* DiskGraph::overflow(uint32_t n, bool outgoing) const {
  const OverflowMap& m = *(outgoing ? overflow_out : overflow_in);
  auto it = m.find(n);
  return it == m.end() ? nullptr : &it->second;
}

// Valid only while csr_sorted_by_type holds. The result can include tombstones: for types 3,
// deleted, 5, 5, deleted, 8 and a search for 5, the entries compare as 3, 5, 5, 5, 8, 8 and the
// result is [1, 4). Callers must still skip deleted entries.
std::pair<uint64_t, uint64_t> DiskGraph::typed_run(uint32_t n, bool outgoing, uint64_t type) const {
  // Not a structured binding: clang 14 cannot capture one in the lambdas below.
  const std::pair<uint64_t, uint64_t> bounds = run(n, outgoing);
  const uint64_t lo = bounds.first, hi = bounds.second;
  const CsrEdge* e = entries(outgoing);
  // A tombstone has no type of its own. Compared as the type of the next
  // live entry to its right (past the last live entry: above every type),
  // the run stays ordered, so both searches below are exact: every live
  // entry of `type` lies in the result, every other live entry outside.
  // Taking tombstones as a fixed type instead would split a block of one
  // type around a deleted entry and lose or misfile its live neighbours.
  auto key_at = [&](uint64_t m) -> std::optional<uint64_t> {
    // The scan stops at the first live entry, so it costs one step normally and only a long
    // stretch of tombstones makes it slow.
    for (uint64_t i = m; i < hi; ++i)
      if (auto t = entry_type(e[i])) return t;
    return std::nullopt;
  };
  auto below = [&](uint64_t m) {
    auto t = key_at(m);
    return t && *t < type;
  };
  auto not_above = [&](uint64_t m) {
    auto t = key_at(m);
    return t && *t <= type;
  };
  // First search: the first position whose type is not below the wanted one. A position with no
  // live entry to its right has no key and counts as above, which moves the end down.
  uint64_t a = lo, b = hi;
  while (a < b) {
    uint64_t m = a + (b - a) / 2;
    if (below(m)) a = m + 1;
    else b = m;
  }
  const uint64_t first = a;
  // Second search: the first position above the type. It starts where the first one stopped, since
  // everything before that is below the type. When the type is absent, it stops at once and the
  // range is empty.
  b = hi;
  while (a < b) {
    uint64_t m = a + (b - a) / 2;
    if (not_above(m)) a = m + 1;
    else b = m;
  }
  return {first, a};
}

Expected<uint64_t, std::string> DiskGraph::count_edges_filtered(
    uint32_t n, bool outgoing, std::optional<uint64_t> type, std::optional<uint64_t> peer_type,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  auto [lo, hi] = type && csr_sorted_by_type ? typed_run(n, outgoing, *type) : run(n, outgoing);
  const CsrEdge* e = entries(outgoing);
  auto peer_ok = [&](uint32_t peer) {
    const DiskNodeSlot* s = live_slot(peer);
    // Reads *peer_type, so it may be called only after peer_type has been tested, as both callers
    // below do. A dead peer never matches.
    return s && s->node_type == *peer_type;
  };
  uint64_t count = 0;
  // The length of the range is the answer only if nothing in it needs a look: no tombstones, no
  // peer filter, and a range that already holds just the wanted type.
  const bool fast = !peer_type && !has_tombstones && (!type || csr_sorted_by_type);
  if (fast) {
    count = hi - lo;
  } else {
    for (uint64_t i = lo; i < hi; ++i) {
      // The clock is read at the first entry and then once per 1048576 entries, so that a node
      // with a huge run can be stopped without paying for a clock call on each entry.
      if (deadline && ((i - lo) % (uint64_t{1} << 20)) == 0 && std::chrono::steady_clock::now() > *deadline)
        return unexpected(std::string("Query timed out"));
      const CsrEdge& c = e[i];
      if (c.edge == kDiskNone) continue;
      // In a sorted CSR typed_run has already left out the other types, so the type of each entry
      // is compared only in an unsorted one.
      if (type && !csr_sorted_by_type && entry_type(c) != type) continue;
      if (peer_type && !peer_ok(c.peer)) continue;
      ++count;
    }
  }
  // Overflow entries are counted in every case, also after the fast path, and need their own type
  // test because the lists are unsorted.
  if (const auto* list = overflow(n, outgoing)) {
    for (const CsrEdge& c : *list) {
      if (c.edge == kDiskNone) continue;
      if (type && entry_type(c) != type) continue;
      if (peer_type && !peer_ok(c.peer)) continue;
      ++count;
    }
  }
  return count;
}

namespace {
// Position of `key` in a sorted key array, or none.
std::optional<uint64_t> find_key(const MmapOrVec<uint64_t>& keys, uint64_t key) {
  const uint64_t* b = keys.data();
  const uint64_t* e = b + keys.len();
  const uint64_t* it = std::lower_bound(b, e, key);
  if (it == e || *it != key) return std::nullopt;
  return static_cast<uint64_t>(it - b);
}
}  // namespace

// None means that the answer is not known here, either because connections changed since the
// counts were built or because the type is not in them. It does not mean zero, and the caller has
// to count for itself.
std::optional<absl::flat_hash_map<uint32_t, uint64_t>> DiskGraph::lookup_peer_counts(uint64_t type) const {
  if (!peer_counts_current) return std::nullopt;
  auto pos = find_key(*peer_count_types, type);
  if (!pos) return std::nullopt;
  absl::flat_hash_map<uint32_t, uint64_t> out;
  const uint64_t lo = peer_count_offsets->get(*pos), hi = peer_count_offsets->get(*pos + 1);
  out.reserve(hi - lo);
  // Offsets count pairs, and each pair takes two places in the flat array: pair 3 is the peer at 6
  // and its count at 7. Adding instead of assigning merges a peer that is listed more than once.
  for (uint64_t p = lo; p < hi; ++p) out[peer_count_entries->get(2 * p)] += peer_count_entries->get(2 * p + 1);
  return out;
}

std::optional<std::vector<uint32_t>> DiskGraph::sources_for_conn_type(uint64_t type, bool bounded,
                                                                      size_t limit) const {
  // Without a current index (never built, an edge deleted since, or CSR
  // entries that no index covers) callers scan.
  const bool csr_has_entries = out_edges->len() > 0;
  // A graph without CSR entries needs no index: all its connections are in the overflow lists,
  // which are scanned below.
  if (csr_has_entries && !conn_type_index_current) return std::nullopt;
  if (conn_type_index_types->len() == 0 && overflow_out->empty() && csr_has_entries) return std::nullopt;
  std::vector<uint32_t> out;
  if (csr_has_entries) {
    if (auto pos = find_key(*conn_type_index_types, type)) {
      uint64_t lo = conn_type_index_offsets->get(*pos), hi = conn_type_index_offsets->get(*pos + 1);
      // The limit cuts only what is taken from the index. Sources from the overflow lists are
      // added in full afterwards, so a bounded result can be longer than the limit.
      if (bounded) hi = std::min<uint64_t>(hi, lo + limit);
      out.assign(conn_type_index_sources->data() + lo, conn_type_index_sources->data() + hi);
    }
  }
  if (!overflow_out->empty()) {
    for (const auto& [node, list] : *overflow_out)
      for (const CsrEdge& c : list)
        if (c.edge != kDiskNone && entry_type(c) == type) {
          // One matching connection is enough to make the node a source; the break keeps it from
          // being added once per connection.
          out.push_back(node);
          break;
        }
    // The map has no useful order, and a node can come from both the index and its overflow list.
    // Sorting brings the two mentions together so that unique can drop one.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

// Collects the connections of one type into a compact form: the peers of node n are
// peers[offsets[n]] up to peers[offsets[n + 1]]. None means that the deadline passed, not that
// there are no connections.
std::optional<TypedAdjacency> DiskGraph::typed_adjacency(uint64_t type, bool outgoing,
                                                         const AdjacencyDeadline& deadline) const {
  TypedAdjacency t;
  const uint64_t bound = node_slots->len();
  t.offsets.assign(bound + 1, 0);
  const CsrEdge* e = entries(outgoing);
  for (uint64_t n = 0; n < bound; ++n) {
    if (n % 4096 == 0 && adjacency_deadline_passed(deadline)) return std::nullopt;
    // Written before the test for a dead slot, so such a slot gets an empty range and the
    // numbering has no gaps. Two peers for node 0, a dead node 1 and one peer for node 2 give
    // offsets 0, 2, 2, 3.
    t.offsets[n] = t.peers.size();
    if (!node_slots->data()[n].alive()) continue;
    auto [lo, hi] = csr_sorted_by_type ? typed_run(uint32_t(n), outgoing, type) : run(uint32_t(n), outgoing);
    for (uint64_t i = lo; i < hi; ++i)
      if (e[i].edge != kDiskNone && (csr_sorted_by_type || entry_type(e[i]) == type)) t.peers.push_back(e[i].peer);
    if (const auto* list = overflow(uint32_t(n), outgoing))
      for (const CsrEdge& c : *list)
        if (c.edge != kDiskNone && entry_type(c) == type) t.peers.push_back(c.peer);
  }
  t.offsets[bound] = t.peers.size();
  return t;
}

// Only the outgoing side is summed: add_edge puts each connection into both maps, so taking both
// would count it twice.
uint64_t DiskGraph::overflow_entries() const {
  uint64_t n = 0;
  for (const auto& [_, list] : *overflow_out) n += list.size();
  return n;
}

// ---- writes ---------------------------------------------------------------------------------

void DiskGraph::edges_changed(bool removal) {
  modified = true;
  peer_counts_current = false;
  // Additions leave the index usable because sources_for_conn_type adds the overflow lists to it.
  // A removal may take a source's last connection of a type, and the index would go on naming that
  // source.
  if (removal) conn_type_index_current = false;
}

Result<uint32_t> DiskGraph::add_node(NodeData node) {
  flush_dirty();
  modified = true;
  DiskNodeSlot s;
  s.node_type = node.node_type;
  s.flags = 1;
  // A node whose properties already lie in a column store brings its row with it, and the slot
  // must point to that row.
  if (const auto* col = node.properties.as_columnar()) s.row = col->row;
  else s.row = static_cast<uint32_t>(node_slots->len());
  uint32_t index;
  indexes.nodes_changed(node.node_type);
  // The last freed slot is reused first. Its offsets need no change: remove_node has removed all
  // its connections, so its old runs hold only tombstones.
  if (!free_node_slots.empty()) {
    index = free_node_slots.back();
    free_node_slots.pop_back();
    sealed_node_changed(index);
    change(node_slots).set(index, s);
  } else {
    // kDiskNone stands for no node, so it can never be given out as an index.
    if (node_slots->len() >= kDiskNone) return unexpected(GraphError::internal("DiskGraph::add_node", "node index space is full"));
    index = static_cast<uint32_t>(node_slots->len());
    change(node_slots).push(s);
    auto& oo = change(out_offsets);
    // Repeating the last offset gives the new node an empty run: 0, 3, 5 becomes 0, 3, 5, 5, and
    // node 2 has the run [5, 5). Its connections go to the overflow until the next CSR build.
    oo.push(oo.len() ? oo.get(oo.len() - 1) : 0);
    auto& io = change(in_offsets);
    io.push(io.len() ? io.get(io.len() - 1) : 0);
  }
  ++node_count;
  return index;
}

Result<uint32_t> DiskGraph::add_edge(uint32_t source, uint32_t target, EdgeData edge) {
  // Checked before anything is flushed or counted, so a refused connection leaves the graph as it
  // was. The message names the source if that is dead, else the target.
  if (!live_slot(source) || !live_slot(target))
    return unexpected(GraphError::invalid("connection endpoint " + std::to_string(live_slot(source) ? target : source) +
                                          " is not a live node"));
  if (next_edge_idx == kDiskNone)
    return unexpected(GraphError::internal("DiskGraph::add_edge", "edge index space is full"));
  flush_dirty();
  edges_changed(false);
  // Numbers only grow here and those in free_edge_slots are not taken again. newest_edge relies on
  // this when it takes the largest number as the newest connection.
  const uint32_t e = next_edge_idx++;
  // A connection without properties leaves the store alone; asking for a writable one would also
  // drop its mark of being equal to the saved file.
  if (!edge.properties.empty()) writable_properties(*this).set(e, edge.properties.take());
  const DiskEdgeRecord r{source, target, edge.connection_type};
  if (bulk_append) {
    // In bulk mode the connection is only queued: neither edge_endpoints nor the overflow lists
    // know it until the CSR has been built.
    pending_edges.make_mut().push(r);
  } else {
    auto& rec = change(edge_endpoints);
    // Records of edges appended in bulk exist only after the next build;
    // pad so that index e is position e.
    while (rec.len() < e) rec.push(DiskEdgeRecord{kDiskNone, kDiskNone, 0});
    rec.push(r);
    // Each side stores the opposite end with the same edge number. Edge 12 from node 4 to node 9
    // adds {9, 12} to the outgoing list of 4 and {4, 12} to the incoming list of 9.
    overflow_out.make_mut()[source].push_back(CsrEdge{target, e});
    overflow_in.make_mut()[target].push_back(CsrEdge{source, e});
  }
  ++edge_count;
  return e;
}

namespace {
// Batches from this size on build their CSR at once on a graph without
// edges, and keep their properties in files.
constexpr size_t kBulkEdgeBatch = size_t{1} << 16;
}  // namespace

// Checks all endpoints first, so one bad endpoint refuses the batch before any connection is
// added. Both spans must have the same length, as targets is indexed by the length of sources. A
// later failure is different: connections added before it stay.
Status DiskGraph::append_edges(std::span<const uint32_t> sources, std::span<const uint32_t> targets,
                               absl::FunctionRef<EdgeData(size_t)> make) {
  for (size_t i = 0; i < sources.size(); ++i)
    if (!live_slot(sources[i]) || !live_slot(targets[i]))
      return unexpected(GraphError::invalid("connection endpoint is not a live node"));
  const bool large = sources.size() >= kBulkEdgeBatch;
  // The first connections of a graph without any: one CSR build over the
  // whole batch instead of an overflow entry per connection and a fold later.
  const bool first = large && next_edge_idx == 0 && edge_endpoints->len() == 0 && pending_edges->len() == 0;
  // add_edge reads this flag and queues the records in pending_edges; rebuild_csr at the end works
  // from that list.
  if (first) bulk_append = true;
  // The batch's properties go to a new base part in files, made at the
  // first edge that has any: a map entry per edge would hold the whole
  // load's properties in anonymous memory. The part starts where the base
  // ends, so the edges before in it get empty records (the overlay keeps
  // winning for those it holds).
  std::optional<EdgePropertyBaseWriter> props;
  // A new part may only cover numbers that nothing holds yet. An overlay entry or base record at
  // or above the next number would clash with it, so such a batch keeps its properties in the
  // overlay.
  bool use_part = large && edge_properties->overlay_bound() <= next_edge_idx &&
                  edge_properties->base_edges() <= next_edge_idx;
  auto close_part = [&]() -> Status {
    if (!props) return {};
    // The files get their end offset but are not forced to disk.
    auto done = props->finish(true, false);
    props.reset();
    if (!done) return unexpected(std::move(done.error()));
    writable_properties(*this).append_base(*done);
    return {};
  };
  auto open_part = [&](uint32_t e) {
    // The first edge's number is part of the file name, which keeps the parts of different batches
    // apart.
    auto w = EdgePropertyBaseWriter::create(writable_dir(), "_edge_prop_part_" + std::to_string(e));
    if (!w) return false;
    props.emplace(std::move(*w));
    // A record's position in the part is what ties it to its edge. If the base ends at 10 and the
    // first edge with properties is 13, edges 10, 11 and 12 need empty records, or 13's list would
    // be read as 10's.
    for (uint64_t k = edge_properties->base_edges(); k < e; ++k)
      if (!props->add(std::span<const uint8_t>())) return false;
    return true;
  };
  Status status;
  for (size_t i = 0; i < sources.size(); ++i) {
    EdgeData d = make(i);
    EdgePairs list;
    // Taken out of the data before add_edge sees it; otherwise add_edge would put the same list
    // into the overlay as well.
    if (use_part) list = std::move(d.properties);
    // Read before add_edge, which raises the counter: this is the number the edge is about to get.
    const uint32_t e = next_edge_idx;
    if (!list.empty() && !props && !open_part(e)) {
      // No files: this edge's properties and the later ones' go to the
      // overlay, as without a part.
      props.reset();
      use_part = false;
    }
    if (!use_part && !list.empty()) d.properties = std::move(list);
    auto added = add_edge(sources[i], targets[i], std::move(d));
    if (!added) {
      status = unexpected(std::move(added.error()));
      break;
    }
    if (props) {
      // Once a part is open, each further edge gets a record, also one with no properties, so that
      // positions and edge numbers stay in step.
      if (Status written = props->add(list); !written) {
        // The edge is added but the file failed: the call says so, and the
        // part keeps what it could write.
        status = std::move(written);
        break;
      }
    }
  }
  // Runs after a failure too, so the records already written reach the store. An earlier error is
  // kept in preference to one from closing.
  if (Status closed = close_part(); !closed && status) status = std::move(closed);
  // Needed even when the loop broke off, since the connections queued so far become readable only
  // through this build.
  if (first) rebuild_csr();
  return status;
}

std::optional<EdgeData> DiskGraph::remove_edge(uint32_t e) {
  // Changes waiting in dirty_edges must reach the store first, or the returned properties would be
  // the old ones.
  flush_dirty();
  const DiskEdgeRecord* r = live_record(e);
  if (!r) return std::nullopt;
  edges_changed(true);
  sealed_edge_changed(e);
  // A copy, because the record that r points to is overwritten below while its endpoints are still
  // needed.
  const DiskEdgeRecord rec = *r;
  EdgeData out;
  out.connection_type = rec.connection_type;
  auto found = edge_properties->get(e);
  if (auto* b = std::get_if<const PropertyPairs*>(&found)) out.properties = **b;
  else if (auto* o = std::get_if<PropertyPairs>(&found)) out.properties = std::move(*o);
  // A store that holds nothing for any edge needs no removal entry, and is then not made writable
  // for nothing.
  if (edge_properties->has_any()) writable_properties(*this).remove(e);
  tombstone_out_edge(rec.source, e);
  tombstone_in_edge(rec.target, e);
  // The record is blanked but keeps its position, as the position in this array is the edge
  // number.
  change(edge_endpoints).set(e, DiskEdgeRecord{kDiskNone, kDiskNone, 0});
  --edge_count;
  free_edge_slots.push_back(e);
  has_tombstones = true;
  return out;
}

std::optional<NodeData> DiskGraph::remove_node(uint32_t n) {
  flush_dirty();
  const DiskNodeSlot* s = live_slot(n);
  if (!s) return std::nullopt;
  // The numbers are gathered first because remove_edge changes the very runs and lists that are
  // walked here.
  std::vector<uint32_t> edges;
  for (bool outgoing : {true, false}) {
    auto [lo, hi] = run(n, outgoing);
    const CsrEdge* en = entries(outgoing);
    for (uint64_t i = lo; i < hi; ++i)
      if (en[i].edge != kDiskNone) edges.push_back(en[i].edge);
    if (const auto* list = overflow(n, outgoing))
      for (const CsrEdge& c : *list) edges.push_back(c.edge);
  }
  // A connection from the node to itself shows up in both directions. Without removing duplicates
  // it would be passed to remove_edge twice.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  for (uint32_t e : edges) (void)remove_edge(e);
  indexes.nodes_changed(s->node_type);
  NodeData out;
  out.node_type = s->node_type;
  // Everything to be returned is copied out before the row is marked as deleted.
  if (auto it = column_stores.find(s->node_type); it != column_stores.end()) {
    out.set_id(it->second->store->get_id(s->row).value_or(Value::null()));
    out.set_title(it->second->store->get_title(s->row).value_or(Value::null()));
    PropertyMap props;
    for (auto& [k, v] : it->second->store->row_properties(s->row)) props.emplace(k, std::move(v));
    out.properties.replace_layout(PropertyStorage::from_map(std::move(props)));
    it->second->store.make_mut().set_deleted(s->row, true);
  }
  sealed_node_changed(n);
  // Type and row stay in the dead slot; only the flag says that the node is gone. add_node
  // overwrites the slot when it takes it again.
  DiskNodeSlot dead = *s;
  dead.flags = 0;
  change(node_slots).set(n, dead);
  free_node_slots.push_back(n);
  --node_count;
  has_tombstones = true;
  modified = true;
  // Records handed out earlier may describe the removed node, so all pointers kept in the arenas
  // end here.
  arenas->clear();
  return out;
}

// Returns a pending copy to be changed by the caller; flush_dirty writes it to the column store. A
// second call before that returns the same record with the earlier changes in it.
NodeData* DiskGraph::node_weight_mut(uint32_t n) {
  const DiskNodeSlot* s = live_slot(n);
  if (!s) return nullptr;
  indexes.nodes_changed(s->node_type);
  auto [it, fresh] = dirty_nodes.try_emplace(n);
  if (fresh) {
    it->second.node_type = s->node_type;
    if (auto c = column_stores.find(s->node_type); c != column_stores.end()) {
      // The properties start as a reference to the store. flush_dirty takes a record still in this
      // form as having no property changes to write.
      it->second.properties.replace_layout(PropertyStorage::columnar(c->second, s->row));
      it->second.set_title(c->second->store->get_title(s->row).value_or(Value::null()));
      it->second.set_id(c->second->store->get_id(s->row).value_or(Value::null()));
    }
  }
  return &it->second;
}

// Works on a full copy of the edge's list, taken at the first access. flush_dirty then replaces
// the stored list as a whole, and a list left empty removes the stored one.
EdgeData* DiskGraph::edge_weight_mut(uint32_t e) {
  const DiskEdgeRecord* r = live_record(e);
  if (!r) return nullptr;
  modified = true;  // peer counts stay current: types never change through this access
  auto [it, fresh] = dirty_edges.try_emplace(e);
  if (fresh) {
    it->second.connection_type = r->connection_type;
    auto found = edge_properties->get(e);
    if (auto* b = std::get_if<const PropertyPairs*>(&found)) it->second.properties = **b;
    else if (auto* o = std::get_if<PropertyPairs>(&found)) it->second.properties = std::move(*o);
  }
  return &it->second;
}

// Moves the pending changes into the stores. The writing methods call it first so that they work
// on current data. It also clears the arenas when nothing was pending, so pointers from
// node_weight do not outlive a write.
void DiskGraph::flush_dirty() {
  if (!dirty_edges.empty()) {
    auto edges = std::move(dirty_edges);
    // A moved-from map is only guaranteed to be valid, not empty, so it is cleared explicitly.
    dirty_edges.clear();
    auto& store = writable_properties(*this);
    for (auto& [e, d] : edges) {
      if (d.properties.empty()) store.remove(e);
      else store.set(e, d.properties.take());
    }
  }
  if (!dirty_nodes.empty()) {
    auto nodes = std::move(dirty_nodes);
    dirty_nodes.clear();
    // Grouped by node type because each type has one store: all its changes are then written to a
    // single writable copy.
    absl::flat_hash_map<uint64_t, std::vector<std::pair<uint32_t, NodeData*>>> groups;
    for (auto& [n, d] : nodes)
      if (n < node_slots->len()) groups[node_slots->data()[n].node_type].emplace_back(n, &d);
    for (auto& [type, members] : groups) {
      indexes.nodes_changed(type);
      auto it = column_stores.find(type);
      if (it == column_stores.end()) continue;
      const ColumnStore& current = it->second->store.get();
      // Code often asks for mutable access and changes nothing. When all records of a type are
      // such, the store is left alone and no copy is made. A null title counts as not changed,
      // here and in the write below.
      const bool unchanged = std::all_of(members.begin(), members.end(), [&](const auto& m) {
        const DiskNodeSlot& s = node_slots->data()[m.first];
        const auto* map = m.second->properties.as_map();
        if (!s.alive() || (map && !map->map.empty())) return false;
        return m.second->own_title().is_null() || current.get_title(s.row) == m.second->own_title();
      });
      if (unchanged) continue;
      // One copy per group; the cell is shared with node records, so every
      // reader of this graph copy sees the written store.
      ColumnStore& store = it->second->store.make_mut();
      for (auto& [n, d] : members) {
        const DiskNodeSlot& s = node_slots->data()[n];
        if (!s.alive()) {
          // A node that died with a change pending gets its row marked deleted and none of its
          // values written. The row is checked first, since the store may have fewer rows.
          if (s.row < store.deleted().size()) store.set_deleted(s.row, true);
          continue;
        }
        if (!d->own_title().is_null() && store.get_title(s.row) != d->own_title()) store.set_title(s.row, d->own_title());
        if (const auto* map = d->properties.as_map())
          for (const auto& [k, v] : map->map) (void)store.set(s.row, k, v);
      }
    }
  }
  arenas->clear();
}

void DiskGraph::tombstone_out_edge(uint32_t source, uint32_t edge) {
  // A connection is either in the CSR run, where it can only be marked, or in the overflow list,
  // where it is erased. The run is tried first.
  if (run_has_edge(*out_offsets, *out_edges, source, edge)) {
    tombstone_in(change(out_offsets), change(out_edges), source, edge);
    return;
  }
  drop_from_overflow(overflow_out, source, edge);
}

void DiskGraph::tombstone_in_edge(uint32_t target, uint32_t edge) {
  if (run_has_edge(*in_offsets, *in_edges, target, edge)) {
    tombstone_in(change(in_offsets), change(in_edges), target, edge);
    return;
  }
  drop_from_overflow(overflow_in, target, edge);
}

// Among parallel connections of one type the largest edge number wins: if 7 and 12 both match, the
// result is 12. Connections still queued in pending_edges are not seen.
std::optional<uint32_t> DiskGraph::newest_edge(uint32_t source, uint32_t target, uint64_t type) const {
  ensure_checked();
  std::optional<uint32_t> best;
  const DiskEdgeRecord* rec = edge_endpoints->data();
  const uint64_t n_rec = edge_endpoints->len();
  auto consider = [&](const CsrEdge& c) {
    // The bound has to be tested before the number is used as an index into the records.
    if (c.peer != target || c.edge == kDiskNone || c.edge >= n_rec) return;
    const DiskEdgeRecord& r = rec[c.edge];
    if (!r.live() || r.connection_type != type) return;
    if (!best || c.edge > *best) best = c.edge;
  };
  if (uint64_t(source) + 1 < out_offsets->len()) {
    const uint64_t* off = out_offsets->data();
    const CsrEdge* en = out_edges->data();
    const uint64_t hi = std::min<uint64_t>(off[source + 1], out_edges->len());
    for (uint64_t i = off[source]; i < hi; ++i) consider(en[i]);
  }
  if (auto it = overflow_out->find(source); it != overflow_out->end())
    for (const CsrEdge& c : it->second) consider(c);
  return best;
}

// Folds the overflow lists into a new CSR and closes the gaps left by deleted connections, which
// changes edge numbers. Returns how many overflow entries were folded in. With an empty overflow
// it returns 0 at once, and tombstones stay where they are.
Result<uint64_t> DiskGraph::compact() {
  flush_dirty();
  const uint64_t overflow_count = overflow_entries();
  if (overflow_count == 0) return uint64_t{0};
  saved.base_changed = true;
  const uint64_t n = next_edge_idx;
  const uint64_t slots = node_slots->len();
  // Read every stored property first: a record that cannot be decoded stops
  // the compaction before anything changed, instead of being written empty.
  const uint64_t stored = std::min<uint64_t>(n, edge_endpoints->len());
  const DiskEdgeRecord* rec = edge_endpoints->data();
  auto kept_edge = [&](uint64_t e) {
    const DiskEdgeRecord& r = rec[e];
    return r.live() && r.source < slots && r.target < slots;
  };
  // Counts in parallel, in chunks of about 65536 records; the loop body only reads, and each kept
  // record adds 1.
  uint64_t kept_count = tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, stored, 1 << 16), uint64_t{0},
      [&](const tbb::blocked_range<uint64_t>& r, uint64_t c) {
        for (uint64_t e = r.begin(); e < r.end(); ++e) c += kept_edge(e);
        return c;
      },
      std::plus<uint64_t>());
  // Nothing dropped: every edge keeps its number, and the records themselves
  // are the complete edge list of the rebuild.
  const bool identity = kept_count == n && stored == n;
  std::vector<uint32_t> renumber;
  if (!identity) {
    // Kept edges are numbered in ascending order. If 1 and 3 of five are dropped, the table is 0,
    // none, 1, none, 2. Numbers beyond the stored records stay none.
    renumber.assign(n, kDiskNone);
    uint32_t k = 0;
    for (uint64_t e = 0; e < stored; ++e)
      if (kept_edge(e)) renumber[e] = k++;
  }
  auto new_number = [&](uint64_t e) { return identity ? static_cast<uint32_t>(e) : renumber[e]; };
  const uint32_t kept = static_cast<uint32_t>(kept_count);
  EdgePropertyStore fresh;
  if (edge_properties->has_any()) {
    // No edge from this bound on can have properties, so the loop need not visit the rest.
    const uint64_t bound = std::min<uint64_t>(n, std::max(edge_properties->base_edges(), edge_properties->overlay_bound()));
    for (uint64_t e = 0; e < bound; ++e) {
      if (new_number(e) == kDiskNone) continue;
      // An undecodable record leaves the method here, while the old store, arrays and edge numbers
      // are all still in place.
      OB_ASSIGN_OR_RETURN(auto list, edge_properties->get_checked(static_cast<uint32_t>(e)));
      if (list) fresh.set(new_number(e), std::move(*list));
    }
  }
  if (disk_build_debug())
    std::fprintf(stderr, "Compacting: %llu CSR edges + %llu overflow edges\n",
                 (unsigned long long)(edge_count > overflow_count ? edge_count - overflow_count : 0),
                 (unsigned long long)overflow_count);
  const fs::Path& dir = writable_dir();
  // Without renumbering the existing records serve as the build's input through a shared handle,
  // with nothing copied.
  SharedArray<DiskEdgeRecord> pending_list = edge_endpoints;
  if (!identity) {
    MmapOrVec<DiskEdgeRecord> pending;
    if (auto m = MmapVec<DiskEdgeRecord>::create(dir / "_compact_pending.bin", n)) pending = MmapOrVec<DiskEdgeRecord>(std::move(*m));
    // Goes in the same ascending order as the numbering above, so the k-th record pushed is the
    // one with new number k.
    for (uint64_t e = 0; e < stored; ++e)
      if (renumber[e] != kDiskNone) pending.push(rec[e]);
    pending_list = SharedArray<DiskEdgeRecord>(std::move(pending));
  }
  // The table can take four bytes per edge and is not needed again, so its memory is given back
  // before the build.
  renumber = {};
  // From here on the properties are keyed by the new numbers, so the counters, lists and CSR must
  // all be switched as well before anyone reads.
  edge_properties = Cow<EdgePropertyStore>(std::move(fresh));
  overflow_out = Cow<OverflowMap>();
  overflow_in = Cow<OverflowMap>();
  // These are old numbers, which after renumbering may belong to live connections.
  free_edge_slots.clear();
  edge_count = kept;
  next_edge_idx = kept;
  // The old pending list: its file goes (the records it held are all in
  // edge_endpoints, hence in the new list).
  fs::Path old_pending;
  // The file is removed only if no other graph copy shares the list and, below, only if it lies in
  // this graph's own directory.
  if (const auto* m = pending_edges->mapped(); m && !pending_edges.is_shared()) old_pending = m->path();
  pending_edges = std::move(pending_list);
  std::error_code ec;
  if (!old_pending.empty() && old_pending.parent_path() == dir) std::filesystem::remove(old_pending, ec);
  rebuild_csr();
  // Removed only after the build has read it. Without renumbering there is no such file, and the
  // error code is ignored.
  std::filesystem::remove(dir / "_compact_pending.bin", ec);
  if (disk_build_debug())
    std::fprintf(stderr, "Compaction done: %u live edges (removed %llu tombstoned)\n", kept,
                 (unsigned long long)(n - kept));
  return overflow_count;
}

// ---- disk_graph_meta.json ------------------------------------------------------------------

Status DiskGraph::write_meta(const fs::Path& dir) const { return write_meta(dir, dir); }

// The metadata goes to dir, while the property file sizes are read from props_dir; the two differ
// when the property files lie elsewhere at the time of writing.
Status DiskGraph::write_meta(const fs::Path& dir, const fs::Path& props_dir) const {
  const EdgePropertyStoreMeta pm = EdgePropertyStoreMeta::from_files(props_dir);
  std::string s = "{\n";
  // JSON allows no comma after the last member, so exactly the final call passes last. A new field
  // has to be added before that one.
  auto num = [&](const char* k, uint64_t v, bool last = false) {
    s += "  \"";
    s += k;
    s += "\": " + std::to_string(v) + (last ? "\n" : ",\n");
  };
  auto list = [&](const char* k, const std::vector<uint32_t>& v) {
    s += "  \"";
    s += k;
    s += "\": ";
    // An empty list is written on one line; otherwise the loop puts one number on each line and
    // leaves out the comma after the last.
    if (v.empty()) {
      s += "[],\n";
      return;
    }
    s += "[\n";
    for (size_t i = 0; i < v.size(); ++i) s += "    " + std::to_string(v[i]) + (i + 1 < v.size() ? ",\n" : "\n");
    s += "  ],\n";
  };
  auto flag = [&](const char* k, bool v) {
    s += "  \"";
    s += k;
    s += std::string("\": ") + (v ? "true" : "false") + ",\n";
  };
  num("node_count", node_count);
  num("node_slots_len", node_slots->len());
  num("edge_count", edge_count);
  num("next_edge_idx", next_edge_idx);
  num("out_offsets_len", out_offsets->len());
  num("out_edges_len", out_edges->len());
  num("in_offsets_len", in_offsets->len());
  num("in_edges_len", in_edges->len());
  num("edge_endpoints_len", edge_endpoints->len());
  list("free_node_slots", free_node_slots);
  list("free_edge_slots", free_edge_slots);
  flag("csr_sorted_by_type", csr_sorted_by_type);
  flag("has_tombstones", has_tombstones);
  // 2: the column file; 1: the record files.
  num("edge_properties_format", pm.columns_len > 0 ? 2 : 1);
  s += "  \"edge_properties_meta\": {\n    \"offsets_len\": " + std::to_string(pm.offsets_len) +
       ",\n    \"heap_len\": " + std::to_string(pm.heap_len) + "\n  },\n";
  // 2: connection records derived from the out runs where they can be.
  num("csr_layout_version", 2);
  num("sealed_nodes_bound", sealed_nodes_bound, true);
  s += "}";
  return mmap_detail::save_bytes(dir / kMetaFile, s.data(), s.size());
}

}  // namespace ombrix
