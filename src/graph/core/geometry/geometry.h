// The geometry value of the spatial operations, WKT reading and writing,
// bounding rectangles and centroids.
//
// Geometry is planar in degrees: x is the longitude and y the latitude.
// Locations handed between operations are (latitude, longitude). Every
// operation is a pure function of its arguments and may run on any thread;
// failures are message strings that the caller frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ombrix::geo {

template <class T>
using GeoResult = Expected<T, std::string>;

struct Coord {
  double x = 0;
  double y = 0;
  friend bool operator==(const Coord&, const Coord&) = default;
};

// A location: latitude first.
struct LatLon {
  double lat = 0;
  double lon = 0;
};

using Ring = std::vector<Coord>;

struct PolygonData {
  Ring exterior;
  std::vector<Ring> holes;
};

enum class GeometryKind : uint8_t {
  Point, Line, LineString, Polygon, MultiPoint, MultiLineString, MultiPolygon, GeometryCollection, Rect,
  Triangle,
};

// Closed rectangle in (x, y).
struct BBox {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  bool contains(double x, double y) const { return x >= min_x && x <= max_x && y >= min_y && y <= max_y; }
  bool contains(const BBox& o) const {
    return o.min_x >= min_x && o.max_x <= max_x && o.min_y >= min_y && o.max_y <= max_y;
  }
  bool overlaps(const BBox& o) const {
    return o.min_x <= max_x && o.max_x >= min_x && o.min_y <= max_y && o.max_y >= min_y;
  }
};

// Which members are used depends on the kind:
//   Point            coords (one, or none when empty)
//   Line, Triangle   coords (two, three)
//   LineString, MultiPoint  coords
//   Rect             coords: the minimum and the maximum corner
//   MultiLineString  lines
//   Polygon          polygons (exactly one)
//   MultiPolygon     polygons
//   GeometryCollection members
struct Geometry {
  GeometryKind kind = GeometryKind::GeometryCollection;
  std::vector<Coord> coords;
  std::vector<std::vector<Coord>> lines;
  std::vector<PolygonData> polygons;
  std::vector<Geometry> members;

  static Geometry point(double x, double y);
  static Geometry rect(Coord min, Coord max);
  static Geometry multi_polygon(std::vector<PolygonData> polygons);

  // Planar bounding rectangle; none for an empty geometry.
  std::optional<BBox> bbox() const;
  bool is_empty() const { return !bbox().has_value(); }
};

// A parsed geometry together with its bounding rectangle, shared between
// caches and readers.
struct ParsedGeometry {
  Geometry geometry;
  std::optional<BBox> bbox;
  explicit ParsedGeometry(Geometry g) : geometry(std::move(g)), bbox(geometry.bbox()) {}
};
using SharedGeometry = std::shared_ptr<const ParsedGeometry>;

inline constexpr std::string_view kCentroidFailed = "Could not calculate centroid for geometry";

// Reads WKT (with the reader's handling of Z, M, ZM and EMPTY, keeping x and
// y). Fails with "Invalid WKT: {}", the reader's own description inside.
GeoResult<Geometry> parse_wkt(std::string_view text);
// The WKT text of a geometry: upper-case keyword, x y pairs.
std::string to_wkt(const Geometry& g);

// (latitude, longitude) of the centroid, computed in planar degrees.
GeoResult<LatLon> geometry_centroid(const Geometry& g);
GeoResult<LatLon> centroid_of_wkt(std::string_view text);

// A 64-bit float written completely: optional sign, decimal or exponent
// form, or inf / infinity / nan in any case; no surrounding blanks.
std::optional<double> parse_float_text(std::string_view text);

}  // namespace ombrix::geo
