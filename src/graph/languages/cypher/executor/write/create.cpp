// CREATE: nodes and relationships of the clause's patterns, once per row.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_join.h"
#include "graph/core/value_operations.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/write/clauses.h"
#include "graph/mutation/validation.h"

namespace ombrix::cypher::write {
namespace {

// The metadata maps below are searched with absl::string_view. The view copies nothing, so it must
// not outlive the characters behind s.
absl::string_view sv(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Evaluated properties in written order; a repeated name keeps its first
// place and its last value.
using EvaluatedProps = std::vector<std::pair<std::string, Value>>;

// Evaluates in written order and stops at the first expression that fails, touching nothing in the
// graph. For {a: 1, b: 2, a: 3} the result is a = 3, b = 2. A null value stays in the list as an
// entry, so later steps have to test for it themselves.
ExecResult<EvaluatedProps> evaluate_properties(const CypherExecutor& ex, const PropertyList& props,
                                               const BindingRow& row) {
  EvaluatedProps out;
  out.reserve(props.size());
  for (const auto& prop : props) {
    const std::string& name = prop.first;
    auto v = ex.evaluate_expression(prop.second, row);
    if (!v) return unexpected(std::move(v.error()));
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
    if (it != out.end()) {
      it->second = std::move(*v);
    } else {
      out.emplace_back(name, std::move(*v));
    }
  }
  return out;
}

// Points into props, so the result is valid only while the list is unchanged. A property written
// as null yields a pointer to a null value; nullptr means the name was not written at all.
const Value* find_prop(const EvaluatedProps& props, std::string_view name) {
  for (const auto& [n, v] : props)
    if (n == name) return &v;
  return nullptr;
}

// Sorted so that the error messages list the types in the same order however the metadata map
// iterates.
std::vector<std::string> known_node_types(const DirGraph& g) {
  std::vector<std::string> out;
  for (const auto& [name, _] : g.node_type_metadata) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// These four names pass the schema check undeclared, and a schema that requires them is not
// enforced for them either.
bool skipped_by_schema(std::string_view name) {
  return name == "id" || name == "name" || name == "type" || name == "title";
}

// Checks the label first, then each property's name and type, then the required fields, and
// reports the first violation only. It reads the graph without changing it, so the caller can run
// it before an id is chosen or anything is stored.
ExecResult<void> check_node_schema(const DirGraph& g, const std::string& label, const EvaluatedProps& props) {
  const TypeNameMap* known = g.get_node_type_metadata(label);
  if (!known) {
    auto types = known_node_types(g);
    return unexpected("Schema violation: Unknown node type '" + label + "'." + closest_name(label, types) +
                      "\n  Valid types: " + absl::StrJoin(types, ", "));
  }
  std::vector<std::string> valid;
  for (const auto& [p, _] : *known) valid.push_back(p);
  std::sort(valid.begin(), valid.end());
  for (const auto& [name, value] : props) {
    // A null has no type to compare, so it passes even under a name the type does not declare.
    if (skipped_by_schema(name) || value.is_null()) continue;
    auto it = known->find(sv(name));
    if (it == known->end()) {
      return unexpected("Schema violation: Unknown property '" + name + "' on " + label + "." +
                        closest_name(name, valid) + "\n  Valid properties: " + absl::StrJoin(valid, ", "));
    }
    if (!schema_type_accepts(value.tag(), it->second)) {
      return unexpected("Schema violation: " + label + "." + name + " expects " +
                        normalize_schema_type(it->second) + ", got " + std::string(value_type_name(value)) + ".");
    }
  }
  // Required fields come from the separate schema definition, which may be absent or have no entry
  // for this label; then nothing is required. A field counts as given once the pattern names it.
  if (g.schema_definition) {
    auto it = g.schema_definition->node_schemas.find(sv(label));
    if (it != g.schema_definition->node_schemas.end()) {
      for (const std::string& required : it->second.required_fields) {
        if (skipped_by_schema(required) || find_prop(props, required)) continue;
        std::vector<std::string> names;
        for (const auto& [n, _] : props) names.push_back(n);
        std::string provided = names.empty() ? std::string("(none)") : sorted_joined(std::move(names));
        return unexpected("Schema violation: " + label + " nodes require '" + required +
                          "'. Properties provided: " + provided + ".");
      }
    }
  }
  return {};
}

// An id a node may carry: one the id index can file and find again.
bool usable_explicit_id(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    case ValueTag::String: return true;
    // NaN is the one float that differs from itself. It is refused because a lookup by equality
    // could not find it again.
    case ValueTag::Float64: return v.as_float64() == v.as_float64();
    default: return false;
  }
}

// The id of a new node of `label`: the pattern's own "id" when it gives one,
// else the next value of the graph's counter (at least the node bound) that
// no node of the type holds. The type's id index is built here and kept
// current by the caller, so the test stays cheap across many creations.
ExecResult<Value> choose_node_id(DirGraph& g, const std::string& label, const Value* explicit_id) {
  g.build_id_index_for_type(label);
  // An explicit null id counts as no id and falls through to the counter.
  if (explicit_id && !explicit_id->is_null()) {
    if (!usable_explicit_id(*explicit_id)) {
      return unexpected("CREATE node id must be an integer or a string, got " +
                        std::string(value_type_name(*explicit_id)));
    }
    // Ids are unique within a node type only: the same id under another label is no conflict.
    if (g.lookup_by_id(label, *explicit_id)) {
      return unexpected("CREATE node id " + value_to_string(*explicit_id) + " already exists for node type '" +
                        label + "'");
    }
    return *explicit_id;
  }
  // With next_created_id 5, a node bound of 8 and ids 8 and 9 taken in this type, the loop stops
  // at 10 and the counter becomes 11. The count runs in 64 bits so that it can step past the
  // largest 32-bit id and be refused below, instead of wrapping round to 0.
  uint64_t n = std::max<uint64_t>(g.next_created_id, g.graph.node_bound());
  while (n <= UINT32_MAX && g.lookup_by_id(label, Value::unique_id(static_cast<uint32_t>(n)))) ++n;
  if (n > UINT32_MAX) return unexpected(std::string("CREATE cannot assign a node id: every 32-bit id is in use"));
  // One counter serves every label. Explicit ids do not move it; the loop above steps over them
  // when it reaches them.
  g.next_created_id = n + 1;
  return Value::unique_id(static_cast<uint32_t>(n));
}

// Checks the relationship type, then that both endpoint types are known at all, then whether they
// fit this relationship type. The order gives an unknown type a message with the closest name
// before the general mismatch message can apply.
ExecResult<void> check_edge_schema(const DirGraph& g, const std::string& conn, const std::string& source_type,
                                   const std::string& target_type) {
  auto info = g.connection_type_metadata.find(sv(conn));
  if (info == g.connection_type_metadata.end()) {
    std::vector<std::string> conns;
    for (const auto& [name, _] : g.connection_type_metadata) conns.push_back(name);
    std::sort(conns.begin(), conns.end());
    return unexpected("Schema violation: Unknown edge type '" + conn + "'." + closest_name(conn, conns) +
                      "\n  Valid edge types: " + absl::StrJoin(conns, ", "));
  }
  auto types = known_node_types(g);
  if (!g.node_type_metadata.contains(sv(source_type))) {
    return unexpected("Schema violation: Unknown source node type '" + source_type + "' for " + conn + " edge." +
                      closest_name(source_type, types));
  }
  if (!g.node_type_metadata.contains(sv(target_type))) {
    return unexpected("Schema violation: Unknown target node type '" + target_type + "' for " + conn + " edge." +
                      closest_name(target_type, types));
  }
  const ConnectionTypeInfo& ci = info->second;
  // The two sides are tested independently: with sources A and B and targets C and D, A -> D
  // passes even if only A -> C and B -> D have been recorded.
  if (!ci.source_types.contains(sv(source_type)) || !ci.target_types.contains(sv(target_type))) {
    return unexpected("Schema violation: " + conn + " edges connect " + absl::StrJoin(ci.source_types, "|") + " -> " +
                      absl::StrJoin(ci.target_types, "|") + ", not " + source_type + " -> " + target_type + ".");
  }
  return {};
}

}  // namespace

const std::string& node_type_name(const DirGraph& graph, const NodeData& node) {
  return graph.interner.resolve(node.node_type);
}

std::string sorted_joined(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return absl::StrJoin(names, ", ");
}

// Mixed kinds match in either argument order: Int64 7 equals UniqueId 7. The range test must come
// before the cast, since 4294967303 would otherwise be cut down to 7 and match as well.
bool ids_equal(const Value& a, const Value& b) {
  if (Value::eq(a, b)) return true;
  const Value* i = a.is(ValueTag::Int64) ? &a : b.is(ValueTag::Int64) ? &b : nullptr;
  const Value* u = a.is(ValueTag::UniqueId) ? &a : b.is(ValueTag::UniqueId) ? &b : nullptr;
  return i && u && i->as_int64() >= 0 && i->as_int64() <= int64_t(UINT32_MAX) &&
         static_cast<uint32_t>(i->as_int64()) == u->as_unique_id();
}

// Evaluation, the schema check and the choice of id all come before the node is added, so a node
// refused there never enters the graph. Once it is added, the type list, the id index, the
// property indexes and the type metadata must all be brought up to date here, because later rows
// and clauses search through them.
ExecResult<uint32_t> create_node_checked(WriteContext& cx, const CreateNode& pattern, const BindingRow& row) {
  DirGraph& g = cx.graph;
  CypherExecutor ex(g, cx.params, std::nullopt);
  auto props = evaluate_properties(ex, pattern.properties, row);
  if (!props) return unexpected(std::move(props.error()));
  const std::string label = pattern.label.value_or("Node");

  if (g.schema_locked) {
    if (auto ok = check_node_schema(g, label, *props); !ok) return unexpected(std::move(ok.error()));
  }
  auto id = choose_node_id(g, label, find_prop(*props, "id"));
  if (!id) return unexpected(std::move(id.error()));

  Value title;
  // A name wins over a title when both are given. With neither, the title is built from label and
  // id, so a Person whose id prints as 12 becomes "Person_12".
  if (const Value* name = find_prop(*props, "name")) {
    title = *name;
  } else if (const Value* t = find_prop(*props, "title")) {
    title = *t;
  } else {
    title = Value::string(label + "_" + value_to_string(*id));
  }

  // Compact storage over the label's layout, which learns every name used.
  SharedSlots& layout = g.type_schemas[label];
  PropertyPairs pairs;
  pairs.reserve(props->size());
  for (auto& [name, value] : *props) {
    InternedKey key = g.interner.get_or_intern(name);
    if (!layout->slot_of(key)) {
      // Reached only for a name the layout lacks, so a node that uses known names leaves the
      // shared layout alone.
      if (auto slot = layout.make_mut().slot_or_insert(key); !slot) return unexpected(slot.error().message());
    }
    // The value is copied, not moved, because the property list is read again below to record the
    // types. An id, name or title from the pattern is stored here as a property too, besides the
    // record's own id and title.
    pairs.emplace_back(key, value);
  }
  InternedKey type_key = g.interner.get_or_intern(label);
  NodeData record(type_key, *id, std::move(title), PropertyStorage::compact_from_pairs(std::move(pairs), layout));
  auto index = g.graph.add_node(std::move(record));
  if (!index) return unexpected(index.error().message());
  const uint32_t n = *index;
  g.graph.clear_node_type_cache();
  // MERGE scans this list when no index answers, so a node missing from it would be created a
  // second time by a later row.
  g.type_indices.get_mut_or_insert(label).push_back(n);
  // The id index stays current instead of being dropped and rebuilt.
  if (auto ids = g.id_indices.remove(label)) {
    ids->insert(*id, n);
    // The index was taken out of the map above and has to be put back, or the next creation would
    // have to build it anew.
    g.id_indices.set_type(label, std::move(*ids));
  }
  g.index_node_changed(n);

  TypeNameMap kinds;
  // A null tells nothing about a property's type, so {age: null} records no type for age.
  for (const auto& [name, value] : *props)
    if (!value.is_null()) kinds.insert_or_assign(name, value_tag_name(value.tag()));
  g.update_node_type_metadata(label, std::move(kinds));
  ++cx.stats.nodes_created;
  return n;
}

// Endpoints are resolved by variable name only. The map holds the row's own nodes and those this
// clause has created for the row so far, so a pattern node without a variable cannot serve as an
// endpoint.
ExecResult<uint32_t> resolve_create_endpoint(const CreateNode& node,
                                             const absl::flat_hash_map<std::string, uint32_t>& known) {
  if (!node.variable) return unexpected(std::string("CREATE edge requires named source and target nodes"));
  auto it = known.find(*node.variable);
  if (it == known.end()) return unexpected("Unbound variable '" + *node.variable + "' in CREATE edge");
  return it->second;
}

ExecResult<ResultSet> execute_create(WriteContext& cx, const std::vector<CreatePath>& patterns, ResultSet rs) {
  DirGraph& g = cx.graph;
  if (g.graph.is_disk()) return unexpected(std::string(kCreateOnDisk));
  rs.lazy.reset();
  CypherExecutor ex(g, cx.params, std::nullopt);
  bool created_edges = false;
  // Relationships created before a failure stay in the graph, so the cached counts per type must
  // be dropped on the error paths too. Any new return inside the row loop has to call this first.
  auto finish = [&] {
    if (created_edges) g.invalidate_edge_type_counts();
  };

  for (BindingRow& row : rs.rows) {
    // Rebuilt for each row: CREATE (a) over two rows makes two nodes, while a repeated within one
    // row's patterns is one node.
    absl::flat_hash_map<std::string, uint32_t> known;
    for (const auto& [name, n] : row.nodes) known.insert_or_assign(name, n);
    // A node held as a value (WITH n AS a, UNWIND of collect(n)) is that
    // node: it is an endpoint, never created again.
    for (const auto& [name, v] : row.values) {
      if (auto n = value_node(v)) known.try_emplace(name, *n);
    }
    for (const CreatePath& path : patterns) {
      // All nodes of a path are made before its relationships, since a relationship needs the node
      // to its right as well as the one to its left.
      for (const CreateElement& el : path) {
        const auto* node = std::get_if<CreateNode>(&el.v);
        if (!node) continue;
        // A variable that is already known is reused as it is; the label and properties written
        // beside it are not applied.
        if (node->variable && known.contains(*node->variable)) continue;
        auto n = create_node_checked(cx, *node, row);
        if (!n) {
          finish();
          return unexpected(std::move(n.error()));
        }
        if (node->variable) {
          known.insert_or_assign(*node->variable, *n);
          // Also bound in the row, so that property expressions evaluated later for this row can
          // refer to the new node.
          row.nodes.insert(*node->variable, *n);
        }
      }
      for (size_t i = 0; i < path.size(); ++i) {
        const auto* edge = std::get_if<CreateEdge>(&path[i].v);
        if (!edge) continue;
        // A relationship takes its endpoints from its direct neighbours in the path: in
        // (a)-[r]->(b) it sits at position 1, between positions 0 and 2.
        const auto* left = i > 0 ? std::get_if<CreateNode>(&path[i - 1].v) : nullptr;
        const auto* right = i + 1 < path.size() ? std::get_if<CreateNode>(&path[i + 1].v) : nullptr;
        if (!left || !right) {
          finish();
          return unexpected(std::string("CREATE edge requires named source and target nodes"));
        }
        auto l = resolve_create_endpoint(*left, known);
        if (!l) { finish(); return unexpected(std::move(l.error())); }
        auto r = resolve_create_endpoint(*right, known);
        if (!r) { finish(); return unexpected(std::move(r.error())); }
        // For (a)<-[:R]-(b) the left node is a and the right one b, so the stored relationship
        // runs from b to a.
        const uint32_t source = edge->incoming ? *r : *l;
        const uint32_t target = edge->incoming ? *l : *r;
        // A variable can still name a node that an earlier clause deleted, so both ends are looked
        // up before use.
        const NodeData* src = g.node_weight(source);
        const NodeData* tgt = g.node_weight(target);
        if (!src || !tgt) {
          finish();
          return unexpected("CREATE edge endpoint of '" + edge->rel_type + "' no longer exists");
        }
        // Copied, so that the names stay valid while the steps below intern new ones.
        const std::string source_type = node_type_name(g, *src);
        const std::string target_type = node_type_name(g, *tgt);
        if (g.schema_locked) {
          if (auto ok = check_edge_schema(g, edge->rel_type, source_type, target_type); !ok) {
            finish();
            return unexpected(std::move(ok.error()));
          }
        }
        auto props = evaluate_properties(ex, edge->properties, row);
        if (!props) { finish(); return unexpected(std::move(props.error())); }
        // The set must list every type before it gains one: the readers take
        // a non-empty set as complete. An empty one is filled from the
        // metadata, or from the records when there is none (a subgraph copy).
        if (g.connection_types.empty()) g.ensure_connection_types();
        g.connection_types.insert(g.interner.get_or_intern(edge->rel_type));

        absl::flat_hash_map<std::string, Value> map;
        TypeNameMap kinds;
        for (auto& [name, value] : *props) {
          // The type has to be read before the next line moves the value away.
          if (!value.is_null()) kinds.insert_or_assign(name, value_tag_name(value.tag()));
          map.insert_or_assign(name, std::move(value));
        }
        auto e = g.graph.add_edge(source, target, EdgeData::make(edge->rel_type, std::move(map), g.interner));
        if (!e) { finish(); return unexpected(e.error().message()); }
        created_edges = true;
        ++cx.stats.relationships_created;
        // Recorded so that the set of connection types, rebuilt from the
        // metadata after removals, still knows the new type.
        g.update_connection_type_metadata(edge->rel_type, source_type, target_type, std::move(kinds));
        if (edge->variable) row.edges.insert(*edge->variable, EdgeBinding{source, target, *e});
      }
    }
  }
  finish();
  return rs;
}

}  // namespace ombrix::cypher::write
