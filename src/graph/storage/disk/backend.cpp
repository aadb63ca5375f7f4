// The disk arm of the storage interface's reads: each answer of
// GraphBackend on the disk form comes from here.
#include "graph/storage/disk/backend.h"

#include <sys/mman.h>

#include "graph/storage/disk/graph.h"

namespace ombrix {

// Prepares a walk over one node's edges in one direction. The entries lie in two places, the
// node's run in the CSR array and its overflow list, and next() drains the first before the
// second. The cursor holds raw pointers into the graph's arrays, so the graph must outlive it and
// those arrays must stay in place while it is used.
DiskEdgeCursor DiskEdgeCursor::make(const DiskGraph& g, NodeIndex n, Direction dir, std::optional<InternedKey> type) {
  const bool out = dir == Direction::Outgoing;
  DiskEdgeCursor c;
  c.g = &g;
  c.run = g.entries(out);
  // With runs sorted by type, typed_run already narrows the range to the wanted type. Otherwise
  // the whole run is taken and check_csr makes next() test each entry.
  std::tie(c.pos, c.end) = type && g.csr_sorted_by_type ? g.typed_run(n, out, *type) : g.run(n, out);
  if (const auto* list = g.overflow(n, out)) {
    c.overflow = list->data();
    c.oend = list->size();
  }
  // The overflow is filtered by type even when the CSR is sorted, since the narrowed range covers
  // the CSR run alone. The 0 stored for a missing type is a filler: next() compares types just
  // when typed or check_csr is set.
  c.typed = type.has_value();
  c.type = type.value_or(0);
  c.check_csr = type && !g.csr_sorted_by_type;
  return c;
}

// The caller must pass the node and direction given to make(), because an entry stores its peer
// and edge but not the node it belongs to. Both positions move past an entry before it is tested,
// so each call resumes after the last hit.
std::optional<EdgeRef> DiskEdgeCursor::next(NodeIndex node, Direction dir) {
  const CsrEdge* hit = nullptr;
  while (pos < end) {
    const CsrEdge& e = run[pos++];
    if (e.edge == kDiskNone) continue;
    if (check_csr && g->entry_type(e) != type) continue;
    hit = &e;
    break;
  }
  // Entered with a hit from the CSR run, this loop does nothing; it starts to yield once that run
  // is exhausted.
  while (!hit && opos < oend) {
    const CsrEdge& e = overflow[opos++];
    if (e.edge == kDiskNone) continue;
    if (typed && g->entry_type(e) != type) continue;
    hit = &e;
  }
  if (!hit || !g->live_record(hit->edge)) {
    if (!hit) return std::nullopt;
    // The recursion ends because pos or opos has already passed the rejected entry.
    return next(node, dir);  // an entry whose record is gone (never expected)
  }
  const EdgeData* w = g->edge_weight(hit->edge);
  // An EdgeRef always reads source then target, whichever way the walk goes. For node 5 and peer
  // 9, Outgoing gives 5 to 9 and the other direction gives 9 to 5.
  if (dir == Direction::Outgoing) return EdgeRef{hit->edge, node, hit->peer, w};
  return EdgeRef{hit->edge, hit->peer, node, w};
}

// Scans record slots, where the position is the edge index, and leaves pos just after the returned
// slot. With slots 3 and 4 dead and 5 live, a call at pos 3 returns edge 5 and sets pos to 6.
std::optional<EdgeRef> disk_next_edge_ref(const DiskGraph& g, size_t& pos, size_t end) {
  while (pos < end) {
    const uint32_t e = static_cast<uint32_t>(pos++);
    if (const DiskEdgeRecord* r = g.live_record(e)) return EdgeRef{e, r->source, r->target, g.edge_weight(e)};
  }
  return std::nullopt;
}

namespace disk_reads {

uint64_t edge_count(const DiskGraph& g) { return g.edge_count; }
uint64_t node_bound(const DiskGraph& g) { return g.node_bound(); }
uint64_t node_count(const DiskGraph& g) { return g.node_count; }

// The liveness test comes first, so a removed or out-of-table edge answers null instead of
// reaching the property lookup.
const EdgeData* edge_weight(const DiskGraph& g, EdgeIndex e) {
  return g.live_record(e) ? g.edge_weight(e) : nullptr;
}

const NodeData* node_weight(const DiskGraph& g, NodeIndex n) { return g.node_weight(n); }

EdgeIndices edge_indices(const DiskGraph& g) {
  // The bound is the smaller of the two counts because indices can be handed out before their
  // records exist: edges appended in bulk have none until the next build.
  return EdgeIndices(g.edge_endpoints->data(), std::min<uint64_t>(g.next_edge_idx, g.edge_endpoints->len()));
}

NodeIndices node_indices(const DiskGraph& g) { return NodeIndices(g.node_slots->data(), g.node_bound()); }

std::optional<InternedKey> node_type_of(const DiskGraph& g, NodeIndex n) {
  const DiskNodeSlot* s = g.live_slot(n);
  if (!s) return std::nullopt;
  return s->node_type;
}

// The flushed properties, as edge_weight materialises them, without the
// record: a list of the overlay is read in place, a heap record decoded.
std::optional<ValueView> edge_property(const DiskGraph& g, EdgeIndex e, InternedKey key) {
  if (!g.live_record(e) || !g.edge_properties->has_any()) return std::nullopt;
  auto found = g.edge_properties->get(e);
  if (auto* b = std::get_if<const PropertyPairs*>(&found)) {
    // This list belongs to the overlay, so the view may refer to the value in place. It must not
    // be kept across a change to that edge's properties.
    for (const auto& [k, v] : **b)
      if (k == key) return ValueView::ref(v);
  } else if (auto* o = std::get_if<PropertyPairs>(&found)) {
    // The decoded list is a local that dies on return, so the value is moved into the view; a
    // reference would dangle.
    for (auto& [k, v] : *o)
      if (k == key) return ValueView::owned(std::move(v));
  }
  return std::nullopt;
}

void for_each_edge_property(const DiskGraph& g, EdgeIndex e,
                            absl::FunctionRef<void(InternedKey, const Value&)> f) {
  if (!g.live_record(e) || !g.edge_properties->has_any()) return;
  auto found = g.edge_properties->get(e);
  if (auto* b = std::get_if<const PropertyPairs*>(&found)) {
    for (const auto& [k, v] : **b) f(k, v);
  } else if (auto* o = std::get_if<PropertyPairs>(&found)) {
    for (const auto& [k, v] : *o) f(k, v);
  }
}

std::optional<std::pair<NodeIndex, NodeIndex>> edge_endpoints(const DiskGraph& g, EdgeIndex e) {
  const DiskEdgeRecord* r = g.live_record(e);
  if (!r) return std::nullopt;
  return std::pair<NodeIndex, NodeIndex>{r->source, r->target};
}

EdgesIter edges_directed(const DiskGraph& g, NodeIndex n, Direction dir, std::optional<InternedKey> type) {
  return EdgesIter(DiskEdgeCursor::make(g, n, dir, type), n, dir);
}

EdgeReferences edge_references(const DiskGraph& g) {
  return EdgeReferences(g, std::min<uint64_t>(g.next_edge_idx, g.edge_endpoints->len()));
}

namespace {
// Adds one peer per entry without removing duplicates, so two parallel edges to node 7 add 7
// twice. Entries marked kDiskNone are skipped in both places.
void append_peers(const DiskGraph& g, NodeIndex n, bool out, std::vector<NodeIndex>& list) {
  auto [lo, hi] = g.run(n, out);
  const CsrEdge* e = g.entries(out);
  for (uint64_t i = lo; i < hi; ++i)
    if (e[i].edge != kDiskNone) list.push_back(e[i].peer);
  if (const auto* ov = g.overflow(n, out))
    for (const CsrEdge& c : *ov)
      if (c.edge != kDiskNone) list.push_back(c.peer);
}
}  // namespace

NeighborsIter neighbors_directed(const DiskGraph& g, NodeIndex n, Direction dir) {
  std::vector<NodeIndex> list;
  append_peers(g, n, dir == Direction::Outgoing, list);
  return NeighborsIter(std::move(list));
}

// Outgoing peers come first, then incoming ones. A node linked in both directions appears once for
// each.
NeighborsIter neighbors_undirected(const DiskGraph& g, NodeIndex n) {
  std::vector<NodeIndex> list;
  append_peers(g, n, true, list);
  append_peers(g, n, false, list);
  return NeighborsIter(std::move(list));
}

std::optional<Value> get_node_id(const DiskGraph& g, NodeIndex n) { return g.get_node_id(n); }
std::optional<Value> get_node_title(const DiskGraph& g, NodeIndex n) { return g.get_node_title(n); }
std::optional<Value> get_node_property(const DiskGraph& g, NodeIndex n, InternedKey key) {
  return g.get_node_property(n, key);
}

// A dead node and a node without a store both answer 2, the code ColumnStore uses for an absent
// property.
uint8_t str_prop_eq(const DiskGraph& g, NodeIndex n, InternedKey key, std::string_view text) {
  const DiskNodeSlot* s = g.live_slot(n);
  if (!s) return 2;
  const ColumnStore* st = g.store_of(*s);
  return st ? st->str_prop_eq(s->row, key, text) : 2;
}

namespace {
class DiskEdgeWeights final : public DynIter<const EdgeRecord*> {
 public:
  DiskEdgeWeights(const DiskGraph& g, size_t end) : g_(g), end_(end) {}
  std::optional<const EdgeRecord*> next() override {
    if (auto r = disk_next_edge_ref(g_, pos_, end_)) return r->weight;
    return std::nullopt;
  }
  // The lower bound is 0 because all the remaining slots may be dead. The subtraction cannot wrap,
  // as pos_ advances only while below end_.
  SizeHint size_hint() const override { return {0, end_ - pos_}; }

 private:
  const DiskGraph& g_;
  size_t pos_ = 0, end_;
};

class DiskEndpointKeys final : public DynIter<EdgeEndpointKey> {
 public:
  DiskEndpointKeys(const DiskGraph& g, size_t end) : g_(g), end_(end) {}
  std::optional<EdgeEndpointKey> next() override {
    while (pos_ < end_) {
      if (const DiskEdgeRecord* r = g_.live_record(static_cast<uint32_t>(pos_++)))
        return EdgeEndpointKey{r->source, r->target, r->connection_type};
    }
    return std::nullopt;
  }
  SizeHint size_hint() const override { return {0, std::nullopt}; }

 private:
  const DiskGraph& g_;
  size_t pos_ = 0, end_;
};

// Owns its peers, so it stays valid whatever happens to the graph after it was built, and its size
// hint is exact.
class PeerList final : public DynIter<PeerEdge> {
 public:
  explicit PeerList(std::vector<PeerEdge> v) : v_(std::move(v)) {}
  std::optional<PeerEdge> next() override {
    if (pos_ < v_.size()) return v_[pos_++];
    return std::nullopt;
  }
  SizeHint size_hint() const override { return {v_.size() - pos_, v_.size() - pos_}; }

 private:
  std::vector<PeerEdge> v_;
  size_t pos_ = 0;
};

size_t edge_end(const DiskGraph& g) { return std::min<uint64_t>(g.next_edge_idx, g.edge_endpoints->len()); }
}  // namespace

BoxedIter<const EdgeRecord*> edge_weights(const DiskGraph& g) {
  return BoxedIter<const EdgeRecord*>(std::make_unique<DiskEdgeWeights>(g, edge_end(g)));
}

BoxedIter<EdgeEndpointKey> edge_endpoint_keys(const DiskGraph& g) {
  return BoxedIter<EdgeEndpointKey>(std::make_unique<DiskEndpointKeys>(g, edge_end(g)));
}

BoxedIter<PeerEdge> iter_peers_filtered(const DiskGraph& g, NodeIndex n, Direction dir,
                                        std::optional<InternedKey> type) {
  const bool out = dir == Direction::Outgoing;
  std::vector<PeerEdge> v;
  auto [lo, hi] = type && g.csr_sorted_by_type ? g.typed_run(n, out, *type) : g.run(n, out);
  const CsrEdge* e = g.entries(out);
  for (uint64_t i = lo; i < hi; ++i) {
    if (e[i].edge == kDiskNone) continue;
    // Needed only for unsorted runs; for sorted ones typed_run has made the choice.
    if (type && !g.csr_sorted_by_type && g.entry_type(e[i]) != *type) continue;
    v.push_back(PeerEdge{e[i].peer, e[i].edge});
  }
  if (const auto* ov = g.overflow(n, out))
    for (const CsrEdge& c : *ov)
      if (c.edge != kDiskNone && (!type || g.entry_type(c) == *type)) v.push_back(PeerEdge{c.peer, c.edge});
  return BoxedIter<PeerEdge>(std::make_unique<PeerList>(std::move(v)));
}

TimeoutResult<uint64_t> count_edges_filtered(const DiskGraph& g, NodeIndex n, Direction dir,
                                             std::optional<InternedKey> type, std::optional<InternedKey> peer_type,
                                             Deadline deadline) {
  return g.count_edges_filtered(n, dir == Direction::Outgoing, type, peer_type, deadline);
}

// An empty optional means the histogram cannot answer, and the caller has to count in another way.
// An empty map is a real answer: no counts for this type.
std::optional<NodeCountMap> lookup_peer_counts(const DiskGraph& g, InternedKey type) {
  auto m = g.lookup_peer_counts(type);
  if (!m) return std::nullopt;
  NodeCountMap out;
  out.reserve(m->size());
  for (const auto& [node, count] : *m) out[node] = count;
  return out;
}

// Reads the whole record table in index order instead of the nodes' runs, so the cost follows the
// number of records, not the number of matches.
TimeoutResult<NodeCountMap> count_edges_grouped_by_peer(const DiskGraph& g, InternedKey type, Direction dir,
                                                        Deadline deadline) {
  const size_t end = edge_end(g);
  if (const auto* m = g.edge_endpoints->mapped(); m && end > 0) m->advise_sequential();
  DeadlineRhythm rhythm(deadline);
  NodeCountMap counts;
  const DiskEdgeRecord* rec = g.edge_endpoints->data();
  for (size_t e = 0; e < end; ++e) {
    // Visited before the filters, so dead and non-matching records also advance the rhythm. An
    // expired deadline shows at the first record, later ones within 1048576 records; the partial
    // counts are then dropped.
    if (!rhythm.visit()) return query_timed_out();
    const DiskEdgeRecord& r = rec[e];
    if (!r.live() || r.connection_type != type) continue;
    // The peer is the far end: edges 1 to 4 and 2 to 4 give {4: 2} for Outgoing, and {1: 1, 2: 1}
    // otherwise.
    ++counts[dir == Direction::Outgoing ? r.target : r.source];
  }
  return counts;
}

std::optional<std::vector<NodeIndex>> sources_for_conn_type_bounded(const DiskGraph& g, InternedKey type,
                                                                    bool bounded, size_t limit) {
  return g.sources_for_conn_type(type, bounded, limit);
}

// Searches the source's outgoing entries linearly, the CSR run before the overflow. Among parallel
// edges the first entry met wins, which need not be the lowest edge index.
std::optional<EdgeIndex> find_edge(const DiskGraph& g, NodeIndex source, NodeIndex target) {
  auto [lo, hi] = g.run(source, true);
  const CsrEdge* e = g.entries(true);
  for (uint64_t i = lo; i < hi; ++i)
    if (e[i].edge != kDiskNone && e[i].peer == target) return e[i].edge;
  if (const auto* ov = g.overflow(source, true))
    for (const CsrEdge& c : *ov)
      if (c.edge != kDiskNone && c.peer == target) return c.edge;
  return std::nullopt;
}

}  // namespace disk_reads

}  // namespace ombrix
