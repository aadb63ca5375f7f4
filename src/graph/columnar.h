// Columnar mode: moving a whole graph between the three property layouts
// (map, compact over a per-type PropertySlots layout, rows of a per-type
// ColumnStore). The operations themselves are DirGraph members
// (compact_properties, enable_columnar, disable_columnar, unspill; see
// dir_graph.h); this header holds the pieces they share with their callers
// and tests.
//
// Two rules hold throughout:
// - No conversion drops a property. A layout built from the declared
//   properties is extended with the keys the nodes actually use; a key that
//   cannot get a slot (a full layout) keeps its node in the map layout.
// - Spilled columns only ever go into directories the graph created itself:
//   a fresh, exclusively created 0700 root per spilling run (inside the
//   configured spill_dir, or in the system temp directory), recorded in
//   temp_dirs and removed with the last copy of the graph. A configured
//   spill_dir, and anything else in it, is never removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/fs.h"
#include "graph/schema.h"
#include "graph/property_slots.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace ombrix::columnar {

// Name prefix of a spill root made inside a configured spill_dir (a random
// suffix follows). Roots in the system temp directory are named
// "ombrix_spill_<pid>_<nanoseconds>_XXXXXX".
inline constexpr std::string_view kSpillRootPrefix = "ombrix_spill_";

using LayoutMap = absl::flat_hash_map<std::string, PropertySlots>;

// The layout of every node type, as compaction builds it: the declared
// properties of each type of node_type_metadata (its map's order), or, when
// nothing is declared, the keys of the map-stored nodes of each live type
// (node-index order). Either way every key used by a map-stored node of a
// type that has a layout is appended (unless the layout is full), so
// compaction over the result keeps every value. Names are interned.
LayoutMap build_type_layouts(DirGraph& g);

// DirGraph::compact_properties, except that the map-stored nodes of the
// types in `keep_map` stay as they are: a loader that gives every node of
// those types its column row next has no use for their compact form.
void compact_properties_except(DirGraph& g, const absl::flat_hash_set<std::string>& keep_map);

// The directory that holds one type's spilled columns inside a spill root:
// the root joined with the encoded type name, so that no type name ("..",
// "a/b", "") leads outside the root.
fs::Path store_spill_dir(const fs::Path& root, std::string_view type_name);

// The live nodes of every node type in ascending node index: the order in
// which a saved file lays out each type's column rows (row r belongs to the
// r-th node of its type).
absl::flat_hash_map<std::string, std::vector<uint32_t>> nodes_by_type(const DirGraph& g);

// Whether `store` holds the row of nodes[r] at row r for every r, so that it
// can be written to a file as it is. Slot reuse, deletes and nodes added
// after the conversion all break this order.
bool rows_follow_nodes(const DirGraph& g, const SharedStoreCell& cell, const std::vector<uint32_t>& nodes);

// A new store holding the id, title and properties of nodes[r] at row r, over
// `layout` extended as needed. Fails only when a key cannot get a column (a
// full layout): a file must not drop a property without a word.
Expected<ColumnStore, std::string> store_in_node_order(const DirGraph& g, std::string_view type,
                                                       const SharedSlots& layout,
                                                       const std::vector<uint32_t>& nodes);

}  // namespace ombrix::columnar
