// Phase 2 of the N-Triples load on memory and mapped storage: the buffered
// edges are resolved through the id indices of the nodes Phase 1 created.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "graph/schema.h"
#include "graph/io/ntriples/loader.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace ombrix::ntriples {

// One buffered edge of a graph held in memory, in dump order.
struct StringTriple {
  std::string subject;
  std::string object;
  std::string connection_type;
};

// Path A: resolves subject and object by exact id text ("Q42") over every
// id index; unresolved triples count in `edges_skipped`. Progress every
// 1,000,000 triples; "<cancelled>" when the sink asks to stop.
Expected<void, std::string> create_edges_via_id_indices(DirGraph& graph, const std::vector<StringTriple>& edges,
                                                        NtriplesLoadStats& stats, ProgressSink* sink);

// One buffered edge of a load into a graph that held no nodes before, where
// the nodes of the load are all the nodes an id can name: the subject's node
// and the target by its canonical Q-number, or kOddTarget for the next text
// of `EdgeTargets::odd` (a target spelled otherwise).
struct NodeEdge {
  InternedKey connection_type;
  uint32_t subject;
  uint32_t target;
};
static_assert(sizeof(NodeEdge) == 16);
inline constexpr uint32_t kOddTarget = UINT32_MAX;

// The nodes of the load by Q-id (canonical numbers, other texts), the odd
// targets in edge order, and the names of the connection-type keys.
struct EdgeTargets {
  const absl::flat_hash_map<uint32_t, uint32_t>& by_number;
  const absl::flat_hash_map<std::string, uint32_t>& by_text;
  const std::vector<std::string>& odd;
  const absl::flat_hash_map<InternedKey, std::string>& connection_names;
};

// Path A over NodeEdge records: the same edges, counts, connection-type
// metadata and progress as create_edges_via_id_indices gives for the same
// dump, without a text lookup per edge.
Expected<void, std::string> create_node_edges(DirGraph& graph, const std::vector<NodeEdge>& edges,
                                              const EdgeTargets& targets, NtriplesLoadStats& stats,
                                              ProgressSink* sink);

// Reports progress for the edge passes: after every 1,000,000th record.
Expected<void, std::string> edge_progress(ProgressSink* sink, uint64_t processed, const NtriplesLoadStats& stats);

}  // namespace ombrix::ntriples
