// The disk arm of the storage interface's out-of-line reads (the inline ones
// are declared in storage/mod.h). Arguments and answers as the matching
// GraphBackend operation gives them.
#pragma once

#include "graph/storage/mod.h"

namespace ombrix::disk_reads {

std::optional<Value> get_node_id(const DiskGraph& g, NodeIndex n);
std::optional<Value> get_node_title(const DiskGraph& g, NodeIndex n);
std::optional<Value> get_node_property(const DiskGraph& g, NodeIndex n, InternedKey key);
uint8_t str_prop_eq(const DiskGraph& g, NodeIndex n, InternedKey key, std::string_view text);
BoxedIter<const EdgeRecord*> edge_weights(const DiskGraph& g);
BoxedIter<EdgeEndpointKey> edge_endpoint_keys(const DiskGraph& g);
BoxedIter<PeerEdge> iter_peers_filtered(const DiskGraph& g, NodeIndex n, Direction dir,
                                        std::optional<InternedKey> type);
TimeoutResult<uint64_t> count_edges_filtered(const DiskGraph& g, NodeIndex n, Direction dir,
                                             std::optional<InternedKey> type, std::optional<InternedKey> peer_type,
                                             Deadline deadline);
// None when the histogram does not describe the graph as it is.
std::optional<NodeCountMap> lookup_peer_counts(const DiskGraph& g, InternedKey type);
TimeoutResult<NodeCountMap> count_edges_grouped_by_peer(const DiskGraph& g, InternedKey type, Direction dir,
                                                        Deadline deadline);
// None when the connection-type index does not describe the graph.
std::optional<std::vector<NodeIndex>> sources_for_conn_type_bounded(const DiskGraph& g, InternedKey type,
                                                                    bool bounded, size_t limit);
std::optional<EdgeIndex> find_edge(const DiskGraph& g, NodeIndex source, NodeIndex target);

}  // namespace ombrix::disk_reads
