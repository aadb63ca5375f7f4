// ob_knn(): the k nodes of one type nearest to a point, nearest first, by
// WGS84 geodesic distance to the node's latitude/longitude properties, or
// else to the centroid of its WKT geometry.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "graph/core/geometry/geometry.h"
#include "graph/core/geometry/measures.h"
#include "graph/dir_graph.h"
#include "graph/interned_key.h"
#include "graph/languages/cypher/executor/call_clause/procedures.h"
#include "graph/languages/cypher/executor/call_clause/rule_params.h"

namespace ombrix::cypher {

namespace {

constexpr std::string_view kKnn = "ob_knn";

// Int64 and Float64 are both accepted, so 60 and 60.0 give the same double. Text such as '60' is
// not parsed but answered with an error that shows the value.
ExecResult<double> require_numeric_param(const ProcedureParams& params, std::string_view name) {
  const Value* v = find_proc_param(params, name);
  if (!v) {
    return unexpected("CALL " + std::string(kKnn) + ": missing required parameter '" + std::string(name) + "'." +
                      procedure_usage_hint(kKnn));
  }
  if (v->tag() == ValueTag::Int64) return static_cast<double>(v->as_int64());
  if (v->tag() == ValueTag::Float64) return v->as_float64();
  return unexpected("CALL " + std::string(kKnn) + ": parameter '" + std::string(name) + "' must be numeric, got " +
                    v->debug_text());
}

// An absent property and a value with a non-numeric tag, digits held as text included, both give
// nothing, which lets node_distance go on to the geometry.
std::optional<double> stored_number(const NodeData& node, const std::string& name) {
  auto v = node.properties.get(intern_key(name));
  if (!v) return std::nullopt;
  switch (v->get().tag()) {
    case ValueTag::UniqueId: return static_cast<double>(v->get().as_unique_id());
    case ValueTag::Int64: return static_cast<double>(v->get().as_int64());
    case ValueTag::Float64: return v->get().as_float64();
    default: return std::nullopt;
  }
}

// The node's distance from (lat, lon), or none.
std::optional<double> node_distance(const NodeData& node, const SpatialConfig& config, double lat, double lon) {
  if (config.location) {
    auto node_lat = stored_number(node, config.location->first);
    auto node_lon = stored_number(node, config.location->second);
    // Both coordinates are needed: a node with a latitude but no longitude falls through to its
    // geometry.
    if (node_lat && node_lon) return geo::geodesic_distance_m(lat, lon, *node_lat, *node_lon);
  }
  if (!config.geometry) return std::nullopt;
  auto g = node.properties.get(intern_key(*config.geometry));
  if (!g || !g->get().is(ValueTag::String)) return std::nullopt;
  auto c = geo::centroid_of_wkt(g->get().as_string());
  if (!c) return std::nullopt;
  return geo::geodesic_distance_m(lat, lon, c->lat, c->lon);
}

struct Candidate {
  double distance;
  uint32_t node;
};

// Orders the heap so that its top is the nearest candidate and, among
// equal distances, the one with the larger node index.
struct FartherFirst {
  // A priority_queue keeps its greatest element on top, so "less" has to mean farther here.
  // Comparing 9 with 5 gives true, and 5 comes out first; nodes 3 and 8, both at distance 5, come
  // out as 8, then 3.
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.distance != b.distance) return a.distance > b.distance;
    return a.node < b.node;
  }
};

}  // namespace

ProcedureRows call_knn(const ProcedureCall& call) {
  const DirGraph& g = call.ex.graph();
  const ProcedureParams& p = call.params;
  OB_ASSIGN_OR_RETURN(const double lat, require_numeric_param(p, "lat"));
  OB_ASSIGN_OR_RETURN(const double lon, require_numeric_param(p, "lon"));
  OB_ASSIGN_OR_RETURN(const std::string type, require_string_param(p, "target_type", kKnn));
  // An absent or non-numeric k becomes 10, and zero or a negative k becomes 1. The floor also
  // keeps the cast to uint64_t below from turning a negative k into a huge count.
  const int64_t k = std::max<int64_t>(proc_param_i64(p, "k", 10), 1);
  // Both columns are required, so YIELD node alone is an error. A CALL without YIELD passes,
  // because yield then lists every column.
  OB_ASSIGN_OR_RETURN(const std::string node_col, resolve_yield_column(call.yield, kKnn, "node"));
  OB_ASSIGN_OR_RETURN(const std::string distance_col, resolve_yield_column(call.yield, kKnn, "distance_m"));

  std::optional<IdList> nodes = g.type_indices.get(type);
  if (!nodes) return unexpected("Type '" + type + "' has no nodes in this graph");
  // A type missing from type_indices is an error, but a type without a spatial config only leaves
  // the heap empty and gives no rows.
  const SpatialConfig* config = g.get_spatial_config(type);

  // Every measured node of the type goes in and at most k come out, so memory grows with the type
  // and not with k.
  std::priority_queue<Candidate, std::vector<Candidate>, FartherFirst> heap;
  if (config) {
    for (uint32_t n : *nodes) {
      const NodeData* node = g.node_weight(n);
      if (!node) continue;
      std::optional<double> d = node_distance(*node, *config, lat, lon);
      // A NaN is neither above nor below any number, so letting one in would break the strict
      // ordering the heap relies on.
      if (d && std::isfinite(*d)) heap.push({*d, n});
    }
  }

  // With k = 10 and 4 measured nodes the result has 4 rows.
  const size_t count = std::min<uint64_t>(static_cast<uint64_t>(k), heap.size());
  std::vector<BindingRow> rows;
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Copied before the pop, which would leave a reference to the top dangling.
    const Candidate c = heap.top();
    heap.pop();
    BindingRow row;
    row.nodes.insert(node_col, c.node);
    row.values.insert(distance_col, Value::float64(c.distance));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace ombrix::cypher
