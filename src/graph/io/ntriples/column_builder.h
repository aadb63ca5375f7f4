// Phase 1b of an N-Triples load on mapped and disk storage: the property log
// becomes one column file "columns.bin" planned from per-type statistics
// (dense columns for properties on at least 5 % of a type's nodes, per-row
// overflow bags for the rest), and every node of the load is pointed at its
// row of a mapped column store. The layout is written beside the file
// ("columns_meta.json", "columns_meta.bin.zst") so that it can be reopened.
//
// A dense column has one value type. A Float64 after Int64 values widens the
// column to Float64 (same width, the integers are stored as doubles); any
// other value that does not fit its column goes to the row's overflow bag,
// so no value of the log is dropped.
#pragma once

#include <cstdint>
#include <string>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "common/fs.h"
#include "common/result.h"
#include "graph/io/ntriples/progress.h"
#include "graph/storage/mapped/column_store.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace ombrix::ntriples {

struct PropertyColumnStats {
  ColType col_type = ColType::String;
  uint32_t count = 0;      // non-null values
  uint64_t str_bytes = 0;  // bytes of the String values that go to a String column
  bool mismatch = false;   // a value that the column cannot hold was seen
};

struct TypeColumnStats {
  uint32_t count = 0;
  bool id_is_string = false;
  uint64_t id_bytes = 0;
  uint64_t title_bytes = 0;
  absl::btree_map<InternedKey, PropertyColumnStats> properties;

  // Counts one node's id, title and properties.
  void add(const Value& id, const Value& title, const std::vector<std::pair<InternedKey, Value>>& props);
  // Adds another type's statistics (a type renamed onto an existing one).
  void merge(const TypeColumnStats& o);
};

using TypeStatsMap = absl::btree_map<std::string, TypeColumnStats>;

ColType col_type_of(const Value& v);

// Builds the column file in `out_dir` from the finished log at `log_path`
// and links the nodes. A record filed under a key of `renames` belongs to
// the type it was renamed to. The error is the text after "Failed to build
// columns: ".
Expected<void, std::string> build_columnar_storage(DirGraph& graph, const fs::Path& log_path,
                                                   const TypeStatsMap& stats,
                                                   const absl::flat_hash_map<InternedKey, InternedKey>& renames,
                                                   const fs::Path& out_dir, ProgressSink* sink);

}  // namespace ombrix::ntriples
