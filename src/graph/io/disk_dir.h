// The disk-graph directory of a whole graph: the disk graph's own files
// (storage/disk/graph_persist.cpp) plus what the container holds beside
// them: metadata.json, the names (interner.bin.zst), the type-metadata and
// connectivity sidecars, the node property columns (columns/<type>/
// columns.zst), the node lists per type (type_indices.bin), the id indices
// (id_indices.bin), embeddings and timeseries.
//
// A graph that only grew since it was loaded from or saved to the target
// tree saves as one more segment (storage/disk/graph_persist.cpp); any
// other save writes the whole graph. A save is all or nothing: the new directory is built as a hidden sibling
// of the target ("." + name + ".save-XXXXXX"), every file synced, then
// swapped in with one atomic exchange of names (a rename when the target is
// new) and the parent synced. The old tree is removed after the swap; graphs
// that read it keep their private mappings of its files. A failed or
// interrupted save leaves the previous directory as it was; leftovers of an
// interrupted save are never read and are removed by the next save.
#pragma once

#include <string>

#include "common/fs.h"
#include "common/result.h"

namespace ombrix {

class DirGraph;

// Saves a disk-mode graph into `target`. Every failure is the complete
// message text.
Expected<void, std::string> save_disk(DirGraph& graph, const fs::Path& target);

// Opens a directory written by save_disk. Nothing in the directory is
// written; damage fails with a message naming the file.
Expected<DirGraph, std::string> load_disk_dir(const fs::Path& dir);

}  // namespace ombrix
