// The connections section of a saved graph file (core data version 4 on):
// the connection slots as the memory graph keeps them, array by array,
// instead of one record per connection in the topology. Its bytes:
//
//   u64 header length, the header (binrec): the slot count, the connection
//   type names, then per array its compressed size; the arrays, each level-1
//   zstd frames of at most 4 MiB: the endpoints (two u32 per slot, vacant
//   slots 0xFFFFFFFF twice), the type runs (u32 name index or 0xFFFFFFFF for
//   a vacant run, u32 length), then per property column in column order its
//   presence bits and eight-byte values (a dense column of integers, floats
//   or booleans) and its other values (binrec: count, then u32 slot and
//   value each).
//
// The writer compresses the arrays at once on the worker pool; the reader
// decompresses each frame straight into the array it belongs to, so a load
// builds no record per connection. Every size and slot in the bytes is
// checked before the arrays are handed on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "graph/dir_graph.h"

namespace ombrix {

// The section of `graph` (memory or mapped form), as pieces to write one
// after another. A zstd failure is its error name.
Expected<std::vector<std::vector<uint8_t>>, std::string> write_connection_columns(const DirGraph& graph);

// Slot e's record in records[e] (none for a vacant slot), its endpoints in
// ends[e], its properties in `props`.
struct ConnectionSlots {
  std::vector<std::optional<EdgeRecord>> records;
  std::vector<StableGraph::EdgeEnds> ends;
  EdgePropertyColumns props;
};

// The slots of a section whose endpoints must be live slots of `nodes`;
// names are registered in `interner`. Every failure is the complete message
// ("connections section: ...").
Expected<ConnectionSlots, std::string> read_connection_columns(std::span<const uint8_t> bytes,
                                                               const std::vector<std::optional<NodeData>>& nodes,
                                                               StringInterner& interner);

}  // namespace ombrix
