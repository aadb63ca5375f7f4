/*
 * Measures geometries in metres on the ellipsoid and decides how they relate in planar degrees.
 * Distances first ask a predicate whether the answer is 0, then let GEOS find the closest pair of
 * points in degrees, and only that pair is measured geodesically. Point tests and rectangle pairs
 * are answered by the code here, while the remaining supported pairs are converted with to_geos.
 * Geometry stores longitude in x and latitude in y, so each call into the geodesic library passes
 * y before x.
 */
#include "graph/core/geometry/measures.h"

#include <cmath>
#include <functional>

#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/PolygonArea.hpp>

#include "graph/core/geometry/geos_bridge.h"

namespace ombrix::geo {

using detail::geos_ctx;
using detail::GeosPtr;
using detail::to_geos;

namespace {

// Built on first use (a function-local static), then only read.
const GeographicLib::Geodesic& wgs84() { return GeographicLib::Geodesic::WGS84(); }

// Sums the geodesic length of consecutive pairs, passing y as latitude. It does not close the
// line, so a ring must repeat its first point to have its last side counted. Fewer than two points
// give 0.
double line_length_m(const std::vector<Coord>& cs) {
  double sum = 0;
  for (size_t i = 1; i < cs.size(); ++i) sum += geodesic_distance_m(cs[i - 1].y, cs[i - 1].x, cs[i].y, cs[i].x);
  return sum;
}

double ring_area_m2(const Ring& ring) {
  size_t n = ring.size();
  // PolygonArea closes the ring itself, so the repeated last point is left out. A closed square
  // has five coordinates and passes four; fewer than three distinct positions in the list enclose
  // nothing.
  if (n > 1 && ring.front() == ring.back()) --n;
  if (n < 3) return 0;
  GeographicLib::PolygonArea poly(wgs84());
  for (size_t i = 0; i < n; ++i) poly.AddPoint(ring[i].y, ring[i].x);
  double perimeter = 0, area = 0;
  // Signed, so that a ring of either winding measures what it encloses.
  poly.Compute(false, true, perimeter, area);
  return std::fabs(area);
}

// Relies on ring_area_m2 being positive for either winding, so holes are subtracted whichever way
// they run. An exterior of 100 with holes of 10 and 5 gives 85.
double polygon_area_m2(const PolygonData& p) {
  double area = ring_area_m2(p.exterior);
  for (const Ring& h : p.holes) area -= ring_area_m2(h);
  return area;
}

// Where a point lies against a closed ring: -1 outside, 0 on it, 1 inside.
// Winding number with the on-edge test folded into the orientation sign.
int ring_location(const Ring& r, double x, double y) {
  int winding = 0;
  for (size_t i = 0; i + 1 < r.size(); ++i) {
    const Coord& a = r[i];
    const Coord& b = r[i + 1];
    // Testing only the start of each edge covers all vertices, because the last point of a closed
    // ring equals its first.
    if (a.x == x && a.y == y) return 0;
    // A horizontal edge lying on the point's row can contain the point but never counts as a
    // crossing; the edges around it settle the winding.
    if (a.y == y && b.y == y) {
      if ((a.x <= x && x <= b.x) || (b.x <= x && x <= a.x)) return 0;
      continue;
    }
    // The comparisons are half-open, so a vertex exactly at height y is counted for one of its two
    // edges and not twice. Edges that do not span y are skipped.
    const bool up = a.y <= y && b.y > y;
    const bool down = a.y > y && b.y <= y;
    if (!up && !down) continue;
    // Positive when the point lies left of the edge from a to b. For the square (0,0), (4,0),
    // (4,4), (0,4) and the point (1,1), the right edge goes up with o = 12 and adds one; the left
    // edge goes down with o = 4 and adds nothing. The winding is 1, so the point is inside.
    const double o = (b.x - a.x) * (y - a.y) - (x - a.x) * (b.y - a.y);
    // The edge is already known to span y, so a zero here means the point is on the edge itself
    // and not merely on its extension.
    if (o == 0) return 0;
    if (up && o > 0) ++winding;
    if (down && o < 0) --winding;
  }
  return winding != 0 ? 1 : -1;
}

// The point must be strictly inside the exterior and strictly outside each hole. A point on a
// hole's edge has location 0 and is therefore not contained.
bool polygon_contains_point(const PolygonData& p, double x, double y) {
  if (p.exterior.empty() || ring_location(p.exterior, x, y) != 1) return false;
  for (const Ring& h : p.holes)
    if (ring_location(h, x, y) != -1) return false;
  return true;
}

// Expects the minimum corner first; swapped corners would contain nothing. A rectangle without
// both corners contains nothing either.
bool strictly_in_rect(const Geometry& rect, double x, double y) {
  if (rect.coords.size() < 2) return false;
  return rect.coords[0].x < x && x < rect.coords[1].x && rect.coords[0].y < y && y < rect.coords[1].y;
}

// The pattern asks that the interiors share a point and that no part of b lies outside a. Touching
// a's boundary from within is allowed, unlike in the point tests. GEOS answers 2 on an exception,
// so comparing with 1 turns a failure into false.
bool geos_relate_contains(const Geometry& a, const Geometry& b) {
  GeosPtr ga = to_geos(a), gb = to_geos(b);
  if (!ga || !gb) return false;
  return GEOSRelatePattern_r(geos_ctx(), ga.get(), gb.get(), "T*****FF*") == 1;
}

bool geos_intersects(const Geometry& a, const Geometry& b) {
  GeosPtr ga = to_geos(a), gb = to_geos(b);
  if (!ga || !gb) return false;
  return GEOSIntersects_r(geos_ctx(), ga.get(), gb.get()) == 1;
}

bool is_multi(GeometryKind k) {
  return k == GeometryKind::MultiPoint || k == GeometryKind::MultiLineString || k == GeometryKind::MultiPolygon ||
         k == GeometryKind::GeometryCollection;
}

// Calls f on each member of a multi kind, as a geometry of its own, until f
// answers true.
bool any_member(const Geometry& g, const std::function<bool(const Geometry&)>& f) {
  switch (g.kind) {
    case GeometryKind::MultiPoint:
      for (const Coord& c : g.coords)
        if (f(Geometry::point(c.x, c.y))) return true;
      return false;
    case GeometryKind::MultiLineString:
      for (const auto& line : g.lines) {
        Geometry m;
        m.kind = GeometryKind::LineString;
        m.coords = line;
        if (f(m)) return true;
      }
      return false;
    case GeometryKind::MultiPolygon:
      for (const PolygonData& p : g.polygons) {
        Geometry m;
        m.kind = GeometryKind::Polygon;
        m.polygons.push_back(p);
        if (f(m)) return true;
      }
      return false;
    case GeometryKind::GeometryCollection:
      for (const Geometry& m : g.members)
        if (f(m)) return true;
      return false;
    default: return false;
  }
}

// Pair rules for two geometries that are not multi kinds; geometries_intersect has already taken
// those apart. Pairs without a rule, such as those with a Line or a Triangle, answer false.
bool simple_intersect(const Geometry& a, const Geometry& b) {
  using K = GeometryKind;
  const K ka = a.kind, kb = b.kind;
  if (ka == K::Point && kb == K::Point)
    return !a.coords.empty() && !b.coords.empty() && a.coords[0] == b.coords[0];
  if (ka == K::Point || kb == K::Point) {
    const Geometry& p = ka == K::Point ? a : b;
    const Geometry& o = ka == K::Point ? b : a;
    if (p.coords.empty()) return false;
    switch (o.kind) {
      // The point tests are strict, so a point on the edge of a polygon or rectangle does not
      // intersect it, whereas a point on a LineString does.
      case K::Polygon: return geometry_contains_point(o, p.coords[0].x, p.coords[0].y);
      case K::Rect: return strictly_in_rect(o, p.coords[0].x, p.coords[0].y);
      // A point on a line intersects it.
      case K::LineString: return geos_intersects(p, o);
      default: return false;
    }
  }
  if (ka == K::Rect && kb == K::Rect) {
    auto ba = a.bbox(), bb = b.bbox();
    // Closed rectangles: two that share only an edge or a corner do overlap.
    return ba && bb && ba->overlaps(*bb);
  }
  const bool a_ok = ka == K::LineString || ka == K::Polygon || ka == K::Rect;
  const bool b_ok = kb == K::LineString || kb == K::Polygon || kb == K::Rect;
  if (!a_ok || !b_ok) return false;
  // A line and a rectangle do not meet under the pair rules.
  if ((ka == K::Rect && kb == K::LineString) || (kb == K::Rect && ka == K::LineString)) return false;
  return geos_intersects(a, b);
}

// The closest point of `g` to `other` in planar degrees.
GeoResult<std::pair<Coord, Coord>> nearest_points(const Geometry& a, const Geometry& b) {
  GeosPtr ga = to_geos(a), gb = to_geos(b);
  if (!ga || !gb) return unexpected(std::string("Cannot determine closest point"));
  GEOSContextHandle_t h = geos_ctx();
  GEOSCoordSequence* seq = GEOSNearestPoints_r(h, ga.get(), gb.get());
  if (!seq) return unexpected(std::string("Cannot determine closest point"));
  // The sequence holds two points in argument order, the first on a and the second on b. It
  // belongs to the caller and is destroyed once both are copied.
  std::pair<Coord, Coord> out;
  GEOSCoordSeq_getXY_r(h, seq, 0, &out.first.x, &out.first.y);
  GEOSCoordSeq_getXY_r(h, seq, 1, &out.second.x, &out.second.y);
  GEOSCoordSeq_destroy_r(h, seq);
  return out;
}

// Appends to out, so coordinates from several geometries accumulate in one list. Line, Triangle
// and GeometryCollection contribute nothing.
void gather_coords(const Geometry& g, std::vector<Coord>& out) {
  using K = GeometryKind;
  switch (g.kind) {
    case K::Point:
    case K::LineString:
    case K::MultiPoint: out.insert(out.end(), g.coords.begin(), g.coords.end()); break;
    case K::MultiLineString:
      for (const auto& l : g.lines) out.insert(out.end(), l.begin(), l.end());
      break;
    case K::Polygon:
    case K::MultiPolygon:
      for (const PolygonData& p : g.polygons) {
        out.insert(out.end(), p.exterior.begin(), p.exterior.end());
        for (const Ring& h : p.holes) out.insert(out.end(), h.begin(), h.end());
      }
      break;
    case K::Rect: {
      Ring r = detail::rect_ring(g);
      out.insert(out.end(), r.begin(), r.end());
      break;
    }
    case K::Line:
    case K::GeometryCollection:
    case K::Triangle: break;
  }
}

}  // namespace

double geodesic_distance_m(double lat1, double lon1, double lat2, double lon2) {
  double s12 = 0;
  wgs84().Inverse(lat1, lon1, lat2, lon2, s12);
  return s12;
}

// The location comes latitude first but the containment test takes x first, hence the swapped
// arguments. A point on the boundary is not contained, yet still comes out at 0 because the
// closest point is the point itself. Inside a hole, the distance is to the nearest edge.
GeoResult<double> point_geometry_distance_m(double lat, double lon, const Geometry& g) {
  if (geometry_contains_point(g, lon, lat)) return 0.0;
  using K = GeometryKind;
  switch (g.kind) {
    case K::Point:
    case K::LineString:
    case K::Polygon:
    case K::MultiPolygon:
    case K::Rect: break;
    default: return unexpected(std::string("Unsupported geometry for distance"));
  }
  if (g.is_empty()) return unexpected(std::string("Cannot determine closest point"));
  // The geometry goes in first, so pts.first is the point on it and pts.second is the location
  // asked about.
  OB_ASSIGN_OR_RETURN(auto pts, nearest_points(g, Geometry::point(lon, lat)));
  return geodesic_distance_m(lat, lon, pts.first.y, pts.first.x);
}

GeoResult<double> geometry_distance_m(const Geometry& a, const Geometry& b) {
  if (geometries_intersect(a, b)) return 0.0;
  // Empty geometries have no closest point and are reported before GEOS is asked.
  if (a.is_empty() || b.is_empty()) return unexpected(std::string("Cannot determine closest point"));
  OB_ASSIGN_OR_RETURN(auto pts, nearest_points(a, b));
  return geodesic_distance_m(pts.first.y, pts.first.x, pts.second.y, pts.second.x);
}

// Counts holes as well as exteriors, while geometry_perimeter_m counts exteriors only: an exterior
// of 400 m with a hole of 40 m has length 440 and perimeter 400. Other kinds, Rect included, have
// length 0 rather than an error.
double geometry_length_m(const Geometry& g) {
  using K = GeometryKind;
  switch (g.kind) {
    case K::LineString: return line_length_m(g.coords);
    case K::MultiLineString: {
      double sum = 0;
      for (const auto& l : g.lines) sum += line_length_m(l);
      return sum;
    }
    case K::Polygon:
    case K::MultiPolygon: {
      double sum = 0;
      for (const PolygonData& p : g.polygons) {
        sum += line_length_m(p.exterior);
        for (const Ring& h : p.holes) sum += line_length_m(h);
      }
      return sum;
    }
    default: return 0;
  }
}

GeoResult<double> geometry_perimeter_m(const Geometry& g) {
  using K = GeometryKind;
  switch (g.kind) {
    case K::LineString:
    case K::MultiLineString: return geometry_length_m(g);
    case K::Polygon:
    case K::MultiPolygon: {
      double sum = 0;
      for (const PolygonData& p : g.polygons) sum += line_length_m(p.exterior);
      return sum;
    }
    case K::Rect: return line_length_m(detail::rect_ring(g));
    default: return unexpected(std::string("perimeter() requires a polygon or line geometry"));
  }
}

GeoResult<double> geometry_area_m2(const Geometry& g) {
  using K = GeometryKind;
  switch (g.kind) {
    case K::Polygon:
    case K::MultiPolygon: {
      double sum = 0;
      for (const PolygonData& p : g.polygons) sum += polygon_area_m2(p);
      return sum;
    }
    case K::Rect: return ring_area_m2(detail::rect_ring(g));
    default: return unexpected(std::string("area() requires a polygon geometry"));
  }
}

bool geometry_contains_point(const Geometry& g, double x, double y) {
  switch (g.kind) {
    case GeometryKind::Polygon:
    case GeometryKind::MultiPolygon:
      for (const PolygonData& p : g.polygons)
        if (polygon_contains_point(p, x, y)) return true;
      return false;
    case GeometryKind::Rect: return strictly_in_rect(g, x, y);
    default: return false;
  }
}

// A contained Point is settled by the strict point tests and needs no GEOS call. The other pairs
// are limited to those listed, and an unlisted pair answers false, for instance a Rect with a
// LineString.
bool geometry_contains(const Geometry& a, const Geometry& b) {
  using K = GeometryKind;
  if (b.kind == K::Point) {
    if (b.coords.empty()) return false;
    if (a.kind == K::Rect) return strictly_in_rect(a, b.coords[0].x, b.coords[0].y);
    return (a.kind == K::Polygon || a.kind == K::MultiPolygon) &&
           geometry_contains_point(a, b.coords[0].x, b.coords[0].y);
  }
  switch (a.kind) {
    case K::Polygon:
      if (b.kind == K::LineString || b.kind == K::Polygon) return geos_relate_contains(a, b);
      return false;
    case K::MultiPolygon:
      if (b.kind == K::LineString || b.kind == K::Polygon || b.kind == K::MultiPolygon)
        return geos_relate_contains(a, b);
      return false;
    case K::Rect:
      if (b.kind == K::Polygon) return geos_relate_contains(a, b);
      return false;
    default: return false;
  }
}

// Takes a apart first, then b, and recurses so that nested collections reach simple_intersect as
// single geometries. Two members against three means at most six pair tests, stopping at the first
// hit. An empty multi kind intersects nothing.
bool geometries_intersect(const Geometry& a, const Geometry& b) {
  if (is_multi(a.kind)) return any_member(a, [&](const Geometry& m) { return geometries_intersect(m, b); });
  if (is_multi(b.kind)) return any_member(b, [&](const Geometry& m) { return geometries_intersect(a, m); });
  return simple_intersect(a, b);
}

// A geometry that GEOS refuses to build, such as one with an unclosed ring, counts as invalid
// rather than as a failure.
bool geometry_is_valid(const Geometry& g) {
  GeosPtr gg = to_geos(g);
  return gg && GEOSisValid_r(geos_ctx(), gg.get()) == 1;
}

// The hull is taken over the vertices of all inputs together. The result's kind depends on their
// layout: a single position gives a Point, collinear ones a LineString, and others a Polygon.
GeoResult<Geometry> geometry_convex_hull(const std::vector<Geometry>& geometries) {
  std::vector<Coord> coords;
  for (const Geometry& g : geometries) gather_coords(g, coords);
  if (coords.empty()) return unexpected(std::string("convex_hull(): no points to hull"));
  Geometry points;
  points.kind = GeometryKind::MultiPoint;
  points.coords = std::move(coords);
  GeosPtr gg = to_geos(points);
  if (!gg) return unexpected(std::string("convex_hull(): no points to hull"));
  GeosPtr hull(GEOSConvexHull_r(geos_ctx(), gg.get()));
  if (!hull) return unexpected("convex_hull(): " + detail::take_geos_error());
  return detail::from_geos(hull.get());
}

}  // namespace ombrix::geo
