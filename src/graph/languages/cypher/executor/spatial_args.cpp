/*
 * Turns the arguments of spatial calls into geometries or points. A node's stored properties are
 * condensed into one record, taken from the executor's cache or built and inserted on a miss. A
 * variable or property access bound to a node is answered from that record where it can be;
 * otherwise the expression is evaluated and its value read as WKT text or a Point. The lenient
 * resolver reports an unusable value as not spatial, while the strict one builds on it and turns
 * such a value into an error. LatLon holds latitude first, but Geometry::point takes longitude
 * first.
 */
#include "graph/languages/cypher/executor/spatial_args.h"

#include <algorithm>
#include <mutex>

#include "graph/dir_graph.h"
#include "graph/interned_key.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/scalar_functions.h"

namespace ombrix::cypher {

namespace {

constexpr std::string_view kExpectGeometry = "expected a WKT string, Point, or spatial node/property";

// Stored numbers only: a numeric text is no coordinate here.
std::optional<double> stored_coordinate(const NodeData& node, std::string_view name) {
  auto v = node.properties.get(intern_key(name));
  return v ? spatial_number(v->get()) : std::nullopt;
}

// Both halves must be stored numbers: a node with a latitude of 52.5 and no longitude yields
// nothing, not a pair with a zero filled in.
std::optional<geo::LatLon> stored_pair(const NodeData& node, std::string_view lat, std::string_view lon) {
  auto a = stored_coordinate(node, lat);
  if (!a) return std::nullopt;
  auto b = stored_coordinate(node, lon);
  if (!b) return std::nullopt;
  return geo::LatLon{*a, *b};
}

geo::SharedGeometry stored_geometry(const CypherExecutor& ex, const NodeData& node, std::string_view name) {
  auto v = node.properties.get(intern_key(name));
  if (!v || !v->get().is(ValueTag::String)) return nullptr;
  // Text that does not parse counts as no geometry, so one bad stored value does not fail the
  // query.
  auto g = parse_wkt_cached(ex, v->get().as_string());
  return g ? *g : nullptr;
}

}  // namespace

std::optional<double> spatial_number(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return static_cast<double>(v.as_unique_id());
    case ValueTag::Int64: return static_cast<double>(v.as_int64());
    case ValueTag::Float64: return v.as_float64();
    default: return std::nullopt;
  }
}

SharedSpatialData NodeSpatialCache::find(uint32_t node) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(node);
  // The copied pointer keeps the record alive after the lock is released, even if the entry is
  // replaced meanwhile.
  return it == map_.end() ? nullptr : it->second;
}

void NodeSpatialCache::insert(uint32_t node, SharedSpatialData record) {
  std::unique_lock lock(mu_);
  // Two threads can miss on the same node and both build its record; the later insert simply
  // replaces the earlier one.
  map_.insert_or_assign(node, std::move(record));
}

geo::GeoResult<geo::SharedGeometry> parse_wkt_cached(const CypherExecutor& ex, std::string_view text) {
  return ex.graph().wkt_cache->get_or_parse(text);
}

SharedSpatialData compute_node_spatial_data(const CypherExecutor& ex, uint32_t node_index) {
  auto out = std::make_shared<NodeSpatialData>();
  const NodeData* node = ex.graph().node_weight(node_index);
  // An empty record, not a null pointer: callers dereference the result unchecked, and null from
  // the cache means a miss.
  if (!node) return out;
  const std::string& type = type_name_of(ex.graph(), node->node_type);
  // A configured type is read through its configuration alone; the conventional names further down
  // are not tried, even if this node lacks the configured properties.
  if (const SpatialConfig* config = ex.graph().get_spatial_config(type)) {
    if (config->geometry) out->geometry = stored_geometry(ex, *node, *config->geometry);
    if (config->location) out->location = stored_pair(*node, config->location->first, config->location->second);
    // The configuration maps are unordered; records keep a sorted order so
    // that name lookups do not depend on the hash seed.
    std::vector<std::pair<std::string, std::string>> shapes(config->shapes.begin(), config->shapes.end());
    std::sort(shapes.begin(), shapes.end());
    for (const auto& [name, prop] : shapes)
      if (auto g = stored_geometry(ex, *node, prop)) out->shapes.emplace_back(name, std::move(g));
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> points(config->points.begin(),
                                                                                    config->points.end());
    std::sort(points.begin(), points.end());
    for (const auto& [name, fields] : points)
      if (auto p = stored_pair(*node, fields.first, fields.second)) out->points.emplace_back(name, *p);
    // Set even if none of the configured properties gave a value, so has_data does not promise a
    // geometry or a location and callers test those as well.
    out->has_data = true;
    return out;
  }
  for (std::string_view name : {"wkt_geometry", "geometry", "geom", "wkt"}) {
    // The first name that parses wins: unparsable text under `geometry` still lets `geom` supply
    // the shape.
    if ((out->geometry = stored_geometry(ex, *node, name))) break;
  }
  out->location = stored_pair(*node, "latitude", "longitude");
  // Pairs are tried whole, so `latitude` is not combined with `lon`.
  if (!out->location) out->location = stored_pair(*node, "lat", "lon");
  out->has_data = out->geometry || out->location;
  return out;
}

SharedSpatialData node_spatial_data(const CypherExecutor& ex, uint32_t node) {
  if (SharedSpatialData hit = ex.geometry_cache().find(node)) return hit;
  SharedSpatialData fresh = compute_node_spatial_data(ex, node);
  ex.geometry_cache().insert(node, fresh);
  return fresh;
}

std::optional<geo::LatLon> node_probe_point(const NodeSpatialData& d, bool centroid_first) {
  auto centroid = [&]() -> std::optional<geo::LatLon> {
    if (!d.geometry) return std::nullopt;
    auto c = geo::geometry_centroid(d.geometry->geometry);
    return c ? std::optional<geo::LatLon>(*c) : std::nullopt;
  };
  // Here a stored location is used only when there is no geometry; a geometry whose centroid fails
  // gives nothing. The other order does fall back, from location to centroid.
  if (centroid_first) return d.geometry ? centroid() : d.location;
  return d.location ? d.location : centroid();
}

ExecResult<SpatialArg> resolve_spatial_value(const CypherExecutor& ex, const Expression& e, const BindingRow& row,
                                             bool prefer_geometry) {
  if (const auto* v = e.as<expr::Variable>()) {
    if (const uint32_t* n = row.nodes.get(v->name)) {
      SharedSpatialData d = node_spatial_data(ex, *n);
      // A variable bound to a node is settled within this branch and is not evaluated as an
      // expression.
      if (!d->has_data) return SpatialArg{};
      if (prefer_geometry) {
        if (d->geometry) return SpatialArg{d->geometry};
        if (d->location) return SpatialArg{*d->location};
        return SpatialArg{};
      }
      if (d->location) return SpatialArg{*d->location};
      if (!d->geometry) return SpatialArg{};
      auto c = geo::geometry_centroid(d->geometry->geometry);
      if (!c) return SpatialArg{};
      return SpatialArg{*c};
    }
  } else if (const auto* pa = e.as<expr::PropertyAccess>()) {
    // Configured names come first, then the built-in `geometry` and `location`. A property that
    // matches none of them is evaluated below, so WKT text under another name still resolves.
    if (const uint32_t* n = row.nodes.get(pa->variable)) {
      SharedSpatialData d = node_spatial_data(ex, *n);
      if (d->has_data) {
        for (const auto& [name, g] : d->shapes)
          if (name == pa->property) return SpatialArg{g};
        for (const auto& [name, p] : d->points)
          if (name == pa->property) return SpatialArg{p};
        if (pa->property == "geometry" && d->geometry) return SpatialArg{d->geometry};
        if (pa->property == "location" && d->location) return SpatialArg{*d->location};
      }
    }
  }
  OB_ASSIGN_OR_RETURN(Value value, ex.evaluate_expression(e, row));
  if (const std::string* s = value.if_string()) {
    auto g = parse_wkt_cached(ex, *s);
    if (!g) return SpatialArg{};
    return SpatialArg{*g};
  }
  if (value.is(ValueTag::Point)) return SpatialArg{geo::LatLon{value.as_point().lat, value.as_point().lon}};
  return SpatialArg{};
}

ExecResult<std::optional<geo::Geometry>> expect_geometry_arg(const CypherExecutor& ex, const Expression& e,
                                                             const BindingRow& row) {
  auto resolved = resolve_spatial_value(ex, e, row, true);
  if (resolved) {
    if (const auto* g = resolved->geometry()) return std::optional<geo::Geometry>((*g)->geometry);
    if (const auto* p = resolved->point()) return std::optional<geo::Geometry>(geo::Geometry::point(p->lon, p->lat));
  }
  // The lenient pass lumps Null, bad text and wrong types together, so the value is evaluated
  // again to tell them apart: Null or blank text gives none, bad WKT the parser's error, other
  // types the fixed message. An error from the first pass is not returned; this evaluation
  // decides.
  OB_ASSIGN_OR_RETURN(Value value, ex.evaluate_expression(e, row));
  if (const std::string* s = value.if_string()) {
    std::string_view text = unicode_trim(*s, true, true);
    if (text.empty()) return std::optional<geo::Geometry>();
    OB_ASSIGN_OR_RETURN(geo::Geometry g, geo::parse_wkt(text));
    return std::optional<geo::Geometry>(std::move(g));
  }
  if (value.is(ValueTag::Point))
    return std::optional<geo::Geometry>(geo::Geometry::point(value.as_point().lon, value.as_point().lat));
  if (value.is_null()) return std::optional<geo::Geometry>();
  return unexpected(std::string(kExpectGeometry));
}

}  // namespace ombrix::cypher
