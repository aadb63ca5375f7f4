// Node and relationship properties for the Cypher evaluators: single names
// (virtual id/title/type names, id and title aliases, the spatial properties
// of a type) and whole NodeValue / RelValue / PathValue values.
//
// Every backend of this build is read through the general storage
// operations; a backend that keeps node properties outside the records would
// get its own direct branch here.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/storage/disk/read_step.h"

namespace ombrix::cypher {
namespace {

// The config maps hash with absl's own string_view.
absl::string_view sv(std::string_view s) { return absl::string_view(s.data(), s.size()); }

bool is_type_name_alias(std::string_view name) {
  return name == "type" || name == "label" || name == "node_type";
}

// A stored coordinate as a double; none for anything that is not a number.
std::optional<double> coordinate(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return static_cast<double>(v.as_unique_id());
    case ValueTag::Int64: return static_cast<double>(v.as_int64());
    case ValueTag::Float64: return v.as_float64();
    default: return std::nullopt;
  }
}

// A Point from two stored fields, when both hold numbers.
std::optional<Value> stored_point(const NodeData& node, const std::pair<std::string, std::string>& fields) {
  auto lat = node.properties.get_owned(intern_key(fields.first));
  if (!lat) return std::nullopt;
  auto lon = node.properties.get_owned(intern_key(fields.second));
  if (!lon) return std::nullopt;
  auto la = coordinate(*lat);
  auto lo = coordinate(*lon);
  if (!la || !lo) return std::nullopt;
  return Value::point(*la, *lo);
}

// The spatial virtual properties of a type: the location pair, the geometry
// field, then the named points and shapes. A step that finds nothing hands
// on to the next.
std::optional<Value> spatial_property(const SpatialConfig& config, const NodeData& node, std::string_view name) {
  if (name == "location" && config.location) {
    if (auto p = stored_point(node, *config.location)) return p;
  }
  if (name == "geometry" && config.geometry) {
    if (auto v = node.properties.get_owned(intern_key(*config.geometry))) return v;
  }
  if (auto it = config.points.find(sv(name)); it != config.points.end()) {
    if (auto p = stored_point(node, it->second)) return p;
  }
  if (auto it = config.shapes.find(sv(name)); it != config.shapes.end()) {
    if (auto v = node.properties.get_owned(intern_key(it->second))) return v;
  }
  return std::nullopt;
}

// Whether edge `e` joins `a` and `b`, in either direction.
bool edge_joins(const DirGraph& graph, uint32_t e, uint32_t a, uint32_t b) {
  auto ends = graph.graph.edge_endpoints(e);
  if (!ends) return false;
  return (ends->first == a && ends->second == b) || (ends->first == b && ends->second == a);
}

// The connection a hop from `prev` to `next` took: the recorded one while it
// still joins the two nodes, else the first connection between them,
// outgoing from `prev` before incoming.
std::optional<uint32_t> hop_edge(const DirGraph& graph, uint32_t prev, const PathHop& hop) {
  if (hop.edge != kNoEdge && edge_joins(graph, hop.edge, prev, hop.node)) return hop.edge;
  if (auto e = graph.graph.find_edge(prev, hop.node)) return *e;
  if (auto e = graph.graph.find_edge(hop.node, prev)) return *e;
  return std::nullopt;
}

// The row's constant for one matcher that refers to it; `In` of nothing when
// the row has no usable value.
PropertyMatcher resolve_matcher(const CypherExecutor& ex, const PropertyMatcher& m, const BindingRow& row) {
  auto constant = [](Value v) {
    if (v.is_null()) return PropertyMatcher{PropertyMatcher::In{}};
    return PropertyMatcher{PropertyMatcher::Equals{std::move(v)}};
  };
  if (const auto* var = m.get_if<PropertyMatcher::EqualsVar>()) {
    const Value* bound = row.values.get(var->name);
    return constant(bound ? *bound : Value::null());
  }
  if (const auto* np = m.get_if<PropertyMatcher::EqualsNodeProp>()) {
    auto idx = element_node(row, np->var);
    if (!idx) return constant(Value::null());
    const NodeData* node = ex.graph().node_weight(*idx);
    if (!node) return constant(Value::null());
    return constant(resolve_node_property(ex.graph(), *idx, *node, np->prop));
  }
  return m;
}

bool refers_to_row(const std::optional<PropertyMatchers>& props) {
  if (!props) return false;
  for (const auto& [name, m] : *props) {
    if (m.get_if<PropertyMatcher::EqualsVar>() || m.get_if<PropertyMatcher::EqualsNodeProp>()) return true;
  }
  return false;
}

void resolve_matchers(const CypherExecutor& ex, std::optional<PropertyMatchers>& props, const BindingRow& row) {
  if (!refers_to_row(props)) return;
  for (auto& [name, m] : *props) m = resolve_matcher(ex, m, row);
}

}  // namespace

const std::string& type_name_of(const DirGraph& graph, InternedKey key) { return graph.interner.resolve(key); }

Value node_id_value(const DirGraph&, uint32_t, const NodeData& node) { return node.id_view().to_owned(); }

Value node_title_value(const DirGraph&, uint32_t, const NodeData& node) { return node.title_view().to_owned(); }

namespace {

// The virtual fields a name reads once the type's aliases are applied.
bool is_id_field(std::string_view mapped) { return mapped == "id"; }
bool is_title_field(std::string_view mapped) { return mapped == "title" || mapped == "name"; }

}  // namespace

Value resolve_node_property(const DirGraph& graph, uint32_t node_index, const NodeData& node,
                            std::string_view name) {
  return NodePropertyReader::read_node(graph, node_index, node,
                                       NodePropertyReader::type_read(graph, node.node_type, name, false));
}

NodePropertyReader::TypeRead NodePropertyReader::type_read(const DirGraph& graph, InternedKey type,
                                                           std::string_view name, bool with_spatial) {
  TypeRead r;
  r.type = type;
  r.type_name = &type_name_of(graph, type);
  r.mapped = graph.resolve_field_alias(*r.type_name, name);
  // The virtual names come before stored properties of the same name; a
  // stored type name reads back.
  if (is_id_field(r.mapped)) {
    r.field = Field::Id;
  } else if (is_title_field(r.mapped)) {
    r.field = Field::Title;
  } else if (is_type_name_alias(r.mapped)) {
    r.field = Field::TypeAlias;
  } else {
    r.key = intern_key(r.mapped);
    if (with_spatial) {
      r.spatial_known = true;
      r.spatial = graph.get_spatial_config(*r.type_name);
    }
  }
  return r;
}

Value NodePropertyReader::read_node(const DirGraph& graph, uint32_t node_index, const NodeData& node,
                                    const TypeRead& r) {
  switch (r.field) {
    case Field::Id: return node_id_value(graph, node_index, node);
    case Field::Title: return node_title_value(graph, node_index, node);
    case Field::TypeAlias: return graph.type_alias_value(node_index, r.mapped, *r.type_name);
    case Field::Stored: break;
  }
  if (auto v = node.properties.get_owned(r.key)) return std::move(*v);
  const SpatialConfig* spatial = r.spatial_known ? r.spatial : graph.get_spatial_config(*r.type_name);
  if (spatial) {
    if (auto v = spatial_property(*spatial, node, r.mapped)) return std::move(*v);
  }
  return Value::null();
}

// What depends only on the node's type (the aliases, the key, the spatial
// fields) is looked up once per type.
const NodePropertyReader::TypeRead& NodePropertyReader::read_of(InternedKey type) {
  for (const TypeRead& r : types_)
    if (r.type == type) return r;
  types_.push_back(type_read(graph_, type, name_, true));
  return types_.back();
}

Value NodePropertyReader::read(uint32_t node_index) {
  const NodeData* node = graph_.node_weight(node_index);
  if (!node) return Value::null();
  return read_node(graph_, node_index, *node, read_of(node->node_type));
}

Value resolve_edge_property(const DirGraph& graph, uint32_t edge_index, std::string_view name) {
  // The answer owns its values: the record goes with this read.
  DiskReadStep step(graph.graph);
  if (name == "type" || name == "connection_type") {
    const EdgeRecord* edge = graph.graph.edge_weight(edge_index);
    return edge ? Value::string(type_name_of(graph, edge->connection_type)) : Value::null();
  }
  if (auto v = graph.graph.edge_property(edge_index, intern_key(name))) return v->to_owned();
  return Value::null();
}

std::optional<NodeValue> build_node_value(const DirGraph& graph, uint32_t node_index) {
  // The answer owns its values: the record goes with this read.
  DiskReadStep step(graph.graph);
  const NodeData* node = graph.node_weight(node_index);
  if (!node) return std::nullopt;
  const std::string& type = type_name_of(graph, node->node_type);

  ValueMap props;
  props.insert("id", node_id_value(graph, node_index, *node));
  props.insert("title", node_title_value(graph, node_index, *node));
  props.insert("type", graph.type_alias_value(node_index, "type", type));
  auto add_stored = [&](InternedKey key, Value v) {
    const std::string& name = graph.interner.resolve(key);
    if (name == "id" || name == "type" || name == "title") return;
    props.insert(name, std::move(v));
  };
  if (const auto* col = node->properties.as_columnar()) {
    for (auto& [key, v] : col->cell->store->row_properties(col->row)) add_stored(key, std::move(v));
  } else {
    node->properties.for_each_pair([&](InternedKey key, const Value& v) { add_stored(key, v); });
  }
  // Declared names the stored layout does not list: the id and title columns
  // under the names they were loaded with, spatial names, and the like.
  if (const TypeNameMap* declared = graph.get_node_type_metadata(type)) {
    for (const auto& [name, kind] : *declared) {
      if (name == "id" || name == "type" || name == "title" || props.find(name)) continue;
      Value v = resolve_node_property(graph, node_index, *node, name);
      if (!v.is_null()) props.insert(name, std::move(v));
    }
  }
  return NodeValue{node_index, {type}, std::move(props)};
}

std::optional<RelValue> build_rel_value(const DirGraph& graph, uint32_t edge_index) {
  // The answer owns its values: the record goes with this read.
  DiskReadStep step(graph.graph);
  const EdgeRecord* edge = graph.graph.edge_weight(edge_index);
  if (!edge) return std::nullopt;
  auto ends = graph.graph.edge_endpoints(edge_index);
  if (!ends) return std::nullopt;
  ValueMap props;
  const PropertyPairs pairs = graph.graph.edge_properties(edge_index);
  for (const auto& [key, unused] : pairs) {
    // By name, so a key the interner lacks ("<unknown>") finds no pair.
    const std::string& name = graph.interner.resolve(key);
    const InternedKey named = intern_key(name);
    for (const auto& [k, v] : pairs)
      if (k == named) {
        props.insert(name, v);
        break;
      }
  }
  return RelValue{edge_index, ends->first, ends->second, type_name_of(graph, edge->connection_type),
                  std::move(props)};
}

PathValue build_path_value(const PathBinding& path, const DirGraph& graph) {
  PathValue out;
  out.nodes.reserve(path.hops.size() + 1);
  out.rels.reserve(path.hops.size());
  if (auto n = build_node_value(graph, path.start)) out.nodes.push_back(std::move(*n));
  uint32_t prev = path.start;
  for (const PathHop& hop : path.hops) {
    if (auto e = hop_edge(graph, prev, hop)) {
      if (auto r = build_rel_value(graph, *e)) out.rels.push_back(std::move(*r));
    }
    if (auto n = build_node_value(graph, hop.node)) out.nodes.push_back(std::move(*n));
    prev = hop.node;
  }
  return out;
}

void node_refs_to_ids(const DirGraph& graph, std::vector<std::vector<Value>>& rows) {
  for (auto& row : rows) {
    for (Value& v : row) {
      if (!v.is(ValueTag::NodeRef)) continue;
      uint32_t idx = v.as_node_ref();
      const NodeData* node = graph.node_weight(idx);
      v = node ? node_id_value(graph, idx, *node) : Value::null();
    }
  }
}

bool pattern_refers_to_row(const Pattern& pattern) {
  for (const PatternElement& el : pattern.elements) {
    const auto& props = std::visit([](const auto& e) -> const std::optional<PropertyMatchers>& { return e.properties; },
                                   el);
    if (refers_to_row(props)) return true;
  }
  return false;
}

Pattern resolve_pattern_properties(const CypherExecutor& ex, const Pattern& pattern, const BindingRow& row) {
  Pattern out = pattern;
  for (PatternElement& el : out.elements) {
    std::visit([&](auto& e) { resolve_matchers(ex, e.properties, row); }, el);
  }
  return out;
}

}  // namespace ombrix::cypher
