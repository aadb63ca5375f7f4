// A node's location from its properties: a latitude/longitude pair, else the
// centroid of a WKT geometry property. Never fails: a node without a usable
// location has none.
#pragma once

#include <optional>
#include <string_view>

#include "graph/core/geometry/geometry.h"
#include "datatypes/values.h"

namespace ombrix {

class PropertyStorage;

// Int64 and Float64 as floats, and a String that is completely a float
// (geo::parse_float_text); anything else is no coordinate.
std::optional<double> location_coordinate(const Value& v);

std::optional<geo::LatLon> resolve_node_location(const PropertyStorage& props, std::string_view lat_field,
                                                 std::string_view lon_field,
                                                 std::optional<std::string_view> geometry_field);

}  // namespace ombrix
