// Connection statistics of a graph: how many connections each connection
// type has (edge-type counts) and how many connections join each (source
// node type, connection type, target node type) triple (type connectivity).
//
// Both are derived values. DirGraph keeps them in its two cache cells, which
// are filled on first use through a shared reference and emptied by
// DirGraph::invalidate_edge_type_counts whenever connections are added or
// removed; the DirGraph members are declared in dir_graph.h and defined in
// type_connectivity.cpp. Changes that leave the connections alone (property
// writes, new nodes, vacuum, reindex) keep the caches.
//
// Names are resolved through the graph's interner; a key it does not hold
// reports itself on standard error and stands as "<unknown>". None of these
// operations fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/interned_key.h"
#include "graph/schema_records.h"
#include "graph/storage/stable_graph.h"

namespace ombrix {

class DirGraph;
class GraphBackend;

// The key of a counting map: (source node type, connection type, target
// node type).
struct TypeTripleKey {
  InternedKey src = 0;
  InternedKey conn = 0;
  InternedKey tgt = 0;
  friend bool operator==(const TypeTripleKey&, const TypeTripleKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TypeTripleKey& k) {
    return H::combine(std::move(h), k.src, k.conn, k.tgt);
  }
};

// Connections counted per type triple.
using TypeTripleCounts = absl::flat_hash_map<TypeTripleKey, uint64_t>;

// Adds one connection from `source` to `target` of type `conn` to `counts`
// under the node types of both endpoints (read with node_type_of); does
// nothing when either endpoint is not a live node.
void count_edge_type_triple(const GraphBackend& storage, TypeTripleCounts& counts,
                            NodeIndex source, NodeIndex target, InternedKey conn);

// Turns the entries of a counting map into records with resolved names, in
// the map's iteration order. The map and the interner must outlive the
// iterator and stay unchanged while it is used.
class ConnectivityTripleIter {
 public:
  ConnectivityTripleIter(const TypeTripleCounts& counts, const StringInterner& interner)
      : it_(counts.begin()), end_(counts.end()), interner_(&interner) {}
  std::optional<ConnectivityTriple> next();

 private:
  TypeTripleCounts::const_iterator it_;
  TypeTripleCounts::const_iterator end_;
  const StringInterner* interner_;
};

// All records of a counting map, in the map's iteration order.
std::vector<ConnectivityTriple> connectivity_triples(const TypeTripleCounts& counts,
                                                     const StringInterner& interner);

// The type connectivity of the whole graph, sorted by count, largest first
// (records with equal counts in no defined order). Reads the connections
// afresh and neither reads nor fills the graph's cache; this is the form
// meant to run on the worker pool for disk graphs. Callers that want the
// value cached store it with DirGraph::set_type_connectivity. (Within
// DirGraph's own members, name it ombrix::compute_type_connectivity: the
// cached member of the same name hides it there.)
std::vector<ConnectivityTriple> compute_type_connectivity(const DirGraph& graph);

// The ranges [begin, end) of edge records the disk pass counts in parallel:
// consecutive ranges of max(m / threads, 2^20) records, the last ending at m.
std::vector<std::pair<uint64_t, uint64_t>> disk_connectivity_ranges(uint64_t m, uint64_t threads);
// One counting map per range, from the disk graph's edge records and node
// slots (deleted records and dead or out-of-range endpoints skipped).
class DiskGraph;
std::vector<TypeTripleCounts> compute_type_connectivity_par(const DiskGraph& g,
                                                            const std::vector<std::pair<uint64_t, uint64_t>>& ranges);

// Per connection type, the source and target node types that occur with it.
struct ConnectionEndpointTypes {
  absl::flat_hash_set<std::string> sources;
  absl::flat_hash_set<std::string> targets;
  friend bool operator==(const ConnectionEndpointTypes&, const ConnectionEndpointTypes&) = default;
};

struct TypeConnectivityAggregate {
  // Connection type name -> total count over its records.
  absl::flat_hash_map<std::string, uint64_t> totals;
  // Connection type name -> the node types at its two ends.
  absl::flat_hash_map<std::string, ConnectionEndpointTypes> endpoint_types;
};

// Folds type-connectivity records into per-connection-type totals and
// endpoint type sets. `totals` has the shape of the edge-type counts, so a
// caller that computed the connectivity can fill both caches from one pass.
TypeConnectivityAggregate aggregate_type_connectivity(const std::vector<ConnectivityTriple>& rows);

}  // namespace ombrix
