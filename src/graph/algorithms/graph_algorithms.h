// Graph algorithms over node indices: shortest paths, all simple paths, hop
// counts and connected components, plus the small pieces of graph access
// they share.
//
// Every function here reads the graph only through GraphBackend (and the
// interner, to turn type keys into names), changes nothing, keeps no state
// between calls and runs on the calling thread; several may run at once on
// one graph while nobody changes it.
//
// A path search that is given a deadline tests it only at fixed points
// (every 1,000th node taken from its queue or heap, every step of the
// all-paths walk). One that reaches it ends with SearchEnd::TimedOut, which
// callers must never read as "no path"; one that finishes before its first
// test point returns its result whatever the clock says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <span>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/result.h"
#include "datatypes/values.h"
#include "graph/error.h"
#include "graph/interned_key.h"
#include "graph/storage/mod.h"

namespace ombrix::algo {

// The text every algorithm fails with when its deadline passes (the
// procedures return the same text).
inline constexpr std::string_view kAlgorithmTimedOut =
    "CALL procedure timed out. Pass timeout_ms=N to cypher() to extend, or timeout_ms=0 to disable the "
    "deadline. Subgraph scoping is not yet supported \xE2\x80\x94 large graphs may not converge within the "
    "default 20s.";

// The deadline of a `timeout_ms` argument: none when not given or 0 (0
// disables the deadline, as it does for cypher()).
Deadline deadline_from_timeout_ms(std::optional<uint64_t> timeout_ms);
// False for an absent deadline; reads the clock otherwise.
bool deadline_passed(const Deadline& deadline);

// The weight of an edge read from its property `key`: Float64, Int64 and
// UniqueId values count as numbers, anything else (or no value, or no edge)
// as 1.0.
struct EdgeWeight {
  double value = 1.0;
  bool negative = false;  // only Int64 and Float64 values are tested
};
EdgeWeight edge_weight_of(const GraphBackend& g, EdgeIndex e, InternedKey key);
// The same rules for a property value already found (nullptr: absent).
EdgeWeight edge_weight_of_value(const Value* v);

// ---- graph access -------------------------------------------------------------------

// A connection-type filter with three states kept apart: absent (every edge
// passes), keys (an edge passes when its type is one of them), empty (no
// edge passes).
struct ConnectionTypeFilter {
  std::optional<std::vector<InternedKey>> keys;
  bool passes(InternedKey type) const {
    if (!keys) return true;
    for (InternedKey k : *keys)
      if (k == type) return true;
    return false;
  }
  // The edge's record is read only when there are keys to test: the whole-
  // graph passes would otherwise touch every edge record for nothing.
  bool passes(const EdgeRef& e) const { return !keys || passes(e.weight->connection_type); }
  // The same for the items of for_each_edge_key (position_graph.h).
  template <class E>
    requires requires(const E& e) { e.type(); }
  bool passes(const E& e) const {
    return !keys || passes(e.type());
  }
};
// One key per name, hashed from the name (no interner look-up: a name no
// connection has simply matches nothing).
ConnectionTypeFilter connection_type_keys(const std::optional<std::vector<std::string>>& names);

// The node types allowed strictly between the ends of a path: absent (all),
// a set of names, or empty (none).
struct ViaTypes {
  std::optional<absl::flat_hash_set<std::string>> names;
};
ViaTypes via_type_set(const std::optional<std::vector<std::string>>& names);

// The neighbours of a node over the edges that pass the filter, in either
// direction, ascending and without repeats (a self-loop lists the node).
std::vector<NodeIndex> filtered_neighbors(const GraphBackend& g, NodeIndex node, const ConnectionTypeFilter& filter);
// The same into `out` (cleared first), so a search reuses one buffer.
void filtered_neighbors(const GraphBackend& g, NodeIndex node, const ConnectionTypeFilter& filter,
                        std::vector<NodeIndex>& out);
// The targets of the node's outgoing edges (of `type` when given), in
// storage order, one entry per edge.
std::vector<NodeIndex> outgoing_peers(const GraphBackend& g, NodeIndex node, std::optional<InternedKey> type);
// Whether the via types let the node stand inside a path. A vacant slot is
// refused unless the via types are absent.
bool node_type_allowed(const GraphBackend& g, const StringInterner& interner, NodeIndex node, const ViaTypes& via);

// What a path result tells of one node. A title that is not a String is
// given in the value's diagnostic form ("Int64(7)", "Null").
struct NodeInfo {
  std::string node_type;
  std::string title;
  Value id;
};
// The type, title and id of a live node as its record holds them (column-
// store cells included); none for a vacant slot. A disk graph answers from
// the slot and the column store without materialising the record, which
// matters for outputs that list every node of the graph.
struct NodeFacts {
  InternedKey node_type = 0;
  Value title;
  Value id;
  // The title when it is a string, else empty.
  std::string_view string_title() const {
    const std::string* s = title.if_string();
    return s ? std::string_view(*s) : std::string_view();
  }
};
std::optional<NodeFacts> node_facts(const GraphBackend& g, NodeIndex node);

std::optional<NodeInfo> node_info(const GraphBackend& g, const StringInterner& interner, NodeIndex node);

// Per hop of the path, the name of a connection type that joins the two
// nodes: the first edge from the earlier node to the later one in storage
// order, else the first from the later to the earlier, else none.
std::vector<std::optional<std::string>> path_connection_types(const GraphBackend& g, const StringInterner& interner,
                                                              const std::vector<NodeIndex>& path);

// The node-not-found failures of the path methods (the id in its diagnostic
// form, the type as given).
GraphError source_node_not_found(const Value& id, std::string_view node_type);
GraphError target_node_not_found(const Value& id, std::string_view node_type);
GraphError node_not_found(const Value& id, std::string_view node_type);

// ---- search results -------------------------------------------------------------------

enum class SearchEnd : uint8_t { Found, NotFound, TimedOut };

template <class T>
struct Search {
  SearchEnd end = SearchEnd::NotFound;
  T value{};
  bool found() const { return end == SearchEnd::Found; }
  bool timed_out() const { return end == SearchEnd::TimedOut; }
};

// The node indices from source to target, both included; hops = size - 1.
using Path = std::vector<NodeIndex>;
struct WeightedPath {
  Path nodes;
  double weight = 0.0;
};

// ---- shortest paths -------------------------------------------------------------------

struct PathFilters {
  std::optional<std::vector<std::string>> connection_types;
  std::optional<std::vector<std::string>> via_types;
};

// Fewest hops, the graph seen as undirected. Neighbours are taken in
// ascending index order, so among equally short paths the one met first by
// the breadth-first order wins. The via types restrict only the nodes
// strictly between the ends.
Search<Path> shortest_path_bfs(const GraphBackend& g, const StringInterner& interner, NodeIndex source,
                               NodeIndex target, const PathFilters& filters, const Deadline& deadline);

// Least total weight (Dijkstra), the weight of an edge read from the
// property `weight_property`: Float64, Int64 and UniqueId values count as
// numbers, anything else (or no value) as 1.0, and a NaN weight never
// improves a distance. Heap order: smallest cost, ties to the largest node
// index; a distance changes only when strictly improved. A negative weight
// met on an edge that passes the filters fails with an invalid-argument
// error naming the value, the property and the connection type: the search
// cannot answer correctly with it.
Result<Search<WeightedPath>> shortest_path_weighted(const GraphBackend& g, const StringInterner& interner,
                                                    NodeIndex source, NodeIndex target,
                                                    std::string_view weight_property, const PathFilters& filters,
                                                    const Deadline& deadline);

// Whether any path joins the two nodes (direction ignored, every type).
bool are_connected(const GraphBackend& g, const StringInterner& interner, NodeIndex a, NodeIndex b);

// Fewest hops along outgoing edges only, of one connection type when given,
// neighbours in storage order. For directed shortest-path patterns.
Search<Path> shortest_path_cypher(const GraphBackend& g, NodeIndex source, NodeIndex target,
                                  std::optional<std::string_view> connection_type, const Deadline& deadline);

// ---- all paths ------------------------------------------------------------------------

// Every simple path from source to target of at most `max_hops` hops, the
// graph seen as undirected, in ascending lexicographic order of the node
// index sequences; with `max_results` the first that many. A path never
// continues through the target. The walk keeps its own stack, so no
// `max_hops` can exhaust the call stack. Timed out: the paths found so far
// are dropped, since they would read as the complete answer.
Search<std::vector<Path>> all_paths(const GraphBackend& g, const StringInterner& interner, NodeIndex source,
                                    NodeIndex target, uint64_t max_hops, std::optional<uint64_t> max_results,
                                    const PathFilters& filters, const Deadline& deadline);

// ---- hop counts -----------------------------------------------------------------------

// Hops between two nodes, undirected, every type; none when unreachable.
// Both search from the two ends at once, a whole level at a time from the
// end with the smaller frontier: the same counts as a search from the source
// alone, over a fraction of the nodes on graphs whose neighbourhoods grow
// fast. No path is kept.
std::optional<uint64_t> hop_distance(const GraphBackend& g, NodeIndex source, NodeIndex target);
// The same for many pairs, with one set of reached flags reused (only the
// flags a search set are cleared). A source with several pairs costs one
// search outward until all its targets are reached. The memory forms are
// searched over the lists the graph keeps; the others over one compact
// adjacency built for the call.
std::vector<std::optional<uint64_t>> batch_hop_distances(const GraphBackend& g,
                                                         const std::vector<std::pair<NodeIndex, NodeIndex>>& pairs);

// Every node within `hops` hops of `starts` in either direction, the starts
// included, once each, in ascending index order. One visited bit per node;
// the memory forms are walked over the lists the graph keeps, with nothing
// built per call.
std::vector<NodeIndex> nodes_within_hops(const GraphBackend& g, std::span<const NodeIndex> starts, uint64_t hops);

// ---- connected components -------------------------------------------------------------

using Component = std::vector<NodeIndex>;

// Weakly connected components (union-find with path halving over every
// connection; the connections of a memory or mapped graph joined in pieces
// on the worker pool), largest first; within a component the nodes keep
// storage order. With a deadline, tested every 2^20 connections or before
// every piece, it fails with kAlgorithmTimedOut as an invalid-argument
// error.
Result<std::vector<Component>> connected_components(const GraphBackend& g, const Deadline& deadline);

// Strongly connected components (Kosaraju: a post-order walk of the reversed
// graph, then a walk along the connections in their own direction, both
// with explicit stacks), in the order the second walk finds them. Reads only
// edges_directed, so every storage form answers it.
std::vector<Component> strongly_connected_components(const GraphBackend& g);

}  // namespace ombrix::algo
