/*
 * Combines and buffers geometries, returning each area result as a MultiPolygon. Boolean
 * operations normalise both inputs with to_multi_polygon, run one GEOS function and filter the
 * outcome through as_multi_polygon. Buffering first turns metres into degrees, then draws circles
 * itself for points and collapsed lines and leaves other shapes to GEOS. A MultiLineString can
 * need both ways, and its two results are joined with geometry_union.
 */
#include "graph/core/geometry/overlays.h"

#include <algorithm>
#include <cmath>

#include "graph/core/geometry/geos_bridge.h"

namespace ombrix::geo {

using detail::geos_ctx;
using detail::GeosPtr;
using detail::to_geos;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kMetresPerDegree = 111320.0;
// Arcs advance by 0.2 radians: a quarter circle takes ceil((pi/2)/0.2) steps.
constexpr int kQuadrantSegments = 8;
// Four quadrants of 8 segments, so circles drawn here are as fine as the arcs GEOS makes.
constexpr int kCircleSegments = 32;

// The polygonal parts of a GEOS result, as one MultiPolygon. Lower-dimension
// pieces of an overlay (a shared edge, a touching corner) are left out.
void collect_polygons(const Geometry& g, std::vector<PolygonData>& out) {
  if (g.kind == GeometryKind::Polygon || g.kind == GeometryKind::MultiPolygon) {
    for (const PolygonData& p : g.polygons)
      if (!p.exterior.empty()) out.push_back(p);
  } else if (g.kind == GeometryKind::GeometryCollection) {
    for (const Geometry& m : g.members) collect_polygons(m, out);
  }
}

// A null result is a failure carrying the GEOS message. A result without area, such as the
// intersection of disjoint polygons, is a success with an empty MultiPolygon.
GeoResult<Geometry> as_multi_polygon(const GEOSGeometry* result) {
  if (!result) return unexpected("geometry operation failed: " + detail::take_geos_error());
  OB_ASSIGN_OR_RETURN(Geometry g, detail::from_geos(result));
  std::vector<PolygonData> polys;
  collect_polygons(g, polys);
  return Geometry::multi_polygon(std::move(polys));
}

using Overlay = GEOSGeometry* (*)(GEOSContextHandle_t, const GEOSGeometry*, const GEOSGeometry*);

// Operand order is kept, which matters for the difference: a minus b. The function only reads its
// inputs, so all three geometries are owned and freed here.
GeoResult<Geometry> overlay(const Geometry& a, const Geometry& b, Overlay op) {
  OB_ASSIGN_OR_RETURN(Geometry ma, to_multi_polygon(a));
  OB_ASSIGN_OR_RETURN(Geometry mb, to_multi_polygon(b));
  GeosPtr ga = to_geos(ma), gb = to_geos(mb);
  if (!ga || !gb) return unexpected("geometry operation failed: " + detail::take_geos_error());
  GeosPtr r(op(geos_ctx(), ga.get(), gb.get()));
  return as_multi_polygon(r.get());
}

// The first vertex is at angle pi, (c.x - d, c.y), and the rest follow counter-clockwise. The
// vertices lie on the circle, so the sides run slightly inside it.
PolygonData circle(Coord c, double d) {
  PolygonData p;
  for (int i = 0; i < kCircleSegments; ++i) {
    const double angle = kPi + 2 * kPi * i / kCircleSegments;
    p.exterior.push_back({c.x + d * std::cos(angle), c.y + d * std::sin(angle)});
  }
  // The first vertex is copied rather than computed again, because rounding could leave the ring
  // unclosed and GEOS would refuse it.
  p.exterior.push_back(p.exterior.front());
  return p;
}

// True for an empty list too, so callers rule that out before they use the first coordinate as a
// centre.
bool all_coincide(const std::vector<Coord>& cs) {
  return std::all_of(cs.begin(), cs.end(), [&](const Coord& c) { return c == cs.front(); });
}

GeoResult<Geometry> geos_buffer(const Geometry& g, double d) {
  GEOSContextHandle_t h = geos_ctx();
  GeosPtr gg = to_geos(g);
  if (!gg) return unexpected("buffer(): " + detail::take_geos_error());
  GEOSBufferParams* params = GEOSBufferParams_create_r(h);
  GEOSBufferParams_setEndCapStyle_r(h, params, GEOSBUF_CAP_ROUND);
  GEOSBufferParams_setJoinStyle_r(h, params, GEOSBUF_JOIN_ROUND);
  GEOSBufferParams_setQuadrantSegments_r(h, params, kQuadrantSegments);
  GeosPtr r(GEOSBufferWithParams_r(h, gg.get(), params, d));
  // The parameters can go once the buffer call returns. The result is already owned by r, and a
  // null one is reported by as_multi_polygon.
  GEOSBufferParams_destroy_r(h, params);
  return as_multi_polygon(r.get());
}

}  // namespace

GeoResult<Geometry> to_multi_polygon(const Geometry& g) {
  switch (g.kind) {
    case GeometryKind::Polygon:
    case GeometryKind::MultiPolygon: return Geometry::multi_polygon(g.polygons);
    case GeometryKind::Rect: return Geometry::multi_polygon({PolygonData{detail::rect_ring(g), {}}});
    default:
      return unexpected(
          std::string("boolean ops require polygonal input \u2014 use buffer() to convert lines/points first"));
  }
}

GeoResult<Geometry> geometry_union(const Geometry& a, const Geometry& b) { return overlay(a, b, &GEOSUnion_r); }
GeoResult<Geometry> geometry_difference(const Geometry& a, const Geometry& b) {
  return overlay(a, b, &GEOSDifference_r);
}
GeoResult<Geometry> geometry_intersection(const Geometry& a, const Geometry& b) {
  return overlay(a, b, &GEOSIntersection_r);
}

// The distance in degrees is the same in both directions, so a buffer is round in degrees, not on
// the ground. Zero metres gives an empty result for points and lines, while polygons still go
// through GEOS.
GeoResult<Geometry> geometry_buffer(const Geometry& g, double metres) {
  if (metres < 0) return unexpected(std::string("buffer(): negative distances are not supported"));
  // Averages the metres per degree of longitude and latitude at the centroid. At latitude 60 this
  // is (55660 + 111320) / 2 = 83490, so 1000 m becomes about 0.012 degrees. The lower bound on the
  // cosine keeps k from falling below half of 111320, and without a centroid the full 111320 is
  // used.
  double k = kMetresPerDegree;
  if (auto c = geometry_centroid(g))
    k = (std::max(std::cos(c->lat * kDegToRad), 1e-12) * kMetresPerDegree + kMetresPerDegree) / 2;
  const double d = metres / k;
  const Geometry empty = Geometry::multi_polygon({});
  switch (g.kind) {
    case GeometryKind::Point:
      if (d <= 0 || g.coords.empty()) return empty;
      return Geometry::multi_polygon({circle(g.coords[0], d)});
    case GeometryKind::LineString:
      if (d <= 0 || g.coords.empty()) return empty;
      if (all_coincide(g.coords)) return Geometry::multi_polygon({circle(g.coords[0], d)});
      return geos_buffer(g, d);
    case GeometryKind::MultiLineString: {
      if (d <= 0) return empty;
      Geometry lines;
      lines.kind = GeometryKind::MultiLineString;
      std::vector<PolygonData> circles;
      // Lines whose points all coincide have no direction to buffer along, so they become circles,
      // and only the rest go to GEOS. Empty lines are skipped.
      for (const auto& l : g.lines) {
        if (l.empty()) continue;
        if (all_coincide(l)) circles.push_back(circle(l.front(), d));
        else lines.lines.push_back(l);
      }
      Geometry result = empty;
      if (!lines.lines.empty()) { OB_ASSIGN_OR_RETURN(result, geos_buffer(lines, d)); }
      if (circles.empty()) return result;
      // With only collapsed lines, result is still the empty MultiPolygon and the union consists
      // of the circles alone.
      return geometry_union(result, Geometry::multi_polygon(std::move(circles)));
    }
    case GeometryKind::Polygon:
    case GeometryKind::MultiPolygon:
      if (g.polygons.empty()) return empty;
      return geos_buffer(g, d);
    default: return unexpected(std::string("buffer(): unsupported geometry type"));
  }
}

}  // namespace ombrix::geo
