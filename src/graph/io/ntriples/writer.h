// Phase 2 of the N-Triples load on memory and mapped storage: the buffered
// edges are resolved through the id indices of the nodes Phase 1 created.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "graph/dir_graph.h"
#include "graph/io/ntriples/loader.h"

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

// Reports progress for the edge passes: after every 1,000,000th record.
Expected<void, std::string> edge_progress(ProgressSink* sink, uint64_t processed, const NtriplesLoadStats& stats);

}  // namespace ombrix::ntriples
