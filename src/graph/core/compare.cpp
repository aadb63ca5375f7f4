/*
 * Extends a selection by one level whose groups come from comparing nodes by shape, distance,
 * embedding or clustering rather than from graph connections. compare_selection picks the method;
 * a pairwise method takes its sources from the current level and its targets from the index of the
 * target type, and returns (source, targets) pairs that push_compare_level filters and appends.
 * Clustering instead regroups the current level's own nodes and appends its level itself. The
 * spatial methods first drop nodes without a usable shape or point, then mostly narrow the pairs
 * with bounding boxes or a grid before the exact geometric test. The graph is only read, and the
 * selection changes only after a method has succeeded.
 */
#include "graph/core/compare.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/algorithms/clustering.h"
#include "graph/algorithms/vector.h"
#include "graph/core/geometry/measures.h"
#include "graph/core/node_filter.h"
#include "graph/core/node_location.h"
#include "graph/interned_key.h"

namespace ombrix {

Expected<ResolveMode, std::string> parse_geometry_mode(std::string_view text) {
  if (text == "centroid") return ResolveMode::Centroid;
  if (text == "closest") return ResolveMode::Closest;
  if (text == "geometry") return ResolveMode::Geometry;
  return unexpected("Unknown resolve mode: '" + std::string(text) + "'. Valid: 'centroid', 'closest', 'geometry'");
}

// An absent property, a value that is not a string and text that does not parse as WKT all give
// the same empty result, so callers cannot tell a missing geometry from a malformed one. The text
// is parsed anew on each call, which is why the pairwise methods build their shapes once before
// looping.
std::optional<geo::Geometry> node_geometry(const NodeData& node, std::string_view field) {
  auto v = node.properties.get(intern_key(field));
  if (!v || !v->get().is(ValueTag::String)) return std::nullopt;
  auto g = geo::parse_wkt(v->get().as_string());
  if (!g) return std::nullopt;
  return std::move(*g);
}

namespace {

std::optional<geo::LatLon> centroid_of(const NodeData& node, std::string_view field) {
  auto g = node_geometry(node, field);
  if (!g) return std::nullopt;
  auto c = geo::geometry_centroid(*g);
  if (!c) return std::nullopt;
  return *c;
}

}  // namespace

std::optional<geo::LatLon> node_location_point(const NodeData& node, const SpatialConfig* config,
                                               std::optional<ResolveMode> resolve,
                                               const std::optional<std::string>& geometry_field) {
  // Without a mode only the type's configuration counts: the latitude and longitude fields first,
  // then the centroid of the configured geometry. geometry_field is read only when a mode is
  // given.
  if (!resolve) {
    if (!config) return std::nullopt;
    if (config->location) {
      auto lat = node.properties.get(intern_key(config->location->first));
      auto lon = node.properties.get(intern_key(config->location->second));
      auto la = lat ? location_coordinate(lat->get()) : std::nullopt;
      auto lo = lon ? location_coordinate(lon->get()) : std::nullopt;
      // Both coordinates must be readable. A node with a latitude but no longitude falls through
      // to the configured geometry.
      if (la && lo) return geo::LatLon{*la, *lo};
    }
    if (!config->geometry) return std::nullopt;
    return centroid_of(node, *config->geometry);
  }
  // Any mode skips the latitude and longitude fields and goes to a geometry, the caller's field
  // before the configured one. In the last branch geometry_field is known to be empty, so no
  // config means no field.
  const std::optional<std::string>& field = geometry_field ? geometry_field : config ? config->geometry : geometry_field;
  if (!field) return std::nullopt;
  return centroid_of(node, *field);
}

// A repeated name gives its first position.
std::optional<size_t> feature_position(const std::vector<std::string>& features, std::string_view name) {
  for (size_t i = 0; i < features.size(); ++i)
    if (features[i] == name) return i;
  return std::nullopt;
}

// Takes the groups by value so that each target list can be moved into filter_nodes. Filter, sort
// and limit are handed over once per group, so a limit counts per source and not for the whole
// level.
void push_compare_level(const DirGraph& graph, Selection& selection,
                        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> groups, std::string_view name,
                        const ConditionMap* filter, const SortSpec* sort, std::optional<uint64_t> limit) {
  SelectionLevel level;
  level.chosen = true;
  level.operations.push_back(SelectionOperation::custom("compare(method='" + std::string(name) + "')"));
  for (auto& [source, targets] : groups) {
    std::vector<uint32_t> kept = filter_nodes(graph, std::move(targets), filter, sort, limit);
    // A source whose targets are all filtered away leaves no group behind.
    if (!kept.empty()) level.groups.push_back(SelectionGroup{source, std::move(kept)});
  }
  // The level is appended even when it has no groups, so a comparison that matched nothing still
  // moves the selection on to an empty level.
  selection.levels_mut().push_back(std::move(level));
}

namespace {

using Groups = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;

struct Sources {
  std::vector<uint32_t> nodes;
  std::string type;
};

// The type of the first node stands for all sources. It decides which spatial config or embedding
// store is used for them, so in a mixed selection the other nodes are read through the first one's
// settings.
Expected<Sources, std::string> compare_sources(const DirGraph& g, const Selection& sel) {
  const SelectionLevel* level = sel.current();
  if (!level) return unexpected(std::string("No source level for comparison traversal"));
  Sources out;
  out.nodes = level->flat_nodes();
  if (out.nodes.empty()) return unexpected(std::string("No source nodes for comparison traversal"));
  const NodeData* first = g.node_weight(out.nodes.front());
  if (!first) return unexpected(std::string("Cannot determine source node type"));
  out.type = g.interner.resolve(first->node_type);
  return out;
}

// Only a type missing from the index is an error. A type that is listed with no nodes gives an
// empty target list, and the comparison then simply finds nothing.
Expected<std::vector<uint32_t>, std::string> compare_targets(const DirGraph& g, const std::string& type) {
  if (auto list = g.type_indices.get(type)) return list->to_vec();
  std::string names = "[";
  bool first = true;
  for (const std::string& n : g.type_indices.type_names()) {
    if (!first) names += ", ";
    first = false;
    names += "\"" + n + "\"";
  }
  return unexpected("Target type '" + type + "' not found in graph. Available: " + names + "]");
}

// The sources once each, in order (a node standing in two groups would
// otherwise give two groups under one parent).
std::vector<uint32_t> distinct(const std::vector<uint32_t>& nodes) {
  std::vector<uint32_t> out;
  absl::flat_hash_set<uint32_t> seen;
  for (uint32_t n : nodes)
    if (seen.insert(n).second) out.push_back(n);
  return out;
}

std::string no_geometry(const char* method, const char* side, const std::string& type) {
  return std::string("method '") + method + "' requires " + side + " type '" + type +
         "' to have a geometry. Set via set_spatial() or pass geometry='field' in method dict";
}

std::optional<std::string> configured_geometry(const DirGraph& g, const std::string& type) {
  const SpatialConfig* c = g.get_spatial_config(type);
  return c ? c->geometry : std::nullopt;
}

// Keeps the node id beside its point, because nodes without a point are dropped and positions in a
// list of these no longer match positions in the node list it came from.
struct Located {
  uint32_t node;
  geo::LatLon at;
};

// Every target's point (targets without one dropped), in target order.
std::vector<Located> target_points(const DirGraph& g, const std::vector<uint32_t>& targets, const std::string& type,
                                   const CompareSpec& spec) {
  const SpatialConfig* config = g.get_spatial_config(type);
  std::vector<Located> out;
  out.reserve(targets.size());
  // The latitude and longitude keys once, not once per node.
  const bool by_fields = !spec.resolve && config && config->location;
  // The zeros are placeholders; the keys are read only under by_fields.
  const InternedKey lat_key = by_fields ? intern_key(config->location->first) : 0;
  const InternedKey lon_key = by_fields ? intern_key(config->location->second) : 0;
  for (uint32_t t : targets) {
    const NodeData* d = g.node_weight(t);
    if (!d) continue;
    if (by_fields) {
      auto lat = d->properties.get(lat_key);
      auto lon = d->properties.get(lon_key);
      auto la = lat ? location_coordinate(lat->get()) : std::nullopt;
      auto lo = lon ? location_coordinate(lon->get()) : std::nullopt;
      if (la && lo) {
        out.push_back({t, geo::LatLon{*la, *lo}});
        continue;
      }
    }
    // Also reached when by_fields holds but a coordinate was unreadable, so that such a node can
    // still be placed by the centroid of its configured geometry.
    if (auto p = node_location_point(*d, config, spec.resolve, spec.geometry)) out.push_back({t, *p});
  }
  return out;
}

struct Shaped {
  uint32_t node;
  geo::Geometry geometry;
  geo::BBox box;
};

// Parses each node's geometry once and keeps its bounding box for the cheap first test. Nodes
// without a parsable geometry or without a box are left out, so callers must take the node ids
// from the result and not from the list they passed in. No field gives an empty result, not an
// error.
std::vector<Shaped> geometries(const DirGraph& g, const std::vector<uint32_t>& nodes,
                               const std::optional<std::string>& field) {
  std::vector<Shaped> out;
  if (!field) return out;
  for (uint32_t n : nodes) {
    const NodeData* d = g.node_weight(n);
    if (!d) continue;
    auto geom = node_geometry(*d, *field);
    if (!geom) continue;
    auto box = geom->bbox();
    if (!box) continue;
    out.push_back({n, std::move(*geom), *box});
  }
  return out;
}

// Groups from (source position -> targets), sources in order.
Groups collect_groups(const std::vector<uint32_t>& sources, std::vector<std::vector<uint32_t>> hits) {
  Groups out;
  for (size_t i = 0; i < sources.size(); ++i)
    if (!hits[i].empty()) out.emplace_back(sources[i], std::move(hits[i]));
  return out;
}

// Points bucketed by a uniform grid over their bounding rectangle, stored
// cell by cell (compressed rows).
class PointGrid {
 public:
  explicit PointGrid(const std::vector<Located>& points) {
    // With no points, start_ and entries_ stay empty, and visit relies on its emptiness test to
    // return before it indexes them.
    if (points.empty()) return;
    box_ = {points[0].at.lon, points[0].at.lat, points[0].at.lon, points[0].at.lat};
    for (const Located& p : points) {
      box_.min_x = std::min(box_.min_x, p.at.lon);
      box_.max_x = std::max(box_.max_x, p.at.lon);
      box_.min_y = std::min(box_.min_y, p.at.lat);
      box_.max_y = std::max(box_.max_y, p.at.lat);
    }
    // Aims at about four points per cell: 400 points give sqrt(400 / 4) = 10, so a 10 by 10 grid.
    // Three points give 0.87, which truncates to 0 and is raised to one cell.
    const size_t side = std::max<size_t>(1, static_cast<size_t>(std::sqrt(static_cast<double>(points.size()) / 4.0)));
    nx_ = ny_ = side;
    cw_ = (box_.max_x - box_.min_x) / static_cast<double>(nx_);
    ch_ = (box_.max_y - box_.min_y) / static_cast<double>(ny_);
    start_.assign(nx_ * ny_ + 1, 0);
    std::vector<uint32_t> cell(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
      cell[i] = static_cast<uint32_t>(row(points[i].at.lat) * nx_ + col(points[i].at.lon));
      // Counts go one slot past their cell so that the running sum turns them into start offsets.
      // With four cells and points in cells 0, 2 and 2, start_ holds 0 1 0 2 0 and becomes 0 1 1 3
      // 3: cell 2 owns entries 1 up to but not including 3, and the empty cell 1 has equal start
      // and end.
      ++start_[cell[i] + 1];
    }
    for (size_t c = 0; c < nx_ * ny_; ++c) start_[c + 1] += start_[c];
    entries_.resize(points.size());
    // A separate write cursor for each cell, because advancing start_ itself would destroy the
    // offsets that visit reads.
    std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
    for (size_t i = 0; i < points.size(); ++i) {
      // `position` is the index in the constructor's list, which is what visit reports. The
      // coordinates are copied, so the grid keeps no reference to that list.
      entries_[fill[cell[i]]++] = Entry{points[i].at.lon, points[i].at.lat, static_cast<uint32_t>(i)};
    }
  }

  // Calls f(position) for every point inside `b`, borders included.
  template <class F>
  void visit(const geo::BBox& b, F&& f) const {
    // The emptiness test has to come first, since the members compared after it are only filled in
    // when there were points.
    if (entries_.empty() || b.max_x < box_.min_x || b.min_x > box_.max_x || b.max_y < box_.min_y ||
        b.min_y > box_.max_y)
      return;
    // The corners go through the same col and row as the points did. These never decrease as the
    // coordinate grows, so a point inside the rectangle always has its cell within the visited
    // range. A corner beyond the left or lower edge gives cell 0.
    const size_t c0 = col(b.min_x), c1 = col(b.max_x), r0 = row(b.min_y), r1 = row(b.max_y);
    for (size_t r = r0; r <= r1; ++r)
      for (size_t c = c0; c <= c1; ++c)
        for (uint32_t k = start_[r * nx_ + c]; k < start_[r * nx_ + c + 1]; ++k) {
          const Entry& e = entries_[k];
          // Cells on the rim of the range also hold points outside the rectangle, hence the exact
          // test. Calls come cell by cell and not in list order, so callers that need the order
          // must sort the positions.
          if (e.x >= b.min_x && e.x <= b.max_x && e.y >= b.min_y && e.y <= b.max_y) f(e.position);
        }
  }

 private:
  struct Entry {
    double x, y;
    uint32_t position;
  };
  size_t col(double x) const { return clamp_cell((x - box_.min_x) / cw_, nx_); }
  size_t row(double y) const { return clamp_cell((y - box_.min_y) / ch_, ny_); }
  static size_t clamp_cell(double v, size_t n) {
    if (!(v > 0)) return 0;  // also NaN and a zero-width extent
    const auto c = static_cast<size_t>(v);
    // A point on the upper edge divides out to exactly n, one past the last cell, and is pulled
    // back: with 10 columns, max_x gives 10 and lands in column 9.
    return c >= n ? n - 1 : c;
  }
  geo::BBox box_;
  size_t nx_ = 1, ny_ = 1;
  double cw_ = 0, ch_ = 0;
  std::vector<uint32_t> start_;
  std::vector<Entry> entries_;
};

// A source gets the targets lying inside its shape. Geometry mode tests the whole target shape;
// otherwise a single point stands for each target. A field given in the spec replaces the
// configured one, and a source type with neither is an error.
Expected<Groups, std::string> compare_contains(const DirGraph& g, const Selection& sel, const std::string& target,
                                               const CompareSpec& spec) {
  OB_ASSIGN_OR_RETURN(Sources src, compare_sources(g, sel));
  OB_ASSIGN_OR_RETURN(std::vector<uint32_t> targets, compare_targets(g, target));
  const std::optional<std::string> field = spec.geometry ? spec.geometry : configured_geometry(g, src.type);
  if (!field) return unexpected(no_geometry("contains", "source", src.type));
  std::vector<Shaped> shapes = geometries(g, distinct(src.nodes), field);
  // Rebuilt from the shapes, because sources without a usable geometry were dropped and hits is
  // indexed by shape position.
  std::vector<uint32_t> source_nodes;
  for (const Shaped& s : shapes) source_nodes.push_back(s.node);
  std::vector<std::vector<uint32_t>> hits(shapes.size());
  if (spec.resolve == ResolveMode::Geometry) {
    const std::optional<std::string> tfield = spec.geometry ? spec.geometry : configured_geometry(g, target);
    std::vector<Shaped> inner = geometries(g, targets, tfield);
    // A shape whose box sticks out of the source's box cannot be contained in it, so the costly
    // geometry test runs only for boxes that fit.
    for (size_t i = 0; i < shapes.size(); ++i)
      for (const Shaped& t : inner)
        if (shapes[i].box.contains(t.box) && geo::geometry_contains(shapes[i].geometry, t.geometry))
          hits[i].push_back(t.node);
    return collect_groups(source_nodes, std::move(hits));
  }
  // The target points bucketed in a grid over their extent (about four per
  // cell): each source rectangle visits the cells it overlaps and tests the
  // points there, then containment.
  const std::vector<Located> points = target_points(g, targets, target, spec);
  const PointGrid grid(points);
  std::vector<uint32_t> found;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const geo::BBox& box = shapes[i].box;
    found.clear();
    grid.visit(box, [&](uint32_t p) {
      const geo::LatLon& at = points[p].at;
      // Longitude goes first here, while the distance functions used further down take latitude
      // first.
      if (geo::geometry_contains_point(shapes[i].geometry, at.lon, at.lat)) found.push_back(p);
    });
    // Targets in target-list order.
    std::sort(found.begin(), found.end());
    for (uint32_t p : found) hits[i].push_back(points[p].node);
  }
  return collect_groups(source_nodes, std::move(hits));
}

Expected<Groups, std::string> compare_intersects(const DirGraph& g, const Selection& sel, const std::string& target,
                                                 const CompareSpec& spec) {
  OB_ASSIGN_OR_RETURN(Sources src, compare_sources(g, sel));
  OB_ASSIGN_OR_RETURN(std::vector<uint32_t> targets, compare_targets(g, target));
  // A field given in the spec is used on both sides. Otherwise each type needs its own configured
  // geometry, and the source type is checked first, so its message wins when both lack one.
  std::optional<std::string> sfield = spec.geometry, tfield = spec.geometry;
  if (!spec.geometry) {
    sfield = configured_geometry(g, src.type);
    if (!sfield) return unexpected(no_geometry("intersects", "source", src.type));
    tfield = configured_geometry(g, target);
    if (!tfield) return unexpected(no_geometry("intersects", "target", target));
  }
  std::vector<Shaped> shapes = geometries(g, distinct(src.nodes), sfield);
  std::vector<Shaped> others = geometries(g, targets, tfield);
  std::vector<uint32_t> source_nodes;
  std::vector<std::vector<uint32_t>> hits(shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    source_nodes.push_back(shapes[i].node);
    // Tests every source against every target; the box overlap is what keeps most distant pairs
    // away from the exact intersection test.
    for (const Shaped& t : others)
      if (shapes[i].box.overlaps(t.box) && geo::geometries_intersect(shapes[i].geometry, t.geometry))
        hits[i].push_back(t.node);
  }
  return collect_groups(source_nodes, std::move(hits));
}

// A rectangle in degrees that holds every point within `metres` of `p`
// (generous: a degree of latitude is at least 110.5 km).
geo::BBox reach_box(const geo::LatLon& p, double metres) {
  // Dividing by 110000, less than the true length of a degree in metres, makes the box slightly
  // too large, and the small addition keeps a reach of zero from giving a box without any width.
  // Points let in by the excess are removed by the caller's exact distance test.
  const double dlat = metres / 110000.0 + 1e-9;
  // Degrees of longitude shrink towards the poles, so the width is taken at the box edge farthest
  // from the equator. For 11000 m at latitude 60, dlat is 0.1, top is 60.1 and dlon is about 0.2.
  const double top = std::min(90.0, std::abs(p.lat) + dlat);
  double dlon = 360.0;
  // Close to a pole the cosine nears zero and the quotient grows without bound, so from 89 degrees
  // on dlon stays at 360 and the box covers every longitude.
  if (top < 89.0) dlon = std::min(360.0, dlat / std::cos(top * M_PI / 180.0));
  return geo::BBox{p.lon - dlon, p.lat - dlat, p.lon + dlon, p.lat + dlat};
}

// Measures every source against every target without a grid, so the cost grows with the product of
// the two counts. spec.max_m must be set, which compare_selection checks before the distance
// method starts.
Expected<Groups, std::string> compare_closest(const DirGraph& g, const std::vector<uint32_t>& sources,
                                              const std::string& source_type, const std::vector<uint32_t>& targets,
                                              const std::string& target_type, const CompareSpec& spec) {
  struct Side {
    uint32_t node;
    std::optional<geo::Geometry> geometry;
    std::optional<geo::LatLon> point;
  };
  auto sides = [&](const std::vector<uint32_t>& nodes, const std::string& type) {
    const SpatialConfig* config = g.get_spatial_config(type);
    const std::optional<std::string> field = spec.geometry ? spec.geometry : config ? config->geometry : std::nullopt;
    std::vector<Side> out;
    for (uint32_t n : nodes) {
      const NodeData* d = g.node_weight(n);
      if (!d) continue;
      Side s{n, field ? node_geometry(*d, *field) : std::nullopt, std::nullopt};
      if (s.geometry)
        if (auto c = geo::geometry_centroid(*s.geometry)) s.point = *c;
      out.push_back(std::move(s));
    }
    return out;
  };
  const std::vector<Side> src = sides(sources, source_type), tgt = sides(targets, target_type);
  auto measure = [](const Side& a, const Side& b) -> std::optional<double> {
    auto ok = [](const geo::GeoResult<double>& r) { return r ? std::optional<double>(*r) : std::nullopt; };
    if (a.geometry && b.geometry) {
      if (a.point && b.point) {
        // With centroids on both sides, each centroid is measured to the other shape and the
        // smaller result is kept, so this is not an edge-to-edge distance. If one measurement
        // fails, the other is used alone.
        auto x = ok(geo::point_geometry_distance_m(a.point->lat, a.point->lon, *b.geometry));
        auto y = ok(geo::point_geometry_distance_m(b.point->lat, b.point->lon, *a.geometry));
        if (x && y) return std::min(*x, *y);
        return x ? x : y;
      }
      if (a.point) return ok(geo::point_geometry_distance_m(a.point->lat, a.point->lon, *b.geometry));
      if (b.point) return ok(geo::point_geometry_distance_m(b.point->lat, b.point->lon, *a.geometry));
      // Reached only when neither shape has a centroid.
      return ok(geo::geometry_distance_m(*a.geometry, *b.geometry));
    }
    if (a.geometry && b.point) return ok(geo::point_geometry_distance_m(b.point->lat, b.point->lon, *a.geometry));
    if (b.geometry && a.point) return ok(geo::point_geometry_distance_m(a.point->lat, a.point->lon, *b.geometry));
    if (a.point && b.point) return geo::geodesic_distance_m(a.point->lat, a.point->lon, b.point->lat, b.point->lon);
    return std::nullopt;
  };
  Groups out;
  for (const Side& s : src) {
    std::vector<uint32_t> kept;
    for (const Side& t : tgt)
      if (auto d = measure(s, t); d && *d <= *spec.max_m) kept.push_back(t.node);
    if (!kept.empty()) out.emplace_back(s.node, std::move(kept));
  }
  return out;
}

Expected<Groups, std::string> compare_distance(const DirGraph& g, const Selection& sel, const std::string& target,
                                               const CompareSpec& spec) {
  OB_ASSIGN_OR_RETURN(Sources src, compare_sources(g, sel));
  OB_ASSIGN_OR_RETURN(std::vector<uint32_t> targets, compare_targets(g, target));
  const std::vector<uint32_t> sources = distinct(src.nodes);
  if (spec.resolve == ResolveMode::Closest) return compare_closest(g, sources, src.type, targets, target, spec);
  // Dereferenced without a check, so callers must have made sure that max_m is set.
  const double max_m = *spec.max_m;
  const std::vector<Located> points = target_points(g, targets, target, spec);
  std::vector<Located> from = target_points(g, sources, src.type, spec);
  std::vector<uint32_t> source_nodes;
  // Sources without a point are gone from `from`, so the ids are rebuilt to stay in step with
  // hits.
  for (const Located& s : from) source_nodes.push_back(s.node);
  std::vector<std::vector<uint32_t>> hits(from.size());
  // Written as a negation so that NaN is caught along with negative distances; both give no
  // groups.
  if (!(max_m >= 0)) return collect_groups(source_nodes, std::move(hits));
  const PointGrid grid(points);
  std::vector<uint32_t> found;
  for (size_t i = 0; i < from.size(); ++i) {
    const geo::LatLon& at = from[i].at;
    const geo::BBox box = reach_box(at, max_m);
    found.clear();
    auto test = [&](uint32_t p) {
      // The box only preselects; the geodesic distance decides, and a target exactly at max_m is
      // kept.
      if (geo::geodesic_distance_m(at.lat, at.lon, points[p].at.lat, points[p].at.lon) <= max_m) found.push_back(p);
    };
    grid.visit(box, test);
    // A rectangle reaching past the antimeridian is also probed one turn
    // away (points lie within +-180).
    if (box.min_x < -180.0) grid.visit(geo::BBox{box.min_x + 360.0, box.min_y, box.max_x + 360.0, box.max_y}, test);
    // For a source at longitude 179.9 with a reach of 0.2 degrees, the box runs from 179.7 to
    // 180.1. Shifted, it runs from -180.3 to -179.9 and finds a target at -179.95 just across the
    // line.
    if (box.max_x > 180.0) grid.visit(geo::BBox{box.min_x - 360.0, box.min_y, box.max_x - 360.0, box.max_y}, test);
    std::sort(found.begin(), found.end());
    // Near a pole the box is wider than a full turn, so a shifted probe can meet the same point
    // again. unique removes only neighbouring repeats and therefore depends on the sort before it,
    // which also restores target order.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (uint32_t p : found) hits[i].push_back(points[p].node);
  }
  return collect_groups(source_nodes, std::move(hits));
}

Expected<Groups, std::string> compare_text(const DirGraph& g, const Selection& sel, const std::string& target,
                                           const CompareSpec& spec) {
  OB_ASSIGN_OR_RETURN(Sources src, compare_sources(g, sel));
  OB_ASSIGN_OR_RETURN(std::vector<uint32_t> targets, compare_targets(g, target));
  // Must be set; compare_selection checks it before the call.
  const std::string& property = *spec.property;
  auto missing = [&](const std::string& type) {
    return "No embeddings found for type '" + type + "', property '" + property + "'. Use set_embedder() first.";
  };
  const EmbeddingStore* from = find_embedding_store(g.embeddings, src.type, embedding_store_key(property));
  if (!from) return unexpected(missing(src.type));
  const EmbeddingStore* to = find_embedding_store(g.embeddings, target, embedding_store_key(property));
  if (!to) return unexpected(missing(target));
  // Stays cosine when the spec names no metric or one that is not matched below.
  VectorMetric metric = VectorMetric::Cosine;
  if (spec.metric == "dot_product") metric = VectorMetric::DotProduct;
  else if (spec.metric == "euclidean") metric = VectorMetric::Euclidean;
  else if (spec.metric == "poincare") metric = VectorMetric::Poincare;
  const VectorKernel kernel = vector_kernel(metric);
  // Narrowed to float because the kernel returns float. Against the double 0.7, a float score of
  // 0.7 (stored as about 0.69999999) would fail its own threshold.
  const auto minimum = static_cast<float>(spec.threshold.value_or(0.0));
  Groups out;
  for (uint32_t s : distinct(src.nodes)) {
    auto a = from->get(s);
    if (!a) continue;
    std::vector<uint32_t> kept;
    for (uint32_t t : targets) {
      // When source and target type are the same, the node would otherwise be scored against
      // itself.
      if (t == s) continue;
      auto b = to->get(t);
      if (!b) continue;
      const float score = kernel(a->data(), a->size(), b->data(), b->size());
      if (score >= minimum) kept.push_back(t);
    }
    if (!kept.empty()) out.emplace_back(s, std::move(kept));
  }
  return out;
}

// Anything that is not a number counts as 0.0: a missing property, unparsable text or another kind
// of value. Numeric text such as "12.5" counts as its number. A missing feature thus cannot be
// told from a real zero in the clustering.
double feature_value(const NodeData& d, const std::string& name) {
  auto v = d.properties.get(intern_key(name));
  if (!v) return 0.0;
  const Value& x = v->get();
  if (x.is(ValueTag::Int64)) return static_cast<double>(x.as_int64());
  if (x.is(ValueTag::Float64)) return x.as_float64();
  if (x.is(ValueTag::String)) return geo::parse_float_text(x.as_string()).value_or(0.0);
  return 0.0;
}

Expected<void, std::string> compare_cluster(const DirGraph& g, Selection& sel,
                                            const std::optional<std::string>& target, const CompareSpec& spec) {
  if (!spec.algorithm) return unexpected(std::string("method 'cluster' requires 'algorithm' (e.g. 'kmeans')"));
  if (!spec.features) return unexpected(std::string("method 'cluster' requires 'features'"));
  const SelectionLevel* level = sel.current();
  if (!level) return unexpected(std::string("No source level for cluster traversal"));
  std::vector<uint32_t> sources = level->flat_nodes();
  if (sources.empty()) return unexpected(std::string("No source nodes for cluster traversal"));
  // The target type is not something to reach here but an optional filter on the sources
  // themselves.
  if (target) {
    std::erase_if(sources, [&](uint32_t n) {
      const NodeData* d = g.node_weight(n);
      return !d || g.interner.resolve(d->node_type) != *target;
    });
    if (sources.empty()) return unexpected(std::string("No nodes remain after type filter for clustering"));
  }
  const std::vector<std::string>& features = *spec.features;
  // A vacant slot gives a row of zeros rather than stopping the clustering.
  std::string type;
  for (uint32_t n : sources)
    if (const NodeData* d = g.node_weight(n)) {
      type = g.interner.resolve(d->node_type);
      break;
    }
  const SpatialConfig* config = g.get_spatial_config(type);
  // Holds only if both location fields are among the features; having one of them is not enough.
  const bool geographic = features.size() >= 2 && config && config->location &&
                          feature_position(features, config->location->first) &&
                          feature_position(features, config->location->second);
  // Row i must belong to sources[i], since the algorithms return row numbers that are mapped back
  // through that index. Leaving a node out of the rows would shift every later label to the wrong
  // node.
  algo::FeatureRows rows;
  rows.reserve(sources.size());
  for (uint32_t n : sources) {
    std::vector<double> row(features.size(), 0.0);
    if (const NodeData* d = g.node_weight(n))
      for (size_t f = 0; f < features.size(); ++f) row[f] = feature_value(*d, features[f]);
    rows.push_back(std::move(row));
  }
  std::vector<std::pair<uint64_t, int64_t>> labels;
  if (*spec.algorithm == "kmeans") {
    if (!spec.k) return unexpected(std::string("method='cluster' with algorithm='kmeans' requires k parameter"));
    // K-means receives the raw rows, so a feature with a wide numeric range weighs more here than
    // after the normalising done for DBSCAN.
    for (auto [i, c] : algo::kmeans(rows, *spec.k, 100)) labels.emplace_back(i, static_cast<int64_t>(c));
  } else if (*spec.algorithm == "dbscan") {
    if (!spec.eps) return unexpected(std::string("method='cluster' with algorithm='dbscan' requires eps parameter"));
    algo::DistanceMatrix m;
    // In the geographic case only the two coordinates enter the distance; further features have no
    // influence.
    if (geographic) {
      const size_t lat = feature_position(features, config->location->first).value_or(0);
      const size_t lon = feature_position(features, config->location->second).value_or(1);
      std::vector<algo::GeoPoint> points;
      for (const auto& r : rows) points.push_back({r[lat], r[lon]});
      m = algo::geo_distance_matrix(points);
    } else {
      // Rescales the rows in place, so the original feature values are gone after this.
      algo::normalize_features(rows);
      m = algo::feature_distance_matrix(rows);
    }
    labels = algo::dbscan(m, *spec.eps, spec.min_samples.value_or(5));
  } else {
    return unexpected("Unknown clustering algorithm: '" + *spec.algorithm + "'. Valid: 'kmeans', 'dbscan'");
  }
  // Clusters in the order of their first member; a cluster of one is no
  // group of its own: every such member joins the parentless group.
  std::vector<int64_t> order;
  absl::flat_hash_map<int64_t, std::vector<uint32_t>> members;
  // With sources 7, 8, 9, 5 labelled 0, 1, 0, 2, cluster 0 holds 7 and 9 while 8 and 5 stand
  // alone. The level then has 9 under parent 7, and 8 and 5 in the group without a parent. A row
  // that got no label ends up in no group.
  for (auto [i, c] : labels) {
    auto [it, fresh] = members.try_emplace(c);
    if (fresh) order.push_back(c);
    it->second.push_back(sources[i]);
  }
  SelectionLevel out;
  out.chosen = true;
  out.operations.push_back(
      SelectionOperation::custom("compare(method='cluster', algorithm='" + *spec.algorithm + "')"));
  std::vector<uint32_t> singles;
  for (int64_t c : order) {
    const std::vector<uint32_t>& m = members[c];
    if (m.size() == 1) {
      singles.push_back(m.front());
      continue;
    }
    // The first member becomes the parent and is not repeated among its own children.
    out.groups.push_back(SelectionGroup{m.front(), std::vector<uint32_t>(m.begin() + 1, m.end())});
  }
  if (!singles.empty()) {
    // Row order: the order the members were met in.
    absl::flat_hash_map<uint32_t, size_t> row_of;
    // try_emplace keeps the first row met for a node that stands in the sources more than once.
    for (auto [i, c] : labels) row_of.try_emplace(sources[i], i);
    std::stable_sort(singles.begin(), singles.end(), [&](uint32_t a, uint32_t b) { return row_of[a] < row_of[b]; });
    out.groups.push_back(SelectionGroup{std::nullopt, std::move(singles)});
  }
  sel.levels_mut().push_back(std::move(out));
  return {};
}

std::string requires_target(const std::string& method) {
  return "method '" + method + "' requires a target_type (first arg to traverse)";
}

}  // namespace

Expected<void, std::string> compare_selection(const DirGraph& graph, Selection& selection,
                                              const std::optional<std::string>& target_type,
                                              const CompareSpec& spec, const ConditionMap* filter,
                                              const SortSpec* sort, std::optional<uint64_t> limit) {
  const std::string& m = spec.type;
  // Cluster is handled before the target check because its target is optional. It appends its own
  // level, so filter, sort and limit play no part in it.
  if (m == "cluster") return compare_cluster(graph, selection, target_type, spec);
  // The name is checked before the target, so an unknown method is reported as such even when no
  // target was given.
  if (m != "contains" && m != "intersects" && m != "distance" && m != "text_score")
    return unexpected("Unknown traversal method: '" + m +
                      "'. Valid: 'contains', 'intersects', 'distance', 'text_score', 'cluster'");
  if (!target_type) return unexpected(requires_target(m));
  Expected<Groups, std::string> groups = Groups{};
  if (m == "contains") {
    groups = compare_contains(graph, selection, *target_type, spec);
  } else if (m == "intersects") {
    groups = compare_intersects(graph, selection, *target_type, spec);
  } else if (m == "distance") {
    // compare_distance and compare_closest dereference max_m unchecked and depend on this test.
    if (!spec.max_m) return unexpected(std::string("method 'distance' requires 'max_m' (dict) or max_distance_m parameter"));
    groups = compare_distance(graph, selection, *target_type, spec);
  } else {
    if (!spec.property) return unexpected(std::string("method 'text_score' requires 'property'"));
    groups = compare_text(graph, selection, *target_type, spec);
  }
  // The methods above see the selection as const, so returning here leaves it as it was.
  if (!groups) return unexpected(std::move(groups).error());
  push_compare_level(graph, selection, std::move(*groups), m, filter, sort, limit);
  return {};
}

}  // namespace ombrix
