// SET and REMOVE of node properties, row by row and item by item.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/write/clauses.h"
#include "graph/mutation/batch.h"
#include "graph/mutation/validation.h"

namespace ombrix::cypher::write {
namespace {

// Bridges the two view types for the metadata lookup below; it points at the caller's bytes and
// owns nothing.
absl::string_view sv(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Both clauses refuse these three names before they look up the row's variable, so an unbound
// variable with one of them still gets the type message.
bool is_type_property(std::string_view p) { return p == "type" || p == "label" || p == "node_type"; }

// Succeeds for a type without recorded metadata, so a locked schema binds just the types it knows.
// For a known type the name must be listed first, then the value's tag must fit the declared type.
ExecResult<void> check_set_schema(const DirGraph& g, const std::string& type, const std::string& property,
                                  const Value& value) {
  const TypeNameMap* known = g.get_node_type_metadata(type);
  if (!known) return {};
  auto it = known->find(sv(property));
  if (it == known->end()) {
    std::vector<std::string> valid;
    for (const auto& [p, _] : *known) valid.push_back(p);
    std::sort(valid.begin(), valid.end());
    return unexpected("Schema violation: Unknown property '" + property + "' on " + type + "." +
                      closest_name(property, valid) + "\n  Valid properties: " + sorted_joined(valid));
  }
  if (!schema_type_accepts(value.tag(), it->second)) {
    return unexpected("Schema violation: " + type + "." + property + " expects " + normalize_schema_type(it->second) +
                      ", got " + std::string(value_type_name(value)) + ".");
  }
  return {};
}

// Checks come first, then layout, node, counter, index and type metadata. A value refused by the
// schema check has changed nothing; an error from a later step can come after the name is interned
// or has its slot.
ExecResult<void> set_property(WriteContext& cx, uint32_t n, const std::string& property, Value value) {
  DirGraph& g = cx.graph;
  const NodeData* current = g.node_weight(n);
  if (!current) return {};  // deleted earlier in the query: nothing to write
  const std::string type = node_type_name(g, *current);
  const bool is_title = property == "title";
  const bool is_name = property == "name";
  // A title, a name and a null value pass a locked schema unchecked.
  if (g.schema_locked && !is_title && !is_name && !value.is_null()) {
    if (auto ok = check_set_schema(g, type, property, value); !ok) return ok;
  }
  InternedKey key = g.interner.get_or_intern(property);
  // The type's slot layout learns the name before the node is written.
  if (!is_title) {
    if (auto it = g.type_schemas.find(type); it != g.type_schemas.end() && !it->second->slot_of(key)) {
      if (auto slot = it->second.make_mut().slot_or_insert(key); !slot) return unexpected(slot.error().message());
    }
  }
  NodeData* node = g.graph.node_weight_mut(n);
  // Taken before the value is moved away below; the metadata update at the end still needs it.
  const char* kind = value_tag_name(value.tag());
  if (is_title) {
    set_node_title(*node, std::move(value));
  } else {
    // SET n.name = 'Ann' writes twice: a copy becomes the title here, then the value itself is
    // moved into the stored property. SET n.title takes the other branch and inserts no property.
    if (is_name) set_node_title(*node, value);
    adopt_type_layout(g, *node);
    if (auto st = node->properties.insert(key, std::move(value)); !st) return unexpected(st.error().message());
  }
  // The old value is not compared, so writing the same value again counts again.
  ++cx.stats.properties_set;
  g.index_node_changed(n);
  TypeNameMap kinds;
  kinds.insert_or_assign(property, kind);
  g.update_node_type_metadata(type, std::move(kinds));
  return {};
}

}  // namespace

ExecResult<void> execute_set(WriteContext& cx, const std::vector<SetItem>& items, const std::vector<BindingRow>& rows) {
  // With no rows the items are not looked at, so even an unsupported label item raises no error.
  if (rows.empty() || items.empty()) return {};
  CypherExecutor ex(cx.graph, cx.params, std::nullopt);
  for (const BindingRow& row : rows) {
    for (const SetItem& item : items) {
      if (const auto* label = std::get_if<SetItem::Label>(&item.v)) {
        return unexpected("SET label (SET " + label->variable + ":" + label->label + ") is not yet supported");
      }
      const auto& p = std::get<SetItem::Property>(item.v);
      if (p.property == "id") return unexpected(std::string("Cannot SET node id — it is immutable"));
      if (is_type_property(p.property)) return unexpected(std::string("Cannot SET node type via property assignment"));
      std::optional<uint32_t> n = element_node(row, p.variable);
      if (!n) return unexpected("Variable '" + p.variable + "' not bound to a node in SET");
      // Evaluated before set_property finds out whether the node still exists, so an expression
      // error surfaces for a deleted node too.
      auto value = ex.evaluate_expression(p.expression, row);
      if (!value) return unexpected(std::move(value.error()));
      if (auto ok = set_property(cx, *n, p.property, std::move(*value)); !ok) return ok;
    }
  }
  return {};
}

// Evaluates no expression and does not consult the schema lock. An error ends the clause at once,
// with the removals of earlier rows and items kept.
ExecResult<void> execute_remove(WriteContext& cx, const std::vector<RemoveItem>& items,
                                const std::vector<BindingRow>& rows) {
  if (rows.empty() || items.empty()) return {};
  DirGraph& g = cx.graph;
  for (const BindingRow& row : rows) {
    for (const RemoveItem& item : items) {
      if (const auto* label = std::get_if<RemoveItem::Label>(&item.v)) {
        return unexpected("REMOVE label (REMOVE " + label->variable + ":" + label->label +
                          ") is not supported — ombrix uses single node_type");
      }
      const auto& p = std::get<RemoveItem::Property>(item.v);
      if (is_type_property(p.property)) return unexpected(std::string("Cannot REMOVE node type"));
      if (p.property == "id") return unexpected(std::string("Cannot REMOVE node id — it is immutable"));
      std::optional<uint32_t> n = element_node(row, p.variable);
      if (!n) return unexpected("Variable '" + p.variable + "' not bound to a node in REMOVE");
      NodeData* node = g.graph.node_weight_mut(*n);
      if (!node) continue;
      // Only the stored property goes: the title stays, also for "name" and "title".
      auto old = node->properties.remove(intern_key(p.property));
      if (!old) return unexpected(old.error().message());
      // An absent property is neither counted nor reindexed: when two rows bind the same node, the
      // first removes the property and counts 1, the second adds nothing.
      if (!*old) continue;
      ++cx.stats.properties_removed;
      g.index_node_changed(*n);
    }
  }
  return {};
}

}  // namespace ombrix::cypher::write
