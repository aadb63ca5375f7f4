/*
 * Builds plain Geometry values, bounds them, and hands WKT reading, WKT writing and most centroids
 * to GEOS. Text passes through the GEOS reader into a temporary GEOS object, which is converted to
 * a Geometry before that object is released; writing goes the other way. Coordinates are held as
 * x, y, while centroids come back as latitude, longitude, so the two are swapped on the way out. A
 * separate helper parses numbers strictly from text.
 */
#include "graph/core/geometry/geometry.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "graph/core/geometry/geos_bridge.h"

namespace ombrix::geo {

using detail::geos_ctx;

Geometry Geometry::point(double x, double y) {
  Geometry g;
  g.kind = GeometryKind::Point;
  g.coords.push_back({x, y});
  return g;
}

Geometry Geometry::rect(Coord min, Coord max) {
  Geometry g;
  g.kind = GeometryKind::Rect;
  g.coords = {min, max};
  return g;
}

Geometry Geometry::multi_polygon(std::vector<PolygonData> polygons) {
  Geometry g;
  g.kind = GeometryKind::MultiPolygon;
  g.polygons = std::move(polygons);
  return g;
}

namespace {

// Starts inside out, with infinite minima and minus infinite maxima, so the first coordinate sets
// all four sides. The flag any tells an empty geometry apart, since the box alone would then still
// hold those infinities. Collections are walked recursively through their members.
struct BoxBuilder {
  BBox box{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
           -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  bool any = false;
  void add(const Coord& c) {
    box.min_x = std::min(box.min_x, c.x);
    box.min_y = std::min(box.min_y, c.y);
    box.max_x = std::max(box.max_x, c.x);
    box.max_y = std::max(box.max_y, c.y);
    any = true;
  }
  void add(const std::vector<Coord>& cs) { for (const Coord& c : cs) add(c); }
  void add(const Geometry& g) {
    add(g.coords);
    for (const auto& l : g.lines) add(l);
    // The exterior bounds a polygon; holes lie inside it.
    for (const PolygonData& p : g.polygons) add(p.exterior);
    for (const Geometry& m : g.members) add(m);
  }
};

}  // namespace

std::optional<BBox> Geometry::bbox() const {
  BoxBuilder b;
  b.add(*this);
  if (!b.any) return std::nullopt;
  return b.box;
}

GeoResult<Geometry> parse_wkt(std::string_view text) {
  GEOSContextHandle_t h = geos_ctx();
  GEOSWKTReader* reader = detail::wkt_reader();
  // Drops any message left by an earlier GEOS call, so that a failure below reports its own cause.
  detail::take_geos_error();
  // The reader needs a terminated text.
  std::string owned(text);
  detail::GeosPtr g(GEOSWKTReader_read_r(h, reader, owned.c_str()));
  if (!g) {
    std::string why = detail::take_geos_error();
    if (why.empty()) why = "could not read the text";
    return unexpected("Invalid WKT: " + why);
  }
  auto out = detail::from_geos(g.get());
  if (!out) return unexpected("Invalid WKT: " + out.error());
  return out;
}

std::string to_wkt(const Geometry& g) {
  GEOSContextHandle_t h = geos_ctx();
  GEOSWKTWriter* writer = detail::wkt_writer();
  detail::GeosPtr gg = detail::to_geos(g);
  // A geometry that cannot be converted is written as an empty collection, so callers get no
  // error.
  if (!gg) return "GEOMETRYCOLLECTION EMPTY";
  char* text = GEOSWKTWriter_write_r(h, writer, gg.get());
  std::string out = text ? text : "";
  // GEOS allocated the text, so GEOS must free it, after the copy into out.
  if (text) GEOSFree_r(h, text);
  return out;
}

// Points and rectangles are computed directly: corners (0, 0) and (4, 2) give latitude 1,
// longitude 2. Other supported kinds go through GEOS. Each break leads to the one shared failure
// at the end, whether the input is empty, the kind is unsupported, or GEOS gives no finite
// centroid.
GeoResult<LatLon> geometry_centroid(const Geometry& g) {
  switch (g.kind) {
    case GeometryKind::Point:
      if (g.coords.empty()) break;
      return LatLon{g.coords[0].y, g.coords[0].x};
    case GeometryKind::Rect:
      if (g.coords.size() < 2) break;
      return LatLon{(g.coords[0].y + g.coords[1].y) / 2, (g.coords[0].x + g.coords[1].x) / 2};
    case GeometryKind::LineString:
    case GeometryKind::MultiLineString:
    case GeometryKind::Polygon:
    case GeometryKind::MultiPolygon:
    case GeometryKind::MultiPoint: {
      if (g.is_empty()) break;
      GEOSContextHandle_t h = geos_ctx();
      detail::GeosPtr gg = detail::to_geos(g);
      if (!gg) break;
      detail::GeosPtr c(GEOSGetCentroid_r(h, gg.get()));
      if (!c || GEOSisEmpty_r(h, c.get()) == 1) break;
      double x = 0, y = 0;
      if (GEOSGeomGetX_r(h, c.get(), &x) != 1 || GEOSGeomGetY_r(h, c.get(), &y) != 1) break;
      if (!std::isfinite(x) || !std::isfinite(y)) break;
      return LatLon{y, x};
    }
    case GeometryKind::Line:
    case GeometryKind::GeometryCollection:
    case GeometryKind::Triangle: break;
  }
  return unexpected(std::string(kCentroidFailed));
}

GeoResult<LatLon> centroid_of_wkt(std::string_view text) {
  OB_ASSIGN_OR_RETURN(Geometry g, parse_wkt(text));
  return geometry_centroid(g);
}

// Accepts one optional sign, then a number or a case-insensitive inf, infinity or nan, and nothing
// else: "12abc" and " 5" both yield none. The sign is stripped first because from_chars rejects a
// leading plus, and it is applied last, so "-1e999" becomes minus infinity.
std::optional<double> parse_float_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
  };
  if (lower_eq(body, "inf") || lower_eq(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower_eq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // from_chars takes a minus itself, so without this check "--5" would read as 5.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  if (ptr != body.data() + body.size()) return std::nullopt;
  // Out-of-range magnitudes read as infinity or zero, as strtod gives them.
  if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(body).c_str(), nullptr);
  return negative ? -v : v;
}

}  // namespace ombrix::geo
