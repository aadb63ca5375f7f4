// Properties between the levels of a fluent selection (add_properties):
// copies of ancestor properties onto the nodes of the last level, under the
// same or a new name, spatial values derived from the two nodes' locations
// and geometries, and aggregates of the last level's values written onto
// their ancestors.
//
// Work is split in two so that the caller can compute on a shared graph and
// take a private copy only to write: compute_level_properties reads the
// graph and gathers every new value first (so later entries read the values
// from before the call), apply_level_properties writes them, taking each
// node for writing once.
//
// Ancestors are found per listing: a node of the last level that stands in
// the groups of two parents is walked once for each group, up from that
// group's parent, so it counts for both ancestors' aggregates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/core/selection.h"

namespace ombrix {

class DirGraph;

// One entry of the add_properties argument, for one source node type.
struct PropertySpec {
  enum class Kind : uint8_t { CopyListed, CopyAll, Derived };
  Kind kind = Kind::CopyAll;
  std::vector<std::string> names;                              // CopyListed
  std::vector<std::pair<std::string, std::string>> derived;    // Derived: target name, source text
};

using PropertySpecs = std::vector<std::pair<std::string, PropertySpec>>;

// Node type name -> the first level holding a node of that type.
using TypeLevels = absl::flat_hash_map<std::string, size_t>;
// Per level: node -> its parent on the level above (the last group visited
// wins); empty for level 0.
using ParentMaps = std::vector<absl::flat_hash_map<uint32_t, uint32_t>>;

TypeLevels build_type_levels(const DirGraph& graph, const Selection& selection);
ParentMaps build_parent_maps(const Selection& selection);

// `node` itself when the levels are equal; none when `to` is after `from` or
// a parent map on the way lacks the node.
std::optional<uint32_t> find_ancestor(uint32_t node, size_t from, size_t to, const ParentMaps& maps);

// "count(*)" exactly, or a text starting with sum(, mean(, avg(, min(,
// max(, std( or collect( (after trimming).
bool is_aggregate_expr(std::string_view text);

// "distance", "area", "perimeter", "centroid_lat", "centroid_lon" (trimmed,
// exact).
bool is_spatial_keyword(std::string_view text);

// The Float64 of a spatial keyword for `node` and its `ancestor`, or none
// when a location or geometry is missing or unsuitable.
std::optional<Value> spatial_property_value(const DirGraph& graph, uint32_t node, uint32_t ancestor,
                                            std::string_view keyword);

struct PendingPropertyWrites {
  std::vector<uint32_t> order;  // nodes in first-written order
  absl::flat_hash_map<uint32_t, std::vector<std::pair<std::string, Value>>> values;
  void set(uint32_t node, const std::string& name, Value v);
};

// Every value the specs give, computed on the graph as it is. Specs whose
// type has no level are passed over.
PendingPropertyWrites compute_level_properties(const DirGraph& graph, const Selection& selection,
                                               const PropertySpecs& specs, const TypeLevels& type_levels,
                                               const ParentMaps& parent_maps, size_t target_level);

// Writes them: (nodes written, values set). Nodes that vanished are passed
// over. Updates the indexes of the nodes written.
std::pair<uint64_t, uint64_t> apply_level_properties(DirGraph& graph, const PendingPropertyWrites& writes);

}  // namespace ombrix
