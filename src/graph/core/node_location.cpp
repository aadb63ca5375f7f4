/*
 * Reads a node's coordinates out of its stored properties, trying the latitude and longitude
 * fields before the geometry text. Property names are interned for the lookup, and both coordinate
 * fields pass through the same value conversion.
 */
#include "graph/core/node_location.h"

#include "graph/interned_key.h"
#include "graph/schema.h"

namespace ombrix {

std::optional<double> location_coordinate(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: return static_cast<double>(v.as_int64());
    case ValueTag::Float64: return v.as_float64();
    case ValueTag::String: return geo::parse_float_text(v.as_string());
    default: return std::nullopt;
  }
}

std::optional<geo::LatLon> resolve_node_location(const PropertyStorage& props, std::string_view lat_field,
                                                 std::string_view lon_field,
                                                 std::optional<std::string_view> geometry_field) {
  auto coordinate = [&](std::string_view name) -> std::optional<double> {
    auto v = props.get(intern_key(name));
    return v ? location_coordinate(v->get()) : std::nullopt;
  };
  auto lat = coordinate(lat_field);
  auto lon = coordinate(lon_field);
  // The pair counts only when both halves convert: latitude 59.3 with no longitude falls through
  // to the geometry. The optionals are tested, not the numbers, so 0.0 is a valid coordinate.
  if (lat && lon) return geo::LatLon{*lat, *lon};
  if (!geometry_field) return std::nullopt;
  auto g = props.get(intern_key(*geometry_field));
  if (!g || !g->get().is(ValueTag::String)) return std::nullopt;
  auto c = geo::centroid_of_wkt(g->get().as_string());
  if (!c) return std::nullopt;
  return *c;
}

}  // namespace ombrix
