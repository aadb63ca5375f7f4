// Writing the two base files of an edge property store (see
// edge_properties.h for their layout) one edge's record after another.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/fs.h"
#include "graph/storage/disk/edge_properties.h"

namespace ombrix {

// Writes edge_prop_offsets.bin and edge_prop_heap.bin into a directory
// through buffers of a bounded size; finish() maps what was written as the
// base of a new store. Nothing is held whole in memory.
class EdgePropertyBaseWriter {
 public:
  static Result<EdgePropertyBaseWriter> create(const fs::Path& dir);
  // The same pair of files named `stem`_offsets.bin and `stem`_heap.bin
  // (the working files of a bulk append, beside the saved ones).
  static Result<EdgePropertyBaseWriter> create(const fs::Path& dir, const std::string& stem);
  // The next edge's record (its bytes; none: the edge has no properties).
  Status add(std::span<const uint8_t> record);
  Status add(std::span<const std::pair<InternedKey, Value>> list);
  // Every record of a store's base at once, for a writer that has had no
  // add: offsets (n+1 entries, the first 0, the last heap.size()) and the
  // heap as they are.
  Status add_all(std::span<const uint64_t> offsets, std::span<const uint8_t> heap);
  // Ends both files (with the end offset after the records when `edges`,
  // else empty), renames them into place (synced to the disk when `sync`)
  // and maps them.
  Result<EdgePropertyStore> finish(bool edges, bool sync);

 private:
  EdgePropertyBaseWriter(fs::AtomicFile offsets, fs::AtomicFile heap, fs::Path offsets_path, fs::Path heap_path);
  Status spill(bool all);

  fs::AtomicFile offsets_file_, heap_file_;
  fs::Path offsets_path_, heap_path_;
  std::vector<uint8_t> offsets_, heap_, record_;
  uint64_t at_ = 0, written_offsets_ = 0;
  bool whole_ = false;
};

}  // namespace ombrix
