// Spatial arguments of the Cypher functions, WHERE fast paths and the
// spatial join: a WKT text, a Point, a node with spatial data, or a named
// geometry of such a node, turned into a geometry or a point.
//
// Node records are computed once per query into the executor's geometry
// cache (a reader-writer lock around a map; no lock is held while a record
// is built); WKT texts are parsed through the graph's bounded wkt_cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/core/geometry/geometry.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

struct NodeSpatialData {
  bool has_data = false;
  std::optional<geo::LatLon> location;
  geo::SharedGeometry geometry;  // null when the node has none
  std::vector<std::pair<std::string, geo::SharedGeometry>> shapes;
  std::vector<std::pair<std::string, geo::LatLon>> points;
};
using SharedSpatialData = std::shared_ptr<const NodeSpatialData>;

class NodeSpatialCache {
 public:
  SharedSpatialData find(uint32_t node) const;
  void insert(uint32_t node, SharedSpatialData record);

 private:
  mutable std::shared_mutex mu_;
  absl::flat_hash_map<uint32_t, SharedSpatialData> map_;
};

struct SpatialArg {
  struct NotSpatial {};
  std::variant<NotSpatial, geo::SharedGeometry, geo::LatLon> v;
  const geo::SharedGeometry* geometry() const { return std::get_if<geo::SharedGeometry>(&v); }
  const geo::LatLon* point() const { return std::get_if<geo::LatLon>(&v); }
  bool not_spatial() const { return v.index() == 0; }
};

// UniqueId, Int64 and Float64 as a float; anything else (a numeric text
// included) is no number for the spatial functions.
std::optional<double> spatial_number(const Value& v);

// The node's record, computed without touching the cache (a dead node has
// no spatial data).
SharedSpatialData compute_node_spatial_data(const CypherExecutor& ex, uint32_t node);
// The node's record through the query's geometry cache.
SharedSpatialData node_spatial_data(const CypherExecutor& ex, uint32_t node);
geo::GeoResult<geo::SharedGeometry> parse_wkt_cached(const CypherExecutor& ex, std::string_view text);

ExecResult<SpatialArg> resolve_spatial_value(const CypherExecutor& ex, const Expression& e, const BindingRow& row,
                                             bool prefer_geometry);
// An owned geometry, none (Null, or a text blank after trimming), or an error.
ExecResult<std::optional<geo::Geometry>> expect_geometry_arg(const CypherExecutor& ex, const Expression& e,
                                                             const BindingRow& row);

// The point of a node for contains(a, b) (its location, else the centroid
// of its geometry) or, with `centroid_first`, for contains(a, centroid(b)).
std::optional<geo::LatLon> node_probe_point(const NodeSpatialData& d, bool centroid_first);

}  // namespace ombrix::cypher
