// Measures on the WGS84 ellipsoid (metres, square metres) and the
// predicates between geometries. Distances take latitude first;
// geometry_contains_point takes x (longitude) first.
#pragma once

#include <string>
#include <vector>

#include "graph/core/geometry/geometry.h"

namespace ombrix::geo {

// The inverse geodesic problem on WGS84 (Karney's method), in metres.
double geodesic_distance_m(double lat1, double lon1, double lat2, double lon2);
// 0 when the geometry contains the point, else the geodesic distance to its
// closest point (found in planar degrees).
GeoResult<double> point_geometry_distance_m(double lat, double lon, const Geometry& g);
// 0 when the two intersect, else the geodesic distance between their closest
// points (found in planar degrees).
GeoResult<double> geometry_distance_m(const Geometry& a, const Geometry& b);
double geometry_length_m(const Geometry& g);
GeoResult<double> geometry_perimeter_m(const Geometry& g);
// Each ring's enclosed area whatever its winding, holes subtracted.
GeoResult<double> geometry_area_m2(const Geometry& g);

// Strictly inside: a point on a ring or on a rectangle's edge is outside.
bool geometry_contains_point(const Geometry& g, double x, double y);
bool geometry_contains(const Geometry& container, const Geometry& contained);
bool geometries_intersect(const Geometry& a, const Geometry& b);
bool geometry_is_valid(const Geometry& g);
GeoResult<Geometry> geometry_convex_hull(const std::vector<Geometry>& geometries);

}  // namespace ombrix::geo
