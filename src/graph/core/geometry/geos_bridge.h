// The GEOS side of the geometry operations: one reentrant context per
// thread (GEOS contexts must not be shared between threads), owning handles,
// and the conversion between Geometry and GEOS geometries. Internal to the
// geometry library.
#pragma once

#include <memory>
#include <string>

#include <geos_c.h>

#include "graph/core/geometry/geometry.h"

namespace ombrix::geo::detail {

// The calling thread's context; its last error message is kept for callers
// that report it.
GEOSContextHandle_t geos_ctx();
// The thread's WKT reader and writer (trimmed numbers, x and y only), made
// on first use and freed with the thread's context.
GEOSWKTReader* wkt_reader();
GEOSWKTWriter* wkt_writer();
// The message of the last GEOS error or notice on this thread ("" when none),
// cleared by the call.
std::string take_geos_error();

struct GeosDeleter {
  void operator()(GEOSGeometry* g) const;
};
using GeosPtr = std::unique_ptr<GEOSGeometry, GeosDeleter>;

// Builds the GEOS geometry of `g`; null only when GEOS refuses the input
// (rings that are not closed, for instance). A Rect becomes the polygon of
// its corners; Line and Triangle become a LineString and a Polygon.
GeosPtr to_geos(const Geometry& g);
// Converts back, keeping x and y; fails for shapes Geometry cannot hold.
GeoResult<Geometry> from_geos(const GEOSGeometry* g);

// The counter-clockwise ring of a rectangle's corners, starting at
// (max x, min y).
Ring rect_ring(const Geometry& rect);

}  // namespace ombrix::geo::detail
