// The columnar segment of a disk-graph directory: the node properties, ids
// and titles of every node type in one file, seg_000/columns.bin, described
// by seg_000/columns_meta.json (one ColumnTypeMeta per type, in type-name
// order). A load maps the file read-only once and serves every type from it
// in place (MappedColumnStore), so reopening costs the same at any size.
//
// What a type's store reads is what the segment holds, whatever form the
// store is in: heap or spilled columns, a mapped base with rows and cells
// added after the load, cells removed over the base. Columns kept as lists of
// values are written in the kind their values share. A store with a column
// whose values are of more than one kind (or of a kind no fixed column
// holds: lists, points, ...) cannot be written here and is left out; its
// caller keeps such stores in their own per-type files.
//
// Rows that were deleted are written like live ones: no live node names them.
#pragma once

#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/fs.h"
#include "common/result.h"
#include "graph/store_cell.h"
#include "graph/storage/mapped/column_store.h"

namespace ombrix {

inline constexpr const char* kColumnsFile = "columns.bin";
inline constexpr const char* kColumnsMetaFile = "columns_meta.json";
inline constexpr const char* kColumnsMetaBinFile = "columns_meta.bin.zst";

struct UnifiedColumns {
  std::vector<std::string> written;   // in type-name order
  std::vector<std::string> left_out;  // stores with a column of mixed kinds
  std::vector<ColumnTypeMeta> metas;  // the records of columns_meta.json
  bool linked = false;                // the files of `tree_fd` were linked, not written
};

// Writes `dir`/seg_000/columns.bin and columns_meta.json (both synced) from
// `stores`, creating seg_000 when missing. A stale columns_meta.bin.zst in
// seg_000 is removed (loaders prefer it). When nothing is to be written
// both files are removed. `tree_fd` (or -1) is the directory the graph was
// loaded from or last saved to: when every written store is still exactly
// the segment it mapped from that tree, the tree's two files are hard-linked
// instead of written again.
// `segment` names the first segment directory in `dir` (seg_000 unless an
// appended save keeps the name a loaded tree had), `tree_segment` that of
// the tree.
Result<UnifiedColumns> write_unified_columns(const fs::Path& dir,
                                             const absl::flat_hash_map<std::string, SharedStoreCell>& stores,
                                             int tree_fd = -1, const std::string& segment = "seg_000",
                                             const std::string& tree_segment = "seg_000");

// The stores of the segment in `dir` (type name, store), or an empty list
// when `dir` has no columns.bin in `segment` (the first segment directory
// the disk graph found) nor at its top, or no description beside it. Every
// region is checked against the file before a store exists; damage fails
// with a message that names the file.
Expected<std::vector<std::pair<std::string, MappedColumnStore>>, std::string> read_unified_columns(
    const fs::Path& dir, const std::string& segment = "seg_000");

}  // namespace ombrix
