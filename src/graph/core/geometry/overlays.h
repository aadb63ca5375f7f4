// Polygon overlays (union, difference, intersection) and buffers in metres.
// All work in planar degrees and return a MultiPolygon.
#pragma once

#include "graph/core/geometry/geometry.h"

namespace ombrix::geo {

// Polygon, MultiPolygon or Rect (its corner ring) as a MultiPolygon.
GeoResult<Geometry> to_multi_polygon(const Geometry& g);
GeoResult<Geometry> geometry_union(const Geometry& a, const Geometry& b);
GeoResult<Geometry> geometry_difference(const Geometry& a, const Geometry& b);  // a minus b
GeoResult<Geometry> geometry_intersection(const Geometry& a, const Geometry& b);
// The region within `metres` of the geometry, converted to degrees with one
// scale taken at the centroid's latitude.
GeoResult<Geometry> geometry_buffer(const Geometry& g, double metres);

}  // namespace ombrix::geo
