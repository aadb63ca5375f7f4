// GraphBackend: the storage value of a graph, and the one interface through
// which everything else reads graph structure.
//
// Reads go through 32 named operations (ReadOp); changes go through five
// mutations (add_node, add_edge, remove_edge, node_weight_mut,
// set_connection_type). Forms:
//
// - Memory: a StableGraph: node records, connection types and the connections' properties in columns by slot ("memory").
// - Mapped: the same graph plus three caches built on demand ("mapped"):
//   typed counts, grouped counts, source lists and string-property lookups
//   are answered from them instead of walking adjacency lists.
// - Recording: any backend (another recording one included) plus a log of
//   the names of the read operations that reached it. Mutations, is_disk,
//   as_stable_digraph and cloning pass through without being logged.
//
// - Disk: a DiskGraph (storage/disk/graph.h): arrays of fixed-width records
//   mapped from files, CSR adjacency in both directions plus overflow lists
//   of the edges added since the last build ("disk"). Its node and edge
//   records are materialised on each read into arenas that live as long as
//   the read (DiskReadScope); per-node enumerations follow the CSR run
//   (ordered by connection type once built) and then the overflow list in
//   insertion order.
//
// Orders that query results depend on:
// - whole-graph enumerations (node_indices, edge_indices, edge_references,
//   edge_weights, edge_endpoint_keys) run in ascending index, live items only;
// - per-node enumerations (edges_directed, edges_directed_filtered, edges,
//   neighbors_directed, iter_peers_filtered, find_edge) follow the node's list
//   in the direction, newest edge first;
// - neighbors_undirected yields the outgoing list, then the incoming list
//   without the edges whose source is the node, so a self-loop comes once;
// - an edge reference of the outgoing direction has the node as source, of
//   the incoming direction as target.
//
// Reads never fail for an index that is out of range or not live: they
// answer none, 0 or an empty iterator. Reads may run on many threads at once
// while nobody mutates; mutations need exclusive access. Iterators and record
// pointers stay valid until the next mutation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "common/result.h"
#include "datatypes/values.h"
#include "graph/error.h"
#include "graph/interned_key.h"
#include "graph/schema.h"
#include "graph/storage/deadline.h"
#include "graph/storage/disk/records.h"
#include "graph/storage/mapped/caches.h"
#include "graph/storage/stable_graph.h"
#include "graph/storage/typed_adjacency.h"

namespace ombrix {

class RecordingGraph;  // graph/storage/recording.h
class DiskGraph;       // graph/storage/disk/graph.h
class DiskReadScope;
class NodeColumnCache;  // graph/storage/node_columns.h

// ---- read operation names ----------------------------------------------------------

enum class ReadOp : uint8_t {
  EdgeCount,
  NodeBound,
  NodeCount,
  EdgeWeight,
  GetNodeId,
  NodeWeight,
  StrPropEq,
  EdgeIndices,
  EdgeWeights,
  NodeIndices,
  NodeTypeOf,
  ResetArenas,
  EdgeEndpoints,
  EdgesDirected,
  GetNodeTitle,
  EdgeReferences,
  GetNodeProperty,
  EdgeEndpointKeys,
  LookupPeerCounts,
  NeighborsDirected,
  IterPeersFiltered,
  CountEdgesFiltered,
  NeighborsUndirected,
  LookupByPropertyEq,
  EdgesDirectedFiltered,
  LookupByPropertyPrefix,
  CountEdgesGroupedByPeer,
  SourcesForConnTypeBounded,
  LookupByPropertyEqAnyType,
  LookupByPropertyPrefixAnyType,
  Edges,
  FindEdge,
};
inline constexpr size_t kReadOpCount = 32;

// The operation's static name, e.g. "node_weight".
std::string_view read_op_name(ReadOp op);

// ---- results -----------------------------------------------------------------------------

struct EdgeRef {
  EdgeIndex index;
  NodeIndex source;
  NodeIndex target;
  const EdgeRecord* weight;
};

struct EdgeEndpointKey {
  NodeIndex source;
  NodeIndex target;
  InternedKey connection_type;
  friend bool operator==(const EdgeEndpointKey&, const EdgeEndpointKey&) = default;
};

struct PeerEdge {
  NodeIndex peer;
  EdgeIndex edge;
  friend bool operator==(const PeerEdge&, const PeerEdge&) = default;
};

// (lower bound, upper bound or unknown) of the items still to come.
struct SizeHint {
  size_t lower = 0;
  std::optional<size_t> upper;
  friend bool operator==(const SizeHint&, const SizeHint&) = default;
};

// The interface behind the boxed iterators.
template <class T>
class DynIter {
 public:
  virtual ~DynIter() = default;
  virtual std::optional<T> next() = 0;
  virtual SizeHint size_hint() const = 0;
  // Skips up to n items that would be yielded; returns how many of the n
  // could not be skipped because the iterator ran out.
  virtual size_t advance_by(size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (!next()) return n - i;
    return 0;
  }
};

// A boxed iterator: one allocation, then next / size_hint / advance_by / nth.
template <class T>
class BoxedIter : public IterRange<BoxedIter<T>, T> {
 public:
  explicit BoxedIter(std::unique_ptr<DynIter<T>> p) : p_(std::move(p)) {}
  std::optional<T> next() { return p_->next(); }
  SizeHint size_hint() const { return p_->size_hint(); }
  size_t advance_by(size_t n) { return p_->advance_by(n); }
  // The n-th remaining item (0 = the next one).
  std::optional<T> nth(size_t n) {
    if (p_->advance_by(n) != 0) return std::nullopt;
    return p_->next();
  }

 private:
  std::unique_ptr<DynIter<T>> p_;
};


// ---- iterators of the memory and mapped forms -------------------------------------------

// Occupied node slots, ascending.
class NodeIndices : public IterRange<NodeIndices, NodeIndex> {
 public:
  explicit NodeIndices(StableGraph::NodeCursor c) : c_(c) {}
  // The live slots of a disk graph.
  NodeIndices(const DiskNodeSlot* slots, size_t n) : slots_(slots), end_(n) {}
  std::optional<NodeIndex> next() {
    if (!slots_) [[likely]] return c_.next();
    while (pos_ < end_) {
      size_t i = pos_++;
      if (slots_[i].alive()) return static_cast<NodeIndex>(i);
    }
    return std::nullopt;
  }

 private:
  StableGraph::NodeCursor c_;
  const DiskNodeSlot* slots_ = nullptr;
  size_t pos_ = 0, end_ = 0;
};

// Occupied edge slots, ascending.
class EdgeIndices : public IterRange<EdgeIndices, EdgeIndex> {
 public:
  explicit EdgeIndices(StableGraph::EdgeCursor c) : c_(c) {}
  // The live records of a disk graph.
  EdgeIndices(const DiskEdgeRecord* records, size_t n) : records_(records), end_(n) {}
  std::optional<EdgeIndex> next() {
    if (!records_) [[likely]] return c_.next();
    while (pos_ < end_) {
      size_t i = pos_++;
      if (records_[i].live()) return static_cast<EdgeIndex>(i);
    }
    return std::nullopt;
  }

 private:
  StableGraph::EdgeCursor c_;
  const DiskEdgeRecord* records_ = nullptr;
  size_t pos_ = 0, end_ = 0;
};

// The next live edge of a disk graph at or after `pos` below `end`, its
// record materialised (storage/disk/backend.cpp).
std::optional<EdgeRef> disk_next_edge_ref(const DiskGraph& g, size_t& pos, size_t end);

// Edge references of occupied edge slots, ascending.
class EdgeReferences : public IterRange<EdgeReferences, EdgeRef> {
 public:
  explicit EdgeReferences(const StableGraph& g)
      : ends_(g.edge_ends().data()), weights_(&g.edge_slots()), end_(g.edge_slot_count()) {}
  EdgeReferences(const DiskGraph& g, size_t n) : disk_(&g), end_(n) {}
  std::optional<EdgeRef> next() {
    if (disk_) [[unlikely]] return disk_next_edge_ref(*disk_, pos_, end_);
    while (pos_ < end_) {
      size_t e = pos_++;
      if (ends_[e].occupied())
        return EdgeRef{static_cast<EdgeIndex>(e), ends_[e].source(), ends_[e].target(), &(*weights_)[e]};
    }
    return std::nullopt;
  }

 private:
  const StableGraph::EdgeEnds* ends_ = nullptr;
  const StableGraph::EdgeSlots* weights_ = nullptr;
  const DiskGraph* disk_ = nullptr;
  size_t pos_ = 0, end_;
};

// A disk node's edges in one direction: its CSR run, then its overflow
// list, optionally of one connection type (storage/disk/backend.cpp).
struct DiskEdgeCursor {
  const DiskGraph* g = nullptr;
  const CsrEdge* run = nullptr;
  uint64_t pos = 0, end = 0;
  const CsrEdge* overflow = nullptr;
  size_t opos = 0, oend = 0;
  uint64_t type = 0;
  bool typed = false;       // overflow entries are checked against `type`
  bool check_csr = false;   // CSR entries too (an unsorted CSR)
  static DiskEdgeCursor make(const DiskGraph& g, NodeIndex n, Direction dir, std::optional<InternedKey> type);
  std::optional<EdgeRef> next(NodeIndex node, Direction dir);
};

// The edges along one list of one node, newest first.
class EdgesIter : public IterRange<EdgesIter, EdgeRef> {
 public:
  EdgesIter(const StableGraph& g, NodeIndex node, Direction dir)
      : weights_(&g.edge_slots()), node_(node), dir_(dir) {
    auto list = g.adjacency(node, dir);
    begin_ = list.data();
    cur_ = list.data() + list.size();
  }
  EdgesIter(DiskEdgeCursor c, NodeIndex node, Direction dir) : node_(node), dir_(dir), disk_(c) {}
  std::optional<EdgeRef> next() {
    if (disk_.g) [[unlikely]] return disk_.next(node_, dir_);
    if (cur_ == begin_) return std::nullopt;
    const StableGraph::Adj& a = *--cur_;
    const EdgeRecord* w = &(*weights_)[a.edge];
    if (dir_ == Direction::Outgoing) return EdgeRef{a.edge, node_, a.peer, w};
    return EdgeRef{a.edge, a.peer, node_, w};
  }
  Direction direction() const { return dir_; }

 private:
  const StableGraph::EdgeSlots* weights_ = nullptr;
  const StableGraph::Adj* begin_ = nullptr;
  const StableGraph::Adj* cur_ = nullptr;
  NodeIndex node_;
  Direction dir_;
  DiskEdgeCursor disk_;
};

// Node indices along a node's lists, each newest first: the far ends of the
// outgoing list, then those of the incoming list except `skip` (the node
// itself for an undirected walk, so a self-loop comes once; kNoIndex
// otherwise).
class NeighborsIter : public IterRange<NeighborsIter, NodeIndex> {
 public:
  using Adj = StableGraph::Adj;
  NeighborsIter(std::span<const Adj> out, std::span<const Adj> in, NodeIndex skip)
      : out_begin_(out.data()), out_cur_(out.data() + out.size()),
        in_begin_(in.data()), in_cur_(in.data() + in.size()), skip_(skip) {}
  // A list collected beforehand (the disk form), yielded in order.
  explicit NeighborsIter(std::vector<NodeIndex> list)
      : out_begin_(nullptr), out_cur_(nullptr), in_begin_(nullptr), in_cur_(nullptr), skip_(kNoIndex),
        list_(std::make_shared<std::vector<NodeIndex>>(std::move(list))) {}
  std::optional<NodeIndex> next() {
    if (list_) [[unlikely]] {
      if (list_pos_ < list_->size()) return (*list_)[list_pos_++];
      return std::nullopt;
    }
    if (out_cur_ != out_begin_) return (--out_cur_)->peer;
    while (in_cur_ != in_begin_) {
      NodeIndex p = (--in_cur_)->peer;
      if (p != skip_) return p;
    }
    return std::nullopt;
  }

 private:
  const Adj* out_begin_;
  const Adj* out_cur_;
  const Adj* in_begin_;
  const Adj* in_cur_;
  NodeIndex skip_;
  std::shared_ptr<const std::vector<NodeIndex>> list_;
  size_t list_pos_ = 0;
};

// ---- the backend ------------------------------------------------------------------------------

class GraphBackend {
 public:
  enum class Form : uint8_t { Memory, Mapped, Recording, Disk };

  // An empty memory backend.
  GraphBackend();
  static GraphBackend memory(StableGraph g = {});
  static GraphBackend mapped(StableGraph g = {});
  // Wraps `inner` (any form, a recording one included) in a recording wrapper
  // with an empty log.
  static GraphBackend recording(GraphBackend inner);
  static GraphBackend disk(std::unique_ptr<DiskGraph> g);
  // The empty backend of a storage mode name: "memory" or "mapped". "disk"
  // needs a directory: see DiskGraph::new_at_path. Any other name fails.
  static Result<GraphBackend> for_storage_mode(std::string_view mode);

  ~GraphBackend();
  GraphBackend(GraphBackend&&) noexcept;
  GraphBackend& operator=(GraphBackend&&) noexcept;
  // A copy is clone(): see there.
  GraphBackend(const GraphBackend& o);
  GraphBackend& operator=(const GraphBackend& o);

  // A deep copy: the stable graph slot for slot (same indices, lists, counts
  // and reuse order), new empty caches for the mapped form, a new empty log
  // for a recording wrapper. Columnar node records get the copy's own store
  // cells through `remap`; pass the remap with which the graph copy also
  // remaps its column-store entries, so nodes and entries keep sharing one
  // cell per type. The overload without a remap uses a private one.
  GraphBackend clone(StoreCellRemap& remap) const;
  GraphBackend clone() const;

  Form form() const;
  // The form under any recording wrappers (Memory or Mapped). Logs nothing.
  Form base_form() const;
  // "memory" or "mapped"; none for a recording wrapper.
  std::optional<std::string_view> storage_mode_name() const;
  // Whether the form under any recording wrappers is the disk form. Logs
  // nothing.
  bool is_disk() const { return innermost().v_.index() == 3; }
  // Whether the form itself (no wrapper) walks a stable graph in memory:
  // memory or mapped. Passes that read the stable graph directly need it.
  bool has_stable_graph() const { return v_.index() <= 1; }
  // The disk graph under any recording wrappers, or nullptr. Logs nothing.
  const DiskGraph* as_disk() const;
  DiskGraph* as_disk_mut();
  // Marks a read of a disk graph (a no-op scope for the other forms): the
  // records it materialises stay valid until the scope ends.
  DiskReadScope read_scope() const;
  // The stable graph of the memory or mapped form under any recording
  // wrappers. Logs nothing.
  const StableGraph& as_stable_digraph() const;
  // The recording wrapper itself (to read its log), or nullptr.
  const RecordingGraph* as_recording() const;
  // The mapped payload under any recording wrappers, or nullptr.
  const MappedGraph* as_mapped() const;

  // ---- the 32 read operations ----
  uint64_t edge_count() const;
  uint64_t node_bound() const;
  uint64_t node_count() const;
  // The connection's record (its type); its properties through
  // edge_property and the rest below.
  const EdgeRecord* edge_weight(EdgeIndex e) const;
  // The id; a columnar node with a Null inline id reads its store (mapped
  // base first, then the id column) and keeps the Null when that gives none.
  std::optional<Value> get_node_id(NodeIndex n) const;
  const NodeData* node_weight(NodeIndex n) const;
  // 1 the property is a String equal to `text`, 0 present but not equal,
  // 2 absent or the node not live.
  uint8_t str_prop_eq(NodeIndex n, InternedKey key, std::string_view text) const;
  EdgeIndices edge_indices() const;
  BoxedIter<const EdgeRecord*> edge_weights() const;
  NodeIndices node_indices() const;
  std::optional<InternedKey> node_type_of(NodeIndex n) const;
  void reset_arenas() const;
  std::optional<std::pair<NodeIndex, NodeIndex>> edge_endpoints(EdgeIndex e) const;
  EdgesIter edges_directed(NodeIndex n, Direction dir) const;
  std::optional<Value> get_node_title(NodeIndex n) const;
  EdgeReferences edge_references() const;
  std::optional<Value> get_node_property(NodeIndex n, InternedKey key) const;
  BoxedIter<EdgeEndpointKey> edge_endpoint_keys() const;
  // Mapped: target node -> incoming edges of the type. Memory: none.
  std::optional<NodeCountMap> lookup_peer_counts(InternedKey conn_type) const;
  NeighborsIter neighbors_directed(NodeIndex n, Direction dir) const;
  // (peer, edge) along the node's list, keeping edges of `conn_type` when
  // given; the peer is the target for outgoing, the source for incoming.
  BoxedIter<PeerEdge> iter_peers_filtered(NodeIndex n, Direction dir,
                                          std::optional<InternedKey> conn_type) const;
  // The node's edges in the direction whose type is `conn_type` (when given)
  // and whose far end is a live node of `peer_node_type` (when given).
  TimeoutResult<uint64_t> count_edges_filtered(NodeIndex n, Direction dir,
                                               std::optional<InternedKey> conn_type,
                                               std::optional<InternedKey> peer_node_type,
                                               Deadline deadline) const;
  NeighborsIter neighbors_undirected(NodeIndex n) const;
  // Index-assisted lookups: none means no index is available (memory form,
  // or a built index without any entry); an empty list means no match.
  std::optional<std::vector<NodeIndex>> lookup_by_property_eq(std::string_view node_type,
                                                              std::string_view property,
                                                              std::string_view text) const;
  // Same iterator as edges_directed. The memory forms do not apply the type
  // (callers test each edge's connection_type); the disk form yields only
  // edges of the type.
  EdgesIter edges_directed_filtered(NodeIndex n, Direction dir,
                                    std::optional<InternedKey> conn_type) const;
  std::optional<std::vector<NodeIndex>> lookup_by_property_prefix(std::string_view node_type,
                                                                  std::string_view property,
                                                                  std::string_view prefix,
                                                                  size_t limit) const;
  // Per far-end node, the number of edges of the type: targets for outgoing,
  // sources for incoming.
  TimeoutResult<NodeCountMap> count_edges_grouped_by_peer(InternedKey conn_type, Direction dir,
                                                          Deadline deadline) const;
  // Mapped: the ascending source nodes of the type, the first `limit` of them
  // when bounded. Memory: none.
  std::optional<std::vector<NodeIndex>> sources_for_conn_type_bounded(InternedKey conn_type,
                                                                      bool bounded,
                                                                      size_t limit) const;
  std::optional<std::vector<NodeIndex>> lookup_by_property_eq_any_type(std::string_view property,
                                                                       std::string_view text) const;
  std::optional<std::vector<NodeIndex>> lookup_by_property_prefix_any_type(std::string_view property,
                                                                           std::string_view prefix,
                                                                           size_t limit) const;
  EdgesIter edges(NodeIndex n) const;
  // The newest edge from `source` to `target`.
  std::optional<EdgeIndex> find_edge(NodeIndex source, NodeIndex target) const;

  // ---- connection properties, by edge index ----
  // Readers outside this layer go through these, never through the record,
  // so the values may move out of the records (into per-type columns)
  // without their callers changing. Each read is logged as one edge_weight
  // read. An edge that is not live has no properties. A view may refer into
  // the stored values: it stays valid until the next mutation (on disk, while
  // the read scope lasts). Stored order: the memory forms list a
  // connection's properties in the order their keys first got a column in
  // the graph, the disk form in the order of the connection's own pairs.
  std::optional<ValueView> edge_property(EdgeIndex e, InternedKey key) const;
  // A copy of the properties in stored order.
  PropertyPairs edge_properties(EdgeIndex e) const;
  // f(key, value) for each property in stored order (hot loops: no copy).
  void for_each_edge_property(EdgeIndex e, absl::FunctionRef<void(InternedKey, const Value&)> f) const;
  // Writers (mutations: never logged; the same caches dropped as by
  // set_connection_type). Each fails for an edge that is not live, changing
  // nothing. On disk they see the edge's unflushed writes.
  // Sets `key`, in place when present, else after the others.
  Status set_edge_property(EdgeIndex e, InternedKey key, Value value);
  // f(the stored value, or nullptr when absent) gives the new value, or
  // none to leave the edge unchanged: read-modify-write in one step, so a
  // second write to the same edge before a flush sees the first.
  Status update_edge_property(EdgeIndex e, InternedKey key,
                              absl::FunctionRef<std::optional<Value>(const Value*)> f);
  // Removes `key` keeping the others' order; the old value, or none.
  Result<std::optional<Value>> remove_edge_property(EdgeIndex e, InternedKey key);
  // All the properties at once, in the order given.
  Status replace_edge_properties(EdgeIndex e, PropertyPairs pairs);

  // ---- mutations (never logged; see mutations.cpp) ----
  // Fills the most recently vacated node slot, else appends one. Fails only
  // when the index space is full.
  Result<NodeIndex> add_node(NodeData node);
  // Links the edge at the head of the source's outgoing and the target's
  // incoming list. Refuses an endpoint that is not a live node (nothing
  // changes) and a full index space.
  Result<EdgeIndex> add_edge(NodeIndex source, NodeIndex target, EdgeData edge);
  // The removed record; none when the edge is not live. The slot is the next
  // one reused.
  std::optional<EdgeData> remove_edge(EdgeIndex e);
  // The same as add_edge(sources[i], targets[i], EdgeData(type, pairs of
  // properties(i))) for each i in order, with the lists filled on several
  // threads. `properties` is called on this thread, once per row in row
  // order, and its pairs (which it may move from) are used up before the
  // next call: it may return the same scratch list every time. Refuses
  // (changing nothing) when an endpoint is not a live node.
  Status append_edges(std::span<const NodeIndex> sources, std::span<const NodeIndex> targets, InternedKey type,
                      absl::FunctionRef<std::span<std::pair<InternedKey, Value>>(size_t)> properties);
  // The same as add_node(make(i)) for each i < n in order (the same slots),
  // with the records of a memory or mapped graph made on several threads:
  // `make` is called concurrently. Returns the slots in that order; refuses
  // (changing nothing) when the index space cannot take them all, except on
  // a disk graph, which adds them one by one and keeps those before a failure.
  Result<std::vector<NodeIndex>> append_nodes(size_t n, absl::FunctionRef<NodeData(size_t)> make);
  NodeData* node_weight_mut(NodeIndex n);
  // Changes a live connection's type and drops the caches kept by type;
  // false (nothing changed) when the connection is not live or the graph is
  // on disk (its runs and peer counts are kept by type).
  bool set_connection_type(EdgeIndex e, InternedKey type);
  // Capacity for `additional` more nodes in the stable graph under any
  // wrappers (see StableDiGraph::reserve_nodes); a hint for bulk loads that
  // changes nothing observable and logs nothing.
  void reserve_nodes(size_t additional);

  // For node removal (done above this layer): removes the node with all its
  // edges and empties every cache. None when the node is not live.
  std::optional<NodeData> remove_node(NodeIndex n);
  // Cache invalidation for callers that change the graph in other ways
  // (node removal, bulk node loading); no effect outside the mapped form.
  void clear_conn_type_cache();
  void clear_node_type_cache();
  // The connections of one type per node (typed_adjacency.h), built on
  // first use and dropped by every change to the nodes or connections; none
  // for a recording wrapper, whose reads must all pass through its log.
  // A build that outlasts `deadline` stops with "Query timed out".
  TimeoutResult<std::shared_ptr<const TypedAdjacency>> typed_adjacency(InternedKey type, Direction dir,
                                                                       const Deadline& deadline = std::nullopt) const;
  // The kept entry, or null; nothing is built and no walk is counted.
  std::shared_ptr<const TypedAdjacency> kept_typed_adjacency(InternedKey type, Direction dir) const;
  // typed_adjacency for a walk from one node over its `dir` connections:
  // the kept entry, or one built once the connections that such walks read
  // one by one since the last change add up to a share of the graph's
  // connections (about what a build costs, so building never costs much
  // more than the walks it saves); null until then, and for the storage
  // forms other than the in-memory graph, when the caller reads the node's
  // connections itself.
  // `hops`: the walk goes that many connections deep from the node, and
  // counts as reading the node's connections to that power (at most all).
  TimeoutResult<std::shared_ptr<const TypedAdjacency>> typed_adjacency_for_walk(InternedKey type, Direction dir,
                                                                                uint32_t node,
                                                                                const Deadline& deadline,
                                                                                uint64_t hops = 1) const;

  // The planner's kept sample of a type's lists (typed_adjacency.h), or
  // null; kept (keep_connection_sample) by the in-memory and mapped forms
  // only, like the columns below, and dropped by every change to the nodes
  // or connections.
  std::shared_ptr<const ConnectionSample> kept_connection_sample(InternedKey type, Direction dir) const;
  void keep_connection_sample(InternedKey type, Direction dir, std::shared_ptr<const ConnectionSample> sample) const;

  // Columns of node properties (node_columns.h), kept by the in-memory and
  // mapped forms and dropped by every change to the nodes; none for the
  // other forms, whose node values do not all pass through this backend's
  // mutations (a recording wrapper must also see every read).
  const NodeColumnCache* node_columns() const { return has_stable_graph() ? columns_.get() : nullptr; }

  // Drains a node index iterator into a list, ascending.
  static std::vector<NodeIndex> collect_node_indices(NodeIndices it);

 private:
  using MappedBox = std::unique_ptr<MappedGraph>;
  using RecordingBox = std::unique_ptr<RecordingGraph>;
  using DiskBox = std::unique_ptr<DiskGraph>;
  using Variant = std::variant<StableGraph, MappedBox, RecordingBox, DiskBox>;

  explicit GraphBackend(Variant v);
  // The backend under the recording wrappers, appending `op` to each
  // wrapper's log on the way (outermost first). Inline so that an unwrapped
  // backend pays one test of the form and no call.
  const GraphBackend& reach(ReadOp op) const {
    if (v_.index() != 2) [[likely]] return *this;
    return reach_through_recording(op);
  }
  const GraphBackend& reach_through_recording(ReadOp op) const;
  // A live edge's properties for changing: the disk form's record (kept
  // until the next flush) or the memory forms' columns, with the caches
  // set_connection_type drops dropped; an error for an edge that is not live.
  Result<std::pair<EdgeData*, EdgePropertyColumns*>> writable_edge(EdgeIndex e);
  // The backend under the recording wrappers, logging nothing.
  const GraphBackend& innermost() const;
  GraphBackend& innermost_mut();
  // The graph of a memory or mapped backend (not a recording one).
  const StableGraph& graph() const {
    if (const auto* m = std::get_if<1>(&v_)) return (*m)->graph;
    return *std::get_if<0>(&v_);
  }
  StableGraph& graph_mut();
  const MappedGraph* mapped_payload() const;
  MappedGraph* mapped_payload_mut();
  const DiskGraph* disk_payload() const {
    const auto* d = std::get_if<3>(&v_);
    return d ? checked(d->get()) : nullptr;
  }
  // The disk graph after the checks its load left to the first use.
  static const DiskGraph* checked(const DiskGraph* d);

  Variant v_;
  std::unique_ptr<TypedAdjacencyCache> typed_;  // null only in a moved-from backend
  std::unique_ptr<NodeColumnCache> columns_;    // likewise
};

// ---- inline reads -----------------------------------------------------------------------
// The per-node and per-index reads that traversals run in their inner loops.
// The disk form answers out of line (storage/disk/backend.cpp).

namespace disk_reads {
uint64_t edge_count(const DiskGraph& g);
uint64_t node_bound(const DiskGraph& g);
uint64_t node_count(const DiskGraph& g);
const EdgeData* edge_weight(const DiskGraph& g, EdgeIndex e);
const NodeData* node_weight(const DiskGraph& g, NodeIndex n);
EdgeIndices edge_indices(const DiskGraph& g);
NodeIndices node_indices(const DiskGraph& g);
std::optional<InternedKey> node_type_of(const DiskGraph& g, NodeIndex n);
std::optional<std::pair<NodeIndex, NodeIndex>> edge_endpoints(const DiskGraph& g, EdgeIndex e);
EdgesIter edges_directed(const DiskGraph& g, NodeIndex n, Direction dir, std::optional<InternedKey> type);
EdgeReferences edge_references(const DiskGraph& g);
NeighborsIter neighbors_directed(const DiskGraph& g, NodeIndex n, Direction dir);
NeighborsIter neighbors_undirected(const DiskGraph& g, NodeIndex n);
std::optional<ValueView> edge_property(const DiskGraph& g, EdgeIndex e, InternedKey key);
void for_each_edge_property(const DiskGraph& g, EdgeIndex e,
                            absl::FunctionRef<void(InternedKey, const Value&)> f);
}  // namespace disk_reads

#define OMBRIX_DISK_ARM_(op, ...)                                     \
  const GraphBackend& b_ = reach(op);                                 \
  if (const DiskGraph* d_ = b_.disk_payload()) [[unlikely]]           \
    return disk_reads::__VA_ARGS__;

inline uint64_t GraphBackend::edge_count() const {
  OMBRIX_DISK_ARM_(ReadOp::EdgeCount, edge_count(*d_))
  return b_.graph().edge_count();
}
inline uint64_t GraphBackend::node_bound() const {
  OMBRIX_DISK_ARM_(ReadOp::NodeBound, node_bound(*d_))
  return b_.graph().node_bound();
}
inline uint64_t GraphBackend::node_count() const {
  OMBRIX_DISK_ARM_(ReadOp::NodeCount, node_count(*d_))
  return b_.graph().node_count();
}

inline const EdgeRecord* GraphBackend::edge_weight(EdgeIndex e) const {
  OMBRIX_DISK_ARM_(ReadOp::EdgeWeight, edge_weight(*d_, e))
  return b_.graph().edge_weight(e);
}

// Connection properties share edge_weight's op: the read-op log counts
// record reads, and a property read is one.
inline std::optional<ValueView> GraphBackend::edge_property(EdgeIndex e, InternedKey key) const {
  OMBRIX_DISK_ARM_(ReadOp::EdgeWeight, edge_property(*d_, e, key))
  const StableGraph& g = b_.graph();
  if (!g.contains_edge(e)) return std::nullopt;
  return g.edge_columns().get(e, key);
}

inline void GraphBackend::for_each_edge_property(EdgeIndex e,
                                                 absl::FunctionRef<void(InternedKey, const Value&)> f) const {
  OMBRIX_DISK_ARM_(ReadOp::EdgeWeight, for_each_edge_property(*d_, e, f))
  const StableGraph& g = b_.graph();
  if (g.contains_edge(e)) g.edge_columns().for_each(e, f);
}

inline const NodeData* GraphBackend::node_weight(NodeIndex n) const {
  OMBRIX_DISK_ARM_(ReadOp::NodeWeight, node_weight(*d_, n))
  return b_.graph().node_weight(n);
}

inline EdgeIndices GraphBackend::edge_indices() const {
  OMBRIX_DISK_ARM_(ReadOp::EdgeIndices, edge_indices(*d_))
  return EdgeIndices(b_.graph().edge_indices());
}

inline NodeIndices GraphBackend::node_indices() const {
  OMBRIX_DISK_ARM_(ReadOp::NodeIndices, node_indices(*d_))
  return NodeIndices(b_.graph().node_indices());
}

inline std::optional<InternedKey> GraphBackend::node_type_of(NodeIndex n) const {
  OMBRIX_DISK_ARM_(ReadOp::NodeTypeOf, node_type_of(*d_, n))
  const NodeData* d = b_.graph().node_weight(n);
  if (!d) return std::nullopt;
  return d->node_type;
}

inline std::optional<std::pair<NodeIndex, NodeIndex>> GraphBackend::edge_endpoints(EdgeIndex e) const {
  OMBRIX_DISK_ARM_(ReadOp::EdgeEndpoints, edge_endpoints(*d_, e))
  return b_.graph().edge_endpoints(e);
}

inline EdgesIter GraphBackend::edges_directed(NodeIndex n, Direction dir) const {
  OMBRIX_DISK_ARM_(ReadOp::EdgesDirected, edges_directed(*d_, n, dir, std::nullopt))
  return EdgesIter(b_.graph(), n, dir);
}

inline EdgeReferences GraphBackend::edge_references() const {
  OMBRIX_DISK_ARM_(ReadOp::EdgeReferences, edge_references(*d_))
  return EdgeReferences(b_.graph());
}

inline NeighborsIter GraphBackend::neighbors_directed(NodeIndex n, Direction dir) const {
  OMBRIX_DISK_ARM_(ReadOp::NeighborsDirected, neighbors_directed(*d_, n, dir))
  const StableGraph& g = b_.graph();
  if (dir == Direction::Outgoing) return NeighborsIter(g.adjacency(n, dir), {}, kNoIndex);
  return NeighborsIter({}, g.adjacency(n, dir), kNoIndex);
}

inline NeighborsIter GraphBackend::neighbors_undirected(NodeIndex n) const {
  OMBRIX_DISK_ARM_(ReadOp::NeighborsUndirected, neighbors_undirected(*d_, n))
  const StableGraph& g = b_.graph();
  return NeighborsIter(g.adjacency(n, Direction::Outgoing), g.adjacency(n, Direction::Incoming), n);
}

// The memory forms do not apply the type here: callers test each edge's
// connection_type. The disk form narrows to the type (callers' test passes).
inline EdgesIter GraphBackend::edges_directed_filtered(NodeIndex n, Direction dir,
                                                       std::optional<InternedKey> type) const {
  OMBRIX_DISK_ARM_(ReadOp::EdgesDirectedFiltered, edges_directed(*d_, n, dir, type))
  return EdgesIter(b_.graph(), n, dir);
}

inline EdgesIter GraphBackend::edges(NodeIndex n) const {
  OMBRIX_DISK_ARM_(ReadOp::Edges, edges_directed(*d_, n, Direction::Outgoing, std::nullopt))
  return EdgesIter(b_.graph(), n, Direction::Outgoing);
}

#undef OMBRIX_DISK_ARM_

// The heap bytes held by a graph's column stores (heap-resident columns, id
// and title columns, deleted flags and overflow area; file-mapped parts count
// 0). `stores` is any map whose values are store cells.
template <class Map>
uint64_t columnar_heap_bytes(const Map& stores) {
  uint64_t total = 0;
  for (const auto& [key, cell] : stores) total += cell->store->heap_bytes();
  return total;
}

}  // namespace ombrix
