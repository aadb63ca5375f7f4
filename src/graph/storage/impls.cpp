// The answers of the memory and mapped forms to the 32 read operations. Both
// forms walk the same stable graph; the mapped form answers typed counts,
// grouped counts, peer counts, source lists and string-property lookups from
// its caches instead.
#include "graph/storage/mod.h"

#include "graph/storage/disk/backend.h"
#include "graph/storage/disk/graph.h"

namespace ombrix {

namespace {

// Walks the edge slots in index order and hands out the record of each occupied one. The ends
// pointer and the slot count are taken once, at construction, so the graph must outlive the
// iterator and must not gain edges during the walk: slots past that count go unseen, and storage
// that grows may leave the pointer behind.
class EdgeWeightsIter final : public DynIter<const EdgeRecord*> {
 public:
  explicit EdgeWeightsIter(const StableGraph& g)
      : ends_(g.edge_ends().data()), weights_(&g.edge_slots()), end_(g.edge_slot_count()) {}
  std::optional<const EdgeRecord*> next() override {
    while (pos_ < end_) {
      size_t e = pos_++;
      // The ends decide whether the slot counts, and the record is addressed after that. The
      // pointer leads into the graph's own slots, not to a copy.
      if (ends_[e].occupied()) return &(*weights_)[e];
    }
    return std::nullopt;
  }
  // Any number of the slots left may be vacant, so the lower bound is 0 and the upper one is the
  // slots not yet looked at. With 10 slots and index 2 just handed out, pos_ is 3 and the hint is
  // 0 to 7.
  SizeHint size_hint() const override { return {0, end_ - pos_}; }

 private:
  const StableGraph::EdgeEnds* ends_;
  const StableGraph::EdgeSlots* weights_;
  size_t pos_ = 0, end_;
};

// Makes the same slot walk as EdgeWeightsIter, with the same demands on the graph, but builds a
// key from the ends and the record's connection type. Nothing is merged: two parallel edges of one
// type give two equal keys.
class EdgeEndpointKeysIter final : public DynIter<EdgeEndpointKey> {
 public:
  explicit EdgeEndpointKeysIter(const StableGraph& g)
      : ends_(g.edge_ends().data()), weights_(&g.edge_slots()), end_(g.edge_slot_count()) {}
  std::optional<EdgeEndpointKey> next() override {
    while (pos_ < end_) {
      size_t e = pos_++;
      if (ends_[e].occupied())
        return EdgeEndpointKey{ends_[e].source(), ends_[e].target(), (*weights_)[e].connection_type};
    }
    return std::nullopt;
  }
  SizeHint size_hint() const override { return {0, std::nullopt}; }

 private:
  const StableGraph::EdgeEnds* ends_;
  const StableGraph::EdgeSlots* weights_;
  size_t pos_ = 0, end_;
};

// Narrows the walk over one node's edges to a connection type and reduces each edge to its far
// node and its index. Without a type every edge passes. The direction is read from the iterator
// once: on an incoming walk the node asked about is the target, so the peer is the source.
class BackendEdgesIter final : public DynIter<PeerEdge> {
 public:
  BackendEdgesIter(EdgesIter it, std::optional<InternedKey> type)
      : it_(it), type_(type), incoming_(it.direction() == Direction::Incoming) {}
  std::optional<PeerEdge> next() override {
    while (auto r = it_.next()) {
      if (type_ && r->weight->connection_type != *type_) continue;
      return PeerEdge{incoming_ ? r->source : r->target, r->index};
    }
    return std::nullopt;
  }
  SizeHint size_hint() const override { return {0, std::nullopt}; }

 private:
  EdgesIter it_;
  std::optional<InternedKey> type_;
  bool incoming_;
};

// The end opposite to the node whose edges are listed in this direction. For an edge 3 -> 7,
// Outgoing (asked from 3) gives 7 and Incoming (asked from 7) gives 3.
NodeIndex far_end(const StableGraph::EdgeEnds& l, Direction dir) {
  return dir == Direction::Outgoing ? l.target() : l.source();
}

// A far node without a record counts as not having the type, hence the null test before the type
// is read.
bool far_end_has_type(const StableGraph& g, NodeIndex far, InternedKey type) {
  const NodeData* d = g.node_weight(far);
  return d != nullptr && d->node_type == type;
}

// Keeps two kinds of "nothing" apart. An index without a single entry gives none, meaning the
// index can't answer; an index with entries but no match gives an empty list, which is a real
// answer.
std::optional<std::vector<NodeIndex>> non_empty_or_none(const SortedPropertyIndex& idx,
                                                        std::vector<NodeIndex> hits) {
  if (idx.empty()) return std::nullopt;
  return hits;
}

// A disk graph's text index: exact (no limit) or prefix lookup. The empty
// text is never a key, so nodes holding it are found by a scan instead.
std::optional<std::vector<NodeIndex>> disk_index_lookup(const DiskGraph& d, const std::optional<std::string>& type,
                                                        std::string_view property, std::string_view text,
                                                        std::optional<size_t> limit) {
  if (text.empty()) return std::nullopt;
  auto idx = d.index(type, property);
  // A missing index and one without entries both give none, in line with what non_empty_or_none
  // does for the mapped form.
  if (!idx || idx->count() == 0) return std::nullopt;
  // The presence of a limit, not its value, selects the prefix lookup, so a limit of 0 is still a
  // prefix lookup. The last argument passes the same choice on to confirmed_hits.
  return confirmed_hits(d, type, property, limit ? idx->lookup_prefix(text, *limit) : idx->lookup_eq(text), text,
                        limit.has_value());
}

}  // namespace

// Shows the pattern of the reads below: reach gives the backend b that is read from here on
// instead of this object, a disk payload is answered by disk_reads, and the other two forms share
// the stable graph. The id is returned as an owned value, so it does not depend on the node's
// record; a node that isn't there gives none.
std::optional<Value> GraphBackend::get_node_id(NodeIndex n) const {
  const GraphBackend& b = reach(ReadOp::GetNodeId);
  if (const DiskGraph* g = b.disk_payload()) return disk_reads::get_node_id(*g, n);
  const NodeData* d = b.graph().node_weight(n);
  if (!d) return std::nullopt;
  return d->id_view().to_owned();
}

// The answer is a code, not a truth value: a node that isn't there gives 2, which a caller testing
// for non-zero would take for a match.
uint8_t GraphBackend::str_prop_eq(NodeIndex n, InternedKey key, std::string_view text) const {
  const GraphBackend& b = reach(ReadOp::StrPropEq);
  if (const DiskGraph* g = b.disk_payload()) return disk_reads::str_prop_eq(*g, n, key, text);
  const NodeData* d = b.graph().node_weight(n);
  return d ? d->properties.str_prop_eq(key, text) : 2;
}

// Copies each value, since the callback gets just a reference to it. The pairs keep the order in
// which for_each_edge_property visits them.
PropertyPairs GraphBackend::edge_properties(EdgeIndex e) const {
  PropertyPairs out;
  for_each_edge_property(e, [&](InternedKey k, const Value& v) { out.emplace_back(k, v); });
  return out;
}

BoxedIter<const EdgeRecord*> GraphBackend::edge_weights() const {
  const GraphBackend& b = reach(ReadOp::EdgeWeights);
  if (const DiskGraph* g = b.disk_payload()) return disk_reads::edge_weights(*g);
  return BoxedIter<const EdgeRecord*>(std::make_unique<EdgeWeightsIter>(b.graph()));
}

// Records handed out by the memory and mapped forms live in the graph itself;
// those of the disk form live as long as the read scopes that asked for
// them (another thread's query may still use some), so nothing is freed
// here: the last scope to close empties the arenas.
void GraphBackend::reset_arenas() const { (void)reach(ReadOp::ResetArenas); }

std::optional<Value> GraphBackend::get_node_title(NodeIndex n) const {
  const GraphBackend& b = reach(ReadOp::GetNodeTitle);
  if (const DiskGraph* g = b.disk_payload()) return disk_reads::get_node_title(*g, n);
  const NodeData* d = b.graph().node_weight(n);
  if (!d) return std::nullopt;
  return d->title_view().to_owned();
}

std::optional<Value> GraphBackend::get_node_property(NodeIndex n, InternedKey key) const {
  const GraphBackend& b = reach(ReadOp::GetNodeProperty);
  if (const DiskGraph* g = b.disk_payload()) return disk_reads::get_node_property(*g, n, key);
  const NodeData* d = b.graph().node_weight(n);
  if (!d) return std::nullopt;
  return d->properties.get_owned(key);
}

BoxedIter<EdgeEndpointKey> GraphBackend::edge_endpoint_keys() const {
  const GraphBackend& b = reach(ReadOp::EdgeEndpointKeys);
  if (const DiskGraph* g = b.disk_payload()) return disk_reads::edge_endpoint_keys(*g);
  return BoxedIter<EdgeEndpointKey>(std::make_unique<EdgeEndpointKeysIter>(b.graph()));
}

// Edges of the type counted by target node. The memory form keeps no such counts and gives none,
// which callers must not read as "no edges"; a mapped graph without edges of the type gives an
// empty map instead.
std::optional<NodeCountMap> GraphBackend::lookup_peer_counts(InternedKey conn_type) const {
  const GraphBackend& b = reach(ReadOp::LookupPeerCounts);
  if (const DiskGraph* g = b.disk_payload()) return disk_reads::lookup_peer_counts(*g, conn_type);
  const MappedGraph* m = b.mapped_payload();
  if (!m) return std::nullopt;
  return NodeCountMap(m->conn_type_cache.get_or_build(m->graph, conn_type)->in_counts);
}

// The mapped form takes no shortcut through its cache here: both forms walk the node's adjacency
// list and drop other types on the way. The iterator reads the graph as it advances, so the graph
// must outlive it.
BoxedIter<PeerEdge> GraphBackend::iter_peers_filtered(NodeIndex n, Direction dir,
                                                      std::optional<InternedKey> conn_type) const {
  const GraphBackend& b = reach(ReadOp::IterPeersFiltered);
  if (const DiskGraph* d = b.disk_payload()) return disk_reads::iter_peers_filtered(*d, n, dir, conn_type);
  const StableGraph& g = b.graph();
  return BoxedIter<PeerEdge>(std::make_unique<BackendEdgesIter>(EdgesIter(g, n, dir), conn_type));
}

TimeoutResult<uint64_t> GraphBackend::count_edges_filtered(NodeIndex n, Direction dir,
                                                           std::optional<InternedKey> conn_type,
                                                           std::optional<InternedKey> peer_node_type,
                                                           Deadline deadline) const {
  const GraphBackend& b = reach(ReadOp::CountEdgesFiltered);
  if (const DiskGraph* d = b.disk_payload())
    return disk_reads::count_edges_filtered(*d, n, dir, conn_type, peer_node_type, deadline);
  const StableGraph& g = b.graph();
  // A node that isn't in the graph has no edges, so the answer is zero rather than an error, and
  // neither the cache nor the adjacency list is asked about it.
  if (!g.contains_node(n)) return uint64_t{0};
  DeadlineRhythm rhythm(deadline);
  uint64_t count = 0;
  // The cache is keyed by connection type, so a mapped graph asked without a type falls through to
  // the adjacency walk below.
  if (const MappedGraph* m = b.mapped_payload(); m && conn_type) {
    // The entry must stay in a local variable: edges is a view into its arrays, and the shared
    // pointer keeps them alive until the count is done.
    auto entry = m->conn_type_cache.get_or_build(g, *conn_type);
    auto edges = (dir == Direction::Outgoing ? entry->out_edges : entry->in_edges).edges_of(n);
    // With no condition on the peer, the length of the node's cached list is the count, and no
    // edge is visited.
    if (!peer_node_type) return uint64_t{edges.size()};
    for (EdgeIndex e : edges) {
      if (!rhythm.visit()) return query_timed_out();
      // The cached lists hold edge indexes without their peers, so the far node is looked up in
      // the graph's ends, after checking that the edge exists.
      if (g.contains_edge(e) && far_end_has_type(g, far_end(g.edge_ends()[e], dir), *peer_node_type))
        ++count;
    }
    return count;
  }

  const auto& weights = g.edge_slots();
  auto list = g.adjacency(n, dir);
  // Runs from the last entry to the first. The test comes before the decrement, so an empty list
  // is skipped without the unsigned index wrapping around; a list of 3 visits 2, 1, 0.
  for (size_t i = list.size(); i-- > 0;) {
    if (!rhythm.visit()) return query_timed_out();
    // The connection type is tested first because it needs just the edge's record, while the
    // peer's type needs a node lookup.
    if (conn_type && weights[list[i].edge].connection_type != *conn_type) continue;
    if (peer_node_type && !far_end_has_type(g, list[i].peer, *peer_node_type)) continue;
    ++count;
  }
  return count;
}

std::optional<std::vector<NodeIndex>> GraphBackend::lookup_by_property_eq(std::string_view node_type,
                                                                          std::string_view property,
                                                                          std::string_view text) const {
  const GraphBackend& b = reach(ReadOp::LookupByPropertyEq);
  if (const DiskGraph* d = b.disk_payload()) return disk_index_lookup(*d, std::string(node_type), property, text, std::nullopt);
  const MappedGraph* m = b.mapped_payload();
  if (!m) return std::nullopt;
  // The first request for a type and property scans the graph's nodes to build the index; later
  // ones find it in the cache until that is cleared.
  auto idx = m->property_index_cache.get_or_build(m->graph, node_type, property);
  return non_empty_or_none(*idx, idx->lookup_eq(text));
}

std::optional<std::vector<NodeIndex>> GraphBackend::lookup_by_property_prefix(
    std::string_view node_type, std::string_view property, std::string_view prefix,
    size_t limit) const {
  const GraphBackend& b = reach(ReadOp::LookupByPropertyPrefix);
  if (const DiskGraph* d = b.disk_payload()) return disk_index_lookup(*d, std::string(node_type), property, prefix, limit);
  const MappedGraph* m = b.mapped_payload();
  if (!m) return std::nullopt;
  auto idx = m->property_index_cache.get_or_build(m->graph, node_type, property);
  // The limit cuts the list in text order, so the hits kept are those with the smallest texts, not
  // the lowest node indexes.
  return non_empty_or_none(*idx, idx->lookup_prefix(prefix, limit));
}

// Counts edges of a type by their far node. For edges 1 -> 5, 2 -> 5 and 2 -> 7, Outgoing gives
// {5: 2, 7: 1} and Incoming gives {1: 1, 2: 2}.
TimeoutResult<NodeCountMap> GraphBackend::count_edges_grouped_by_peer(InternedKey conn_type,
                                                                      Direction dir,
                                                                      Deadline deadline) const {
  const GraphBackend& b = reach(ReadOp::CountEdgesGroupedByPeer);
  if (const DiskGraph* d = b.disk_payload()) return disk_reads::count_edges_grouped_by_peer(*d, conn_type, dir, deadline);
  if (const MappedGraph* m = b.mapped_payload()) {
    auto entry = m->conn_type_cache.get_or_build(m->graph, conn_type);
    // The maps look swapped but aren't: the far end of an outgoing edge is its target, and
    // in_counts is keyed by target. The deadline is not consulted on this path, not even when the
    // entry must first be built.
    return NodeCountMap(dir == Direction::Outgoing ? entry->in_counts : entry->out_counts);
  }
  const StableGraph& g = b.graph();
  const auto& links = g.edge_ends();
  const auto& weights = g.edge_slots();
  DeadlineRhythm rhythm(deadline);
  NodeCountMap counts;
  for (size_t e = 0; e < links.size(); ++e) {
    // Vacant slots are passed over before the deadline check, so they don't count as visits.
    if (!links[e].occupied()) continue;
    if (!rhythm.visit()) return query_timed_out();
    if (weights[e].connection_type == conn_type) ++counts[far_end(links[e], dir)];
  }
  return counts;
}

std::optional<std::vector<NodeIndex>> GraphBackend::sources_for_conn_type_bounded(
    InternedKey conn_type, bool bounded, size_t limit) const {
  const GraphBackend& b = reach(ReadOp::SourcesForConnTypeBounded);
  if (const DiskGraph* d = b.disk_payload()) return disk_reads::sources_for_conn_type_bounded(*d, conn_type, bounded, limit);
  const MappedGraph* m = b.mapped_payload();
  if (!m) return std::nullopt;
  const auto& nodes = m->conn_type_cache.get_or_build(m->graph, conn_type)->out_edges.nodes;
  // The limit matters just when bounded is set; otherwise the whole list is returned. The nodes
  // are distinct and ascending, so sources {2, 5, 9} with a limit of 2 give {2, 5}, and a limit of
  // 0 gives an empty list, not none.
  size_t n = bounded ? std::min(nodes.size(), limit) : nodes.size();
  return std::vector<NodeIndex>(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<std::vector<NodeIndex>> GraphBackend::lookup_by_property_eq_any_type(
    std::string_view property, std::string_view text) const {
  const GraphBackend& b = reach(ReadOp::LookupByPropertyEqAnyType);
  if (const DiskGraph* d = b.disk_payload()) return disk_index_lookup(*d, std::nullopt, property, text, std::nullopt);
  const MappedGraph* m = b.mapped_payload();
  if (!m) return std::nullopt;
  // This cache is keyed by property alone, and its index covers nodes of all types, so one list
  // can mix types.
  auto idx = m->global_property_index_cache.get_or_build(m->graph, property);
  return non_empty_or_none(*idx, idx->lookup_eq(text));
}

std::optional<std::vector<NodeIndex>> GraphBackend::lookup_by_property_prefix_any_type(
    std::string_view property, std::string_view prefix, size_t limit) const {
  const GraphBackend& b = reach(ReadOp::LookupByPropertyPrefixAnyType);
  if (const DiskGraph* d = b.disk_payload()) return disk_index_lookup(*d, std::nullopt, property, prefix, limit);
  const MappedGraph* m = b.mapped_payload();
  if (!m) return std::nullopt;
  auto idx = m->global_property_index_cache.get_or_build(m->graph, property);
  return non_empty_or_none(*idx, idx->lookup_prefix(prefix, limit));
}

// Gives one edge even when several join the two nodes: the adjacency list is searched from its
// end, so the entry nearest the end wins, whatever its connection type. An edge from target to
// source does not count.
std::optional<EdgeIndex> GraphBackend::find_edge(NodeIndex source, NodeIndex target) const {
  const GraphBackend& b = reach(ReadOp::FindEdge);
  if (const DiskGraph* d = b.disk_payload()) return disk_reads::find_edge(*d, source, target);
  const StableGraph& g = b.graph();
  auto list = g.adjacency(source, Direction::Outgoing);
  for (size_t i = list.size(); i-- > 0;)
    if (list[i].peer == target) return list[i].edge;
  return std::nullopt;
}

}  // namespace ombrix
