// compare(): relating the nodes of the current selection level (the
// sources) to the nodes of a target type by containment, intersection,
// distance or embedding similarity, or grouping the sources among themselves
// by clustering. The result is a new level pushed onto the selection: for
// the relating methods one group per source with its matching targets, for
// clustering one group per cluster.
//
// Every failure is a message returned before the selection changes. Nodes
// without geometry, location or vector are skipped silently.
//
// contains and distance bucket the target points in a uniform grid, so that
// each source visits only the cells its rectangle (for distance: a generous
// rectangle around its reach) overlaps; the exact test then runs on those
// candidates only, not on every pair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "graph/core/filtering.h"
#include "graph/core/geometry/geometry.h"
#include "graph/core/selection.h"
#include "graph/dir_graph.h"

namespace ombrix {

enum class ResolveMode : uint8_t { Centroid, Closest, Geometry };

// "centroid", "closest", "geometry"; any other text fails with
// "Unknown resolve mode: '{}'. Valid: 'centroid', 'closest', 'geometry'".
Expected<ResolveMode, std::string> parse_geometry_mode(std::string_view text);

struct CompareSpec {
  std::string type;
  std::optional<double> max_m;
  std::optional<double> threshold;
  std::optional<uint64_t> k;
  std::optional<double> eps;
  std::optional<uint64_t> min_samples;
  std::optional<std::string> geometry;
  std::optional<std::string> property;  // text_score: the text column whose embeddings are compared
  std::optional<std::string> metric;
  std::optional<std::string> algorithm;
  std::optional<std::vector<std::string>> features;
  std::optional<ResolveMode> resolve;
};

// The WKT geometry in the node's property `field`; none when absent, not
// text or not parsable.
std::optional<geo::Geometry> node_geometry(const NodeData& node, std::string_view field);

// A node's single location (latitude, longitude): see the resolve modes.
std::optional<geo::LatLon> node_location_point(const NodeData& node, const SpatialConfig* config,
                                               std::optional<ResolveMode> resolve,
                                               const std::optional<std::string>& geometry_field);

// Index of the first feature equal to `name`.
std::optional<size_t> feature_position(const std::vector<std::string>& features, std::string_view name);

// Pushes the new level: per (source, targets) group, the targets filtered,
// sorted and cut; empty groups are left out.
void push_compare_level(const DirGraph& graph, Selection& selection,
                        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> groups, std::string_view name,
                        const ConditionMap* filter, const SortSpec* sort, std::optional<uint64_t> limit);

Expected<void, std::string> compare_selection(const DirGraph& graph, Selection& selection,
                                              const std::optional<std::string>& target_type,
                                              const CompareSpec& spec, const ConditionMap* filter,
                                              const SortSpec* sort, std::optional<uint64_t> limit);

}  // namespace ombrix
