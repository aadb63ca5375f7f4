// Node and relationship properties as Cypher sees them: one name at a time
// (with the virtual id/title/type names and the spatial properties of a
// type) or as whole NodeValue / RelValue / PathValue. Read-only; safe on
// worker threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/languages/cypher/executor/mod.h"
#include "graph/schema_records.h"

namespace ombrix {
struct NodeData;
}  // namespace ombrix

namespace ombrix::cypher {

// The name of a node or connection type key; for a key the interner lacks,
// the "BUG: ..." line on standard error and "<unknown>".
const std::string& type_name_of(const DirGraph& graph, InternedKey key);

// The node's id / title, read from its column store when the record holds Null.
Value node_id_value(const DirGraph& graph, uint32_t node_index, const NodeData& node);
Value node_title_value(const DirGraph& graph, uint32_t node_index, const NodeData& node);

Value resolve_node_property(const DirGraph& graph, uint32_t node_index, const NodeData& node, std::string_view name);

// node.<name> over many nodes, as node_component reads it: the type's field
// aliases are resolved once per node type, and a name that reads the id or
// the title reads it straight.
class NodePropertyReader {
 public:
  NodePropertyReader(const DirGraph& graph, std::string name) : graph_(graph), name_(std::move(name)) {}
  Value read(uint32_t node_index);

  enum class Field : uint8_t { Id, Title, TypeAlias, Stored };
  // What a name reads on nodes of one type once the type's field aliases
  // are applied.
  struct TypeRead {
    InternedKey type = 0;
    Field field = Field::Stored;
    std::string mapped;                     // the name after the aliases
    InternedKey key = 0;                    // Stored: the key of `mapped`
    const std::string* type_name = nullptr;
    // Stored: the type's spatial fields, when `spatial_known` (otherwise
    // asked for only when the node stores nothing under the name).
    bool spatial_known = false;
    const SpatialConfig* spatial = nullptr;
  };
  static TypeRead type_read(const DirGraph& graph, InternedKey type, std::string_view name, bool with_spatial);
  // The node's value of the name `r` was made for (r.type is the node's type).
  static Value read_node(const DirGraph& graph, uint32_t node_index, const NodeData& node, const TypeRead& r);

 private:
  // Worked out on the first node of each type.
  const TypeRead& read_of(InternedKey type);

  const DirGraph& graph_;
  std::string name_;
  std::vector<TypeRead> types_;  // in the order met
};
Value resolve_edge_property(const DirGraph& graph, uint32_t edge_index, std::string_view name);
std::optional<NodeValue> build_node_value(const DirGraph& graph, uint32_t node_index);
std::optional<RelValue> build_rel_value(const DirGraph& graph, uint32_t edge_index);
// Relationships come from the edge each hop recorded (kNoEdge: the first
// connection between the two nodes in either direction).
PathValue build_path_value(const PathBinding& path, const DirGraph& graph);

// Every NodeRef becomes the node's id value (Null for a node that is gone);
// nested lists are not entered.
void node_refs_to_ids(const DirGraph& graph, std::vector<std::vector<Value>>& rows);

// Whether any element has an EqualsVar or EqualsNodeProp constraint.
bool pattern_refers_to_row(const Pattern& pattern);
// Those constraints replaced by constants read from the row (an unbound
// variable, a missing node or a Null value: an In of nothing).
Pattern resolve_pattern_properties(const CypherExecutor& ex, const Pattern& pattern, const BindingRow& row);

// node.<name> of the node at `idx`, as a row that binds the node reads it
// (Null for a node that is gone). Safe on worker threads.
Value node_component(const DirGraph& graph, uint32_t idx, std::string_view name);

// variable.property over one row, by how the row binds the variable: the
// node, relationship or path binding first, then a bound value. Shared by
// the evaluator and the deferred RETURN, so both read a row alike.
Value bound_property(const DirGraph& graph, std::string_view variable, std::string_view property,
                     const BindingRow& row);

// (expression).property: a node, relationship or path value reads the live
// element and a map its entry, as variable.property does; other computed
// values yield their temporal, spatial and map-text components.
Value expression_property_component(const DirGraph& graph, const Value& v, std::string_view property);

}  // namespace ombrix::cypher
