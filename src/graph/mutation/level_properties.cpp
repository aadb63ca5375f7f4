/*
 * Derives property values along the levels of a selection and writes them back to the graph. Type
 * names are first mapped to levels and nodes to their parents; the computing step then walks the
 * listings of a target level, finds each one's ancestor at the source level, and copies, measures
 * or aggregates between the two. It only reads the graph and gathers its results in a pending set,
 * so no spec sees a value another spec has just produced. A separate step applies that set through
 * a node batch and records metadata and index changes.
 */
#include "graph/mutation/level_properties.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "graph/core/geometry/geometry.h"
#include "graph/core/geometry/measures.h"
#include "graph/core/node_location.h"
#include "graph/dir_graph.h"
#include "graph/mutation/batch.h"
#include "graph/mutation/maintain.h"

namespace ombrix {

namespace {

// Returns a view into the argument, so the text must outlive the result. An all-blank text gives
// an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The ancestor at level `source` of a node listed in `group` of the target
// level `target`: up from the group's own parent, so that every listing
// counts for the ancestor of the group that lists it.
std::optional<uint32_t> listing_ancestor(uint32_t node, const SelectionGroup& group, size_t target, size_t source,
                                         const ParentMaps& maps) {
  // With equal levels a node is its own ancestor, so a spec may also read from the target level
  // itself.
  if (source == target) return node;
  if (source > target || !group.parent) return std::nullopt;
  // The group's parent sits one level up, hence `target - 1`, which cannot wrap because source <
  // target here. With target 2 and source 0, the search starts at the parent on level 1 and takes
  // one step through maps[1].
  return find_ancestor(*group.parent, target - 1, source, maps);
}

// Yields a shape only when the configured property holds a String that parses as WKT; any other
// case gives none instead of an error.
std::optional<geo::Geometry> ancestor_geometry(const DirGraph& graph, const NodeData& node, const SpatialConfig* config) {
  if (!config || !config->geometry) return std::nullopt;
  auto v = node.properties.get(intern_key(*config->geometry));
  if (!v || !v->get().is(ValueTag::String)) return std::nullopt;
  auto g = geo::parse_wkt(v->get().as_string());
  if (!g) return std::nullopt;
  (void)graph;
  return std::move(*g);
}

std::optional<geo::LatLon> node_location(const DirGraph& graph, const NodeData& node, const SpatialConfig* config) {
  if (!config) return std::nullopt;
  // A configured location is decisive: if either coordinate is missing or unusable the node has no
  // location, and the geometry is not tried. The centroid serves only types without a location
  // pair.
  if (config->location) {
    auto coordinate = [&](const std::string& name) -> std::optional<double> {
      auto v = node.properties.get(intern_key(name));
      return v ? location_coordinate(v->get()) : std::nullopt;
    };
    auto lat = coordinate(config->location->first);
    auto lon = coordinate(config->location->second);
    if (lat && lon) return geo::LatLon{*lat, *lon};
    return std::nullopt;
  }
  auto g = ancestor_geometry(graph, node, config);
  if (!g) return std::nullopt;
  auto c = geo::geometry_centroid(*g);
  if (!c) return std::nullopt;
  return *c;
}

const SpatialConfig* spatial_config_of(const DirGraph& graph, const NodeData& node) {
  return graph.get_spatial_config(graph.interner.resolve(node.node_type));
}

// The numbers of an aggregate: Int64, Float64 and Strings that are numbers.
std::optional<double> aggregate_number(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: return static_cast<double>(v.as_int64());
    case ValueTag::Float64: return v.as_float64();
    case ValueTag::String: return geo::parse_float_text(v.as_string());
    default: return std::nullopt;
  }
}

// Expects trimmed text, since the function is chosen by prefix. `members` counts listings and `xs`
// holds just the values that were numbers, so the two can differ.
Value aggregate_value(std::string_view expr, size_t members, const std::vector<double>& xs) {
  if (expr == "count(*)") return Value::int64(static_cast<int64_t>(members));
  auto starts = [&](std::string_view p) { return expr.substr(0, p.size()) == p; };
  // Handled before the empty check, so collecting no numbers gives an empty string where the other
  // functions give Null.
  if (starts("collect(")) {
    std::string out;
    for (size_t i = 0; i < xs.size(); ++i) {
      if (i) out += ", ";
      out += format_float_plain(xs[i]);
    }
    return Value::string(std::move(out));
  }
  if (xs.empty()) return Value::null();
  double sum = 0;
  for (double x : xs) sum += x;
  const double n = static_cast<double>(xs.size());
  if (starts("sum(")) return Value::float64(sum);
  if (starts("mean(") || starts("avg(")) return Value::float64(sum / n);
  if (starts("min(") || starts("max(")) {
    const bool is_min = starts("min(");
    std::optional<double> best;
    for (double x : xs) {
      // NaN is skipped so that it cannot stick as the best value; NaN comes out only when every
      // value is NaN. Sum and mean do not skip it.
      if (std::isnan(x)) continue;
      if (!best || (is_min ? x < *best : x > *best)) best = x;
    }
    return Value::float64(best.value_or(std::numeric_limits<double>::quiet_NaN()));
  }
  // std: the sample form; 0.0 for one value.
  if (xs.size() == 1) return Value::float64(0.0);
  const double mean = sum / n;
  double sq = 0;
  for (double x : xs) sq += (x - mean) * (x - mean);
  // Divides by n - 1, which the single-value return above keeps from being zero. For 1, 3, 5 the
  // mean is 3 and the squares add up to 8, so the result is sqrt(8 / 2) = 2.
  return Value::float64(std::sqrt(sq / (n - 1)));
}

// The property between the first "(" and the last ")", blanks removed.
std::optional<std::string> inner_property(std::string_view expr) {
  if (expr == "count(*)") return std::nullopt;
  // Searching the close from the end keeps inner brackets: "sum(a(b))" gives "a(b)". Empty
  // brackets, as in "sum()", give none.
  const size_t open = expr.find('('), close = expr.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) return std::nullopt;
  std::string p;
  for (char c : expr.substr(open + 1, close - open - 1))
    if (!std::isspace(static_cast<unsigned char>(c))) p += c;
  if (p.empty()) return std::nullopt;
  return p;
}

}  // namespace

// Levels are visited from the top and try_emplace keeps the first entry, so a type found on
// several levels maps to the shallowest one.
TypeLevels build_type_levels(const DirGraph& graph, const Selection& selection) {
  TypeLevels out;
  const auto& levels = selection.levels();
  for (size_t i = 0; i < levels.size(); ++i)
    for (const SelectionGroup& g : levels[i].groups)
      for (uint32_t n : g.nodes)
        if (const NodeData* d = graph.node_weight(n)) out.try_emplace(graph.interner.resolve(d->node_type), i);
  return out;
}

// maps[i] leads from a node on level i to its parent on level i - 1. A node listed under several
// parents keeps only the last one, which is why listing_ancestor takes its first step from the
// group instead of from here.
ParentMaps build_parent_maps(const Selection& selection) {
  ParentMaps maps(selection.levels().size());
  for (size_t i = 0; i < selection.levels().size(); ++i)
    for (const SelectionGroup& g : selection.levels()[i].groups)
      if (g.parent)
        for (uint32_t n : g.nodes) maps[i].insert_or_assign(n, *g.parent);
  return maps;
}

std::optional<uint32_t> find_ancestor(uint32_t node, size_t from, size_t to, const ParentMaps& maps) {
  if (from == to) return node;
  if (to > from) return std::nullopt;
  uint32_t cur = node;
  // Each round moves up one level: going from 2 to 0 reads maps[2] for the node, then maps[1] for
  // its parent. A gap in the chain ends the search with none.
  for (size_t l = from; l > to; --l) {
    if (l >= maps.size()) return std::nullopt;
    auto it = maps[l].find(cur);
    if (it == maps[l].end()) return std::nullopt;
    cur = it->second;
  }
  return cur;
}

bool is_aggregate_expr(std::string_view text) {
  const std::string_view t = trim(text);
  // The shortest accepted prefixes, such as "sum(", have four characters.
  if (t.size() < 4) return false;
  if (t == "count(*)") return true;
  for (std::string_view p : {"sum(", "mean(", "avg(", "min(", "max(", "std(", "collect("})
    if (t.substr(0, p.size()) == p) return true;
  return false;
}

bool is_spatial_keyword(std::string_view text) {
  const std::string_view t = trim(text);
  return t == "distance" || t == "area" || t == "perimeter" || t == "centroid_lat" || t == "centroid_lon";
}

// Only "distance" uses both nodes; the other keywords measure the ancestor's geometry, so all
// nodes below one ancestor get the same value. None means there is nothing to write.
std::optional<Value> spatial_property_value(const DirGraph& graph, uint32_t node, uint32_t ancestor,
                                            std::string_view keyword) {
  const NodeData* n = graph.node_weight(node);
  const NodeData* a = graph.node_weight(ancestor);
  if (!n || !a) return std::nullopt;
  const SpatialConfig* ac = spatial_config_of(graph, *a);
  const std::string_view k = trim(keyword);
  if (k == "distance") {
    // Each end is located with its own type's configuration, as the two nodes may be of different
    // types.
    auto from = node_location(graph, *n, spatial_config_of(graph, *n));
    auto to = node_location(graph, *a, ac);
    if (!from || !to) return std::nullopt;
    return Value::float64(geo::geodesic_distance_m(from->lat, from->lon, to->lat, to->lon));
  }
  auto g = ancestor_geometry(graph, *a, ac);
  if (!g) return std::nullopt;
  if (k == "area" || k == "perimeter") {
    auto m = k == "area" ? geo::geometry_area_m2(*g) : geo::geometry_perimeter_m(*g);
    if (!m) return std::nullopt;
    return Value::float64(*m);
  }
  auto c = geo::geometry_centroid(*g);
  if (!c) return std::nullopt;
  // Everything that is not "centroid_lat" ends up as the longitude, so callers must check
  // is_spatial_keyword first.
  return Value::float64(k == "centroid_lat" ? c->lat : c->lon);
}

// A later value for the same node and name replaces the earlier one but keeps its position.
// `order` gets a node once, on its first write, so the result can be walked in a stable order that
// the hash map would not give.
void PendingPropertyWrites::set(uint32_t node, const std::string& name, Value v) {
  auto [it, fresh] = values.try_emplace(node);
  if (fresh) order.push_back(node);
  for (auto& [k, old] : it->second)
    if (k == name) {
      old = std::move(v);
      return;
    }
  it->second.emplace_back(name, std::move(v));
}

PendingPropertyWrites compute_level_properties(const DirGraph& graph, const Selection& selection,
                                               const PropertySpecs& specs, const TypeLevels& type_levels,
                                               const ParentMaps& parent_maps, size_t target_level) {
  PendingPropertyWrites out;
  const auto& levels = selection.levels();
  if (target_level >= levels.size() || levels[target_level].groups.empty()) return out;
  const SelectionLevel& target = levels[target_level];

  // Calls f(node, ancestor node data, ancestor index) for every listing of
  // the target level whose ancestor at `source` is a live node.
  auto each_listing = [&](size_t source, auto&& f) {
    for (const SelectionGroup& g : target.groups)
      for (uint32_t n : g.nodes) {
        // Resolved per listing, not per node: a node listed in two groups is visited twice, each
        // time with the ancestor of that group.
        auto a = listing_ancestor(n, g, target_level, source, parent_maps);
        if (!a) continue;
        const NodeData* ad = graph.node_weight(*a);
        if (ad) f(n, *ad, *a);
      }
  };

  // Named members, not structured bindings: the lambdas below capture them.
  for (const auto& entry : specs) {
    const std::string& type = entry.first;
    const PropertySpec& spec = entry.second;
    auto lit = type_levels.find(type);
    // A type with no live node in the selection has no level, and its spec is skipped without an
    // error.
    if (lit == type_levels.end()) continue;
    const size_t source = lit->second;
    switch (spec.kind) {
      case PropertySpec::Kind::CopyListed:
        each_listing(source, [&](uint32_t n, const NodeData& a, uint32_t) {
          for (const std::string& name : spec.names)
            if (auto v = a.properties.get(intern_key(name))) out.set(n, name, v->to_owned());
        });
        break;
      case PropertySpec::Kind::CopyAll:
        each_listing(source, [&](uint32_t n, const NodeData& a, uint32_t) {
          for (auto& [name, v] : a.properties_map(graph.interner)) out.set(n, name, std::move(v));
        });
        break;
      case PropertySpec::Kind::Derived:
        for (const auto& derived : spec.derived) {
          const std::string& new_name = derived.first;
          const std::string& text = derived.second;
          if (is_aggregate_expr(text)) {
            // Nothing on the target level has an ancestor below it, so each_listing would find no
            // member anyway.
            if (source > target_level) continue;
            const std::string expr(trim(text));
            const std::optional<std::string> inner = inner_property(expr);
            // The 0 is a filler that is never looked up: the lambda returns before using the key
            // when there is no inner property.
            const InternedKey inner_key = inner ? intern_key(*inner) : 0;
            // Remembers first-seen order, because the iteration order of the hash map is
            // unspecified and would leak into the write order.
            std::vector<uint32_t> ancestors;
            absl::flat_hash_map<uint32_t, std::pair<size_t, std::vector<double>>> groups;
            each_listing(source, [&](uint32_t n, const NodeData&, uint32_t a) {
              auto [it, fresh] = groups.try_emplace(a);
              if (fresh) ancestors.push_back(a);
              // Counted before the value is examined, so "count(*)" includes nodes without any
              // number.
              ++it->second.first;
              if (!inner) return;
              const NodeData* d = graph.node_weight(n);
              if (!d) return;
              if (auto v = d->properties.get(inner_key))
                if (auto x = aggregate_number(v->get())) it->second.second.push_back(*x);
            });
            for (uint32_t a : ancestors) {
              const auto& [members, xs] = groups[a];
              // Aggregates are written to the ancestor, while the copying and spatial branches
              // write to the listed node. An ancestor whose members hold no numbers still gets an
              // entry, for example Null for "sum(x)".
              out.set(a, new_name, aggregate_value(expr, members, xs));
            }
          } else if (is_spatial_keyword(text)) {
            each_listing(source, [&](uint32_t n, const NodeData&, uint32_t a) {
              if (auto v = spatial_property_value(graph, n, a, text)) out.set(n, new_name, std::move(*v));
            });
          } else {
            // Any other text names a property of the ancestor, copied under the new name. It is
            // looked up as given, without trimming.
            const InternedKey key = intern_key(text);
            each_listing(source, [&](uint32_t n, const NodeData& a, uint32_t) {
              if (auto v = a.properties.get(key)) out.set(n, new_name, v->to_owned());
            });
          }
        }
        break;
    }
  }
  return out;
}

// Returns the nodes written and the values handed over. Nodes no longer live are left out of both
// counts.
std::pair<uint64_t, uint64_t> apply_level_properties(DirGraph& graph, const PendingPropertyWrites& writes) {
  uint64_t nodes = 0, values = 0;
  // Metadata once per (type, name), as the other property writers record it.
  absl::flat_hash_map<std::string, TypeNameMap> metadata;
  NodeBatch batch(writes.order.size());
  for (uint32_t n : writes.order) {
    const NodeData* d = graph.node_weight(n);
    if (!d) continue;
    const auto& pairs = writes.values.at(n);
    // The reference is used only within this round; a later insertion into `metadata` may move its
    // entries.
    TypeNameMap& meta = metadata[graph.interner.resolve(d->node_type)];
    ExistingNodeItem item;
    item.node = n;
    item.mode = ConflictHandling::Update;
    for (const auto& [name, v] : pairs) {
      meta.emplace(name, property_update_type_name(v));
      item.properties.emplace_back(graph.interner.get_or_intern(name), v);
    }
    ++nodes;
    values += pairs.size();
    batch.add(std::move(item), graph);
  }
  for (auto& [type, meta] : metadata) graph.update_node_type_metadata(type, std::move(meta));
  batch.finish(graph);
  // Has to follow finish(): the touched nodes are gathered as the batch executes, so an earlier
  // call would miss updates still pending.
  graph.index_nodes_changed(batch.touched_nodes());
  return {nodes, values};
}

}  // namespace ombrix
