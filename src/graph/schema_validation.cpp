// Checking a graph against its declared schema.
#include "graph/schema_validation.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "graph/dir_graph.h"
#include "graph/mutation/validation.h"

namespace ombrix {

namespace {

// The keys of a hash map in ascending byte order: findings come out in the
// same order on every run and for every copy of the graph.
// Entries are handed out as pointers into the map.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& m) {
  // The entries point into the map itself, so the map must not change while the result is in use:
  // a flat_hash_map moves its entries when it grows. The callers below pass maps that are const or
  // already complete.
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& entry : m) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

using TypedField = const TypeNameMap::value_type*;

// Tested before the property lookup, so a schema that requires "id" gives no finding even for a
// node whose properties hold no such key.
bool always_present(std::string_view field) { return field == "title" || field == "type" || field == "id"; }

void check_node(const std::string& type_name, const NodeData& node, const NodeSchemaDefinition& def,
                const std::vector<TypedField>& typed_fields, std::vector<SchemaValidationError>& out) {
  // The title text is built only when a finding needs it.
  std::optional<std::string> title;
  // The first finding of a node builds the text and the later ones reuse it; a node without
  // findings never pays for it.
  auto title_of = [&]() -> const std::string& {
    if (!title) title = title_text(node.title_view().get());
    return *title;
  };
  for (const std::string& field : def.required_fields) {
    if (always_present(field)) continue;
    // An absent key and a stored Null both count as missing.
    auto v = node.properties.get(intern_key(field));
    if (!v || v->get().is_null())
      out.emplace_back(schema_error::MissingRequiredField{type_name, title_of(), field});
  }
  for (TypedField f : typed_fields) {
    const auto& [field, declared] = *f;
    auto v = node.properties.get(intern_key(field));
    // A typed field the node lacks is no mismatch, since only required_fields asks for presence. A
    // field that is both required and typed and holds Null can give two findings, one from each
    // loop.
    if (!v) continue;
    ValueTag tag = v->get().tag();
    if (schema_type_accepts(tag, declared)) continue;
    out.emplace_back(
        schema_error::TypeMismatch{type_name, title_of(), field, declared, std::string(value_type_name(tag))});
  }
}

}  // namespace

std::vector<SchemaValidationError> validate_graph_schema(const DirGraph& graph, const SchemaDefinition& schema,
                                                         bool strict) {
  std::vector<SchemaValidationError> out;

  // 1. Declared node types.
  for (const auto* entry : sorted_entries(schema.node_schemas)) {
    const auto& [type_name, def] = *entry;
    auto list = graph.type_indices.get(type_name);
    // A declared type that the index does not list gives no finding, whatever fields it requires.
    if (!list) continue;
    // Sorted once per type, outside the node loop, as the order is the same for each node.
    const std::vector<TypedField> typed_fields = sorted_entries(def.field_types);
    for (uint32_t n : *list)
      if (const NodeData* node = graph.graph.node_weight(n)) check_node(type_name, *node, def, typed_fields, out);
  }

  // 2. Node types the schema does not declare.
  if (strict) {
    std::vector<std::string> names = graph.type_indices.type_names();
    std::sort(names.begin(), names.end());
    for (const std::string& type_name : names) {
      if (schema.node_schemas.contains(type_name)) continue;
      auto list = graph.type_indices.get(type_name);
      if (!list) continue;
      uint64_t live = 0;
      // Only entries that still have a node are counted: a list of 5 with 2 nodes gone reports 3.
      // A list with no node left is still reported, with 0.
      for (uint32_t n : *list) live += graph.graph.node_weight(n) != nullptr;
      out.emplace_back(schema_error::UndefinedNodeType{type_name, live});
    }
  }

  // 3. Connections, counted per type name on the way.
  absl::flat_hash_map<std::string, uint64_t> counts;
  for (const EdgeRef& e : graph.graph.edge_references()) {
    const std::string& conn = graph.interner.resolve(e.weight->connection_type);
    // Counted before the schema lookup, because the lookup skips undeclared types and those are
    // the ones step 4 reports.
    ++counts[conn];
    auto it = schema.connection_schemas.find(conn);
    if (it == schema.connection_schemas.end()) continue;
    const ConnectionSchemaDefinition& def = it->second;
    NodeLabel source = node_title_and_type(graph, e.source);
    NodeLabel target = node_title_and_type(graph, e.target);
    // One finding covers both ends. Direction counts: for a type declared from A to B, a
    // connection from B to A is reported.
    if (source.type_name != def.source_type || target.type_name != def.target_type)
      out.emplace_back(schema_error::InvalidConnectionEndpoint{conn, def.source_type, def.target_type,
                                                               source.type_name, target.type_name});
    // Runs even after a wrong endpoint, so one connection can give several findings.
    for (const std::string& prop : def.required_properties) {
      const std::optional<ValueView> v = graph.graph.edge_property(e.index, intern_key(prop));
      if (!v || v->get().is_null())
        out.emplace_back(schema_error::MissingConnectionProperty{conn, source.title, target.title, prop});
    }
  }

  // 4. Connection types the schema does not declare.
  if (strict) {
    // The counts are complete here, so the sorted pointers into the map stay valid.
    for (const auto* entry : sorted_entries(counts)) {
      const auto& [conn, count] = *entry;
      if (schema.connection_schemas.contains(conn)) continue;
      out.emplace_back(schema_error::UndefinedConnectionType{conn, count});
    }
  }
  return out;
}

}  // namespace ombrix
