// The three binary records of a saved graph file besides its metadata and
// column sections: the topology (node and connection slots, holes kept), the
// embedding stores and the per-node timeseries. Encoding reads a graph;
// decoding gives plain records that the file reader turns into a graph, so
// that every check on untrusted bytes happens here, before anything is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/dir_graph.h"
#include "graph/io/binrec.h"

namespace ombrix {

// The word naming the encoding in decoding-failure messages.
inline constexpr std::string_view kRecordEncodingName = "binrec";

// Node slot i holds nodes[i], empty when i is a hole; the holes are listed
// too. Nodes come as the graph keeps them (properties in a map: files this
// library writes keep none here), so the loader moves the array into the
// graph as it is. Connection slot e has its record in edges[e] and its
// endpoints in ends[e], in the form the stable graph keeps them; a vacant
// slot has neither.
struct TopologyRecord {
  std::vector<std::optional<NodeData>> nodes;
  std::vector<uint32_t> holes;  // strictly ascending, each below node_bound()
  std::vector<std::optional<EdgeData>> edges;
  std::vector<StableGraph::EdgeEnds> ends;  // as long as edges

  uint64_t node_bound() const { return nodes.size(); }
};

// The slots of one piece of the encoded topology: the writer compresses each
// piece apart, and a reader that finds its frames cut this way decodes them
// at once.
inline constexpr uint64_t kTopologyRun = 65536;

// The topology of `graph` (memory or mapped form) with node properties left
// out (they travel in the column sections). Names are written through the
// serialize slot, which the call installs for its duration. Fails with the
// size-limit error past 2^31 bytes.
BinrecResult<std::vector<uint8_t>> encode_topology(const DirGraph& graph);
// The same record as pieces encoded at once on the worker pool, in order:
// their concatenation is encode_topology's bytes.
BinrecResult<std::vector<std::vector<uint8_t>>> encode_topology_pieces(const DirGraph& graph);
// The topology's zstd blob as frames in order: every piece encoded and
// compressed at once into one level-1 frame of its own (no whole-record
// buffer). An encoding failure is encode_topology's message; a zstd failure
// its error name. Without `connections` the record holds no connection slot
// (they travel in the connections section, connection_columns.h).
Expected<std::vector<std::vector<uint8_t>>, std::string> compress_topology(const DirGraph& graph,
                                                                           bool connections = true);

// Decodes and checks a topology record; names are registered in `interner`.
// Every failure is the complete message ("binrec deserialization failed: ...").
Expected<TopologyRecord, std::string> decode_topology(std::span<const uint8_t> bytes, StringInterner& interner);
// The same from the topology's zstd blob. A blob whose frames each hold
// whole pieces of the record in order (as the writer cuts them) is
// decompressed and decoded frame by frame at once; any other blob, and one
// with a fault, goes through zstd_decompress_to_vec and decode_topology, so
// the result and every message are theirs (a zstd fault as "topology
// section: <the fault>").
Expected<TopologyRecord, std::string> decode_topology_blob(std::span<const uint8_t> blob, StringInterner& interner);

using EmbeddingStores = decltype(DirGraph::embeddings);
using TimeseriesStore = decltype(DirGraph::timeseries_store);

// None when the graph has no embedding store / no node with a timeseries.
std::optional<BinrecResult<std::vector<uint8_t>>> encode_embeddings(const DirGraph& graph);
std::optional<BinrecResult<std::vector<uint8_t>>> encode_timeseries(const DirGraph& graph);

// A repeated key keeps the later entry. Failures are complete messages.
Expected<EmbeddingStores, std::string> read_embeddings_section(std::span<const uint8_t> bytes);
Expected<TimeseriesStore, std::string> read_timeseries_section(std::span<const uint8_t> bytes);

}  // namespace ombrix
