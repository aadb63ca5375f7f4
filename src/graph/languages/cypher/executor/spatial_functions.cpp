// The spatial functions: points, distances, containment and intersection,
// centroids, areas and perimeters, and the geom_* operations that return
// new geometries as WKT text.
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "graph/core/geometry/measures.h"
#include "graph/core/geometry/overlays.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/scalar_functions.h"
#include "graph/languages/cypher/executor/spatial_args.h"

namespace ombrix::cypher {

namespace {

using Args = std::vector<Expression>;

enum class Sf : uint8_t {
  Point, Latitude, Longitude, Distance, Contains, Intersects, Centroid, Area, Perimeter, Union, Difference,
  Intersection, Buffer, Length, IsValid, ConvexHull,
};

// Built on the first call and kept until the process ends, so no destructor runs at exit while a
// query might still look a name up. Keys are lower case and matched exactly; a caller has to pass
// the name in that form.
const absl::flat_hash_map<std::string_view, Sf>& spatial_table() {
  static const auto* t = new absl::flat_hash_map<std::string_view, Sf>{
      {"point", Sf::Point}, {"latitude", Sf::Latitude}, {"longitude", Sf::Longitude},
      {"distance", Sf::Distance}, {"contains", Sf::Contains}, {"intersects", Sf::Intersects},
      {"centroid", Sf::Centroid}, {"area", Sf::Area}, {"perimeter", Sf::Perimeter},
      {"geom_union", Sf::Union}, {"geom_difference", Sf::Difference}, {"geom_intersection", Sf::Intersection},
      {"geom_buffer", Sf::Buffer}, {"geom_length", Sf::Length}, {"geom_is_valid", Sf::IsValid},
      {"geom_convex_hull", Sf::ConvexHull},
  };
  return *t;
}

constexpr std::string_view kIntersectsUnresolved =
    "spatial argument did not resolve to a geometry or point. Either pass column_types={'<col>': 'geometry'} (or "
    "'location.lat'/'location.lon') during add_nodes(), or store the data under a conventional property name "
    "(wkt_geometry, geometry, geom, or wkt for WKT; latitude+longitude or lat+lon for points).";

std::optional<double> numeric(const Value& v) { return spatial_number(v); }

ExecResult<Value> fail(std::string_view text) { return unexpected(std::string(text)); }

// One function call bound to its arguments and row. It holds references and a view, not copies, so
// it must not outlive them; call_spatial_function uses it as a temporary within one statement.
class SpatialCall {
 public:
  SpatialCall(const CypherExecutor& ex, std::string_view name, const Args& args, const BindingRow& row)
      : ex_(ex), name_(name), args_(args), row_(row) {}

  // Functions that differ only in their last step share a method and pass a flag, as latitude and
  // longitude do. A new enumerator needs a case here as well as a table entry, or the call falls
  // through to Null.
  ExecResult<Value> run(Sf f) const {
    switch (f) {
      case Sf::Point: return point();
      case Sf::Latitude:
      case Sf::Longitude: return component(f == Sf::Latitude);
      case Sf::Distance: return distance();
      case Sf::Contains: return contains();
      case Sf::Intersects: return intersects();
      case Sf::Centroid: return centroid();
      case Sf::Area: return area(false);
      case Sf::Perimeter: return area(true);
      case Sf::Union:
      case Sf::Difference:
      case Sf::Intersection: return overlay(f);
      case Sf::Buffer: return buffer();
      case Sf::Length:
      case Sf::IsValid: return measure(f == Sf::Length);
      case Sf::ConvexHull: return convex_hull();
    }
    return Value();
  }

 private:
  // Does no bounds check: each method tests the argument count before it asks for an index.
  ExecResult<Value> eval(size_t i) const { return ex_.evaluate_expression(args_[i], row_); }
  ExecResult<SpatialArg> resolve(size_t i, bool prefer_geometry) const {
    return resolve_spatial_value(ex_, args_[i], row_, prefer_geometry);
  }

  // A point has no missing half: Null is refused like any other value that
  // is not a number, so a missing coordinate is never mistaken for "no row".
  ExecResult<Value> point() const {
    if (args_.size() != 2) return fail("point() requires 2 arguments: lat, lon");
    OB_ASSIGN_OR_RETURN(Value lat, eval(0));
    auto la = numeric(lat);
    if (!la) return fail("point(): lat must be numeric");
    OB_ASSIGN_OR_RETURN(Value lon, eval(1));
    auto lo = numeric(lon);
    if (!lo) return fail("point(): lon must be numeric");
    return Value::point(*la, *lo);
  }

  // Evaluates the argument instead of resolving it, so a node or a WKT text is refused here even
  // where distance() would find a location in it.
  ExecResult<Value> component(bool lat) const {
    if (args_.size() != 1) return fail(lat ? "latitude() requires 1 argument" : "longitude() requires 1 argument");
    OB_ASSIGN_OR_RETURN(Value v, eval(0));
    if (!v.is(ValueTag::Point))
      return fail(lat ? "latitude() requires a Point argument" : "longitude() requires a Point argument");
    return Value::float64(lat ? v.as_point().lat : v.as_point().lon);
  }

  ExecResult<Value> distance() const {
    if (args_.size() == 4) {
      // Four coordinates, each a number (Null included in the refusal).
      double c[4];
      for (size_t i = 0; i < 4; ++i) {
        OB_ASSIGN_OR_RETURN(Value v, eval(i));
        auto d = numeric(v);
        if (!d) return fail("distance(): args must be numeric");
        c[i] = *d;
      }
      return Value::float64(geo::geodesic_distance_m(c[0], c[1], c[2], c[3]));
    }
    if (args_.size() != 2)
      return fail("distance() requires 2 (Point, Point) or 4 (lat1, lon1, lat2, lon2) arguments");
    // Without the geometry preference a bare node variable counts as its location, or as the
    // centroid of its geometry if it has no location. WKT texts and named shapes stay geometries,
    // so a polygon given as text is measured as a shape.
    OB_ASSIGN_OR_RETURN(SpatialArg a, resolve(0, false));
    OB_ASSIGN_OR_RETURN(SpatialArg b, resolve(1, false));
    // An argument without spatial data makes the distance Null, not an error, so a node lacking
    // coordinates does not stop the query.
    if (a.not_spatial() || b.not_spatial()) return Value();
    if (a.point() && b.point())
      return Value::float64(geo::geodesic_distance_m(a.point()->lat, a.point()->lon, b.point()->lat, b.point()->lon));
    // At least one side is a geometry from here on. Since neither is unresolved, a side that is
    // not a point must hold a geometry, which is what makes the dereferences below valid.
    geo::GeoResult<double> d = 0.0;
    if (a.point()) d = geo::point_geometry_distance_m(a.point()->lat, a.point()->lon, (*b.geometry())->geometry);
    else if (b.point()) d = geo::point_geometry_distance_m(b.point()->lat, b.point()->lon, (*a.geometry())->geometry);
    else d = geo::geometry_distance_m((*a.geometry())->geometry, (*b.geometry())->geometry);
    if (!d) return unexpected(std::move(d).error());
    return Value::float64(*d);
  }

  // The two sides resolve differently: the container prefers its geometry, the item its location.
  // A node with both a polygon and a location is therefore tested by the polygon as first argument
  // and by the location as second.
  ExecResult<Value> contains() const {
    if (args_.size() != 2) return fail("contains() requires 2 arguments");
    OB_ASSIGN_OR_RETURN(SpatialArg a, resolve(0, true));
    if (a.point()) return fail("contains(): first arg must be a geometry, not a point");
    // An unresolved side gives false, so in a WHERE the row just drops out; intersects() treats
    // the same case as an error.
    if (a.not_spatial()) return Value::boolean(false);
    OB_ASSIGN_OR_RETURN(SpatialArg b, resolve(1, false));
    if (b.not_spatial()) return Value::boolean(false);
    const geo::ParsedGeometry& container = **a.geometry();
    if (const geo::LatLon* p = b.point()) {
      // The bounding box is a cheap first test. With a box from 0 to 10 on both axes, a point at
      // longitude 12 is rejected without the exact test. A geometry without a box goes straight to
      // the exact test.
      if (container.bbox && !container.bbox->contains(p->lon, p->lat)) return Value::boolean(false);
      return Value::boolean(geo::geometry_contains_point(container.geometry, p->lon, p->lat));
    }
    const geo::ParsedGeometry& item = **b.geometry();
    // An item whose box sticks out of the container's box cannot lie inside it. The reverse proves
    // nothing: an item in the notch of an L-shaped container passes this test and is rejected by
    // the exact one.
    if (container.bbox && item.bbox && !container.bbox->contains(*item.bbox)) return Value::boolean(false);
    return Value::boolean(geo::geometry_contains(container.geometry, item.geometry));
  }

  ExecResult<Value> intersects() const {
    if (args_.size() != 2) return fail("intersects() requires 2 arguments");
    OB_ASSIGN_OR_RETURN(SpatialArg a, resolve(0, true));
    OB_ASSIGN_OR_RETURN(SpatialArg b, resolve(1, true));
    // Fails with a hint on how to store the data, where a silent false would look like a real
    // answer.
    if (a.not_spatial() || b.not_spatial()) return fail(kIntersectsUnresolved);
    // Two points intersect only if both coordinates are exactly equal; there is no tolerance.
    if (a.point() && b.point())
      return Value::boolean(a.point()->lat == b.point()->lat && a.point()->lon == b.point()->lon);
    if (a.point() || b.point()) {
      // The test is symmetric, so the point and the geometry are picked out whichever argument
      // held them.
      const geo::LatLon& p = a.point() ? *a.point() : *b.point();
      const geo::ParsedGeometry& g = a.point() ? **b.geometry() : **a.geometry();
      if (g.bbox && !g.bbox->contains(p.lon, p.lat)) return Value::boolean(false);
      return Value::boolean(geo::geometries_intersect(geo::Geometry::point(p.lon, p.lat), g.geometry));
    }
    const geo::ParsedGeometry& ga = **a.geometry();
    const geo::ParsedGeometry& gb = **b.geometry();
    // Overlap of the boxes is enough to go on, not containment, since shapes may cross without one
    // enclosing the other. Disjoint boxes settle the answer as false.
    if (ga.bbox && gb.bbox && !ga.bbox->overlaps(*gb.bbox)) return Value::boolean(false);
    return Value::boolean(geo::geometries_intersect(ga.geometry, gb.geometry));
  }

  ExecResult<Value> centroid() const {
    if (args_.size() != 1) return fail("centroid() requires 1 argument");
    OB_ASSIGN_OR_RETURN(SpatialArg a, resolve(0, true));
    // A point is its own centroid. This also covers a node that has a location but no geometry.
    if (const geo::LatLon* p = a.point()) return Value::point(p->lat, p->lon);
    if (a.not_spatial()) return Value();
    auto c = geo::geometry_centroid((*a.geometry())->geometry);
    if (!c) return unexpected(std::move(c).error());
    return Value::point(c->lat, c->lon);
  }

  ExecResult<Value> area(bool perimeter) const {
    if (args_.size() != 1) return fail(perimeter ? "perimeter() requires 1 argument" : "area() requires 1 argument");
    OB_ASSIGN_OR_RETURN(SpatialArg a, resolve(0, true));
    // Tested ahead of the unresolved case: a point is a misuse and fails, while missing spatial
    // data gives Null.
    if (a.point())
      return fail(perimeter ? "perimeter(): arg must be a geometry, not a point"
                            : "area(): arg must be a polygon geometry, not a point");
    if (a.not_spatial()) return Value();
    const geo::Geometry& g = (*a.geometry())->geometry;
    auto m = perimeter ? geo::geometry_perimeter_m(g) : geo::geometry_area_m2(g);
    if (!m) return unexpected(std::move(m).error());
    return Value::float64(*m);
  }

  ExecResult<Value> overlay(Sf f) const {
    if (args_.size() != 2) return unexpected(std::string(name_) + "() requires 2 arguments: (g1, g2)");
    OB_ASSIGN_OR_RETURN(auto a, expect_geometry_arg(ex_, args_[0], row_));
    // A Null or blank first argument ends the call before the second is evaluated, so an error in
    // the second is not reported then.
    if (!a) return Value();
    OB_ASSIGN_OR_RETURN(auto b, expect_geometry_arg(ex_, args_[1], row_));
    if (!b) return Value();
    // Argument order matters for the difference, which is the first geometry minus the second; for
    // union and intersection both orders cover the same area.
    auto r = f == Sf::Union        ? geo::geometry_union(*a, *b)
             : f == Sf::Difference ? geo::geometry_difference(*a, *b)
                                   : geo::geometry_intersection(*a, *b);
    if (!r) return unexpected(std::move(r).error());
    return Value::string(geo::to_wkt(*r));
  }

  ExecResult<Value> buffer() const {
    if (args_.size() != 2) return fail("geom_buffer() requires 2 arguments: (geom, meters)");
    OB_ASSIGN_OR_RETURN(auto g, expect_geometry_arg(ex_, args_[0], row_));
    // Null geometry gives Null before the distance is read, but a Null distance beside a real
    // geometry fails the numeric test and is an error.
    if (!g) return Value();
    OB_ASSIGN_OR_RETURN(Value m, eval(1));
    auto metres = numeric(m);
    if (!metres) return fail("geom_buffer(): second argument must be numeric (meters)");
    auto r = geo::geometry_buffer(*g, *metres);
    if (!r) return unexpected(std::move(r).error());
    return Value::string(geo::to_wkt(*r));
  }

  // Text that does not parse is already an error in expect_geometry_arg, so geom_is_valid()
  // answers false only for a geometry that parses and yet breaks the validity rules.
  ExecResult<Value> measure(bool length) const {
    if (args_.size() != 1)
      return fail(length ? "geom_length() requires 1 argument" : "geom_is_valid() requires 1 argument");
    OB_ASSIGN_OR_RETURN(auto g, expect_geometry_arg(ex_, args_[0], row_));
    if (!g) return Value();
    if (length) return Value::float64(geo::geometry_length_m(*g));
    return Value::boolean(geo::geometry_is_valid(*g));
  }

  // Accepts either one list of WKT texts or one or more separate geometry arguments, and collects
  // them all into a single hull.
  ExecResult<Value> convex_hull() const {
    if (args_.empty()) return fail("geom_convex_hull() requires at least 1 argument");
    std::vector<geo::Geometry> collected;
    if (args_.size() == 1) {
      OB_ASSIGN_OR_RETURN(Value v, eval(0));
      const std::string* s = v.if_string();
      // Text in square brackets is treated as a list too. The length test keeps a lone "[" from
      // matching as both ends.
      if (v.is(ValueTag::List) || (s && s->size() >= 2 && s->front() == '[' && s->back() == ']')) {
        for (const Value& item : value_as_list(v)) {
          const std::string* text = item.if_string();
          if (!text) continue;
          // Items that are not text or do not parse are skipped: a list of three with one bad
          // entry gives the hull of the other two.
          if (auto g = geo::parse_wkt(*text)) collected.push_back(std::move(*g));
        }
      }
    }
    // Also reached by a single list that gave no geometry. The list value itself then goes through
    // expect_geometry_arg, which refuses it with an error; Null comes out only when the arguments
    // are Null or blank.
    if (collected.empty()) {
      for (const Expression& e : args_) {
        OB_ASSIGN_OR_RETURN(auto g, expect_geometry_arg(ex_, e, row_));
        if (g) collected.push_back(std::move(*g));
      }
      if (collected.empty()) return Value();
    }
    auto hull = geo::geometry_convex_hull(collected);
    if (!hull) return unexpected(std::move(hull).error());
    return Value::string(geo::to_wkt(*hull));
  }

  const CypherExecutor& ex_;
  std::string_view name_;
  const Args& args_;
  const BindingRow& row_;
};

}  // namespace

bool is_spatial_function(std::string_view name) { return spatial_table().contains(name); }

ExecResult<Value> call_spatial_function(const CypherExecutor& ex, std::string_view name, const Args& args,
                                        const BindingRow& row) {
  auto it = spatial_table().find(name);
  // Reached when a caller has not asked is_spatial_function first; both look in the same table, so
  // they cannot disagree on a name.
  if (it == spatial_table().end()) return unexpected("Unknown function: " + std::string(name));
  return SpatialCall(ex, name, args, row).run(it->second);
}

}  // namespace ombrix::cypher
