/*
 * Copies graph data into match records: the matcher builds a node binding for a named node as it
 * binds it, with the title flattened to text and the id kept as a typed value.
 */
#include "graph/core/pattern_matching/match_records.h"

#include "common/text.h"
#include "graph/dir_graph.h"

namespace ombrix {

std::string binding_title_text(const Value& title) {
  std::string out;
  switch (title.tag()) {
    case ValueTag::UniqueId: append_int(out, title.as_unique_id()); break;
    case ValueTag::Int64: append_int(out, title.as_int64()); break;
    case ValueTag::Float64: out = format_float_plain(title.as_float64()); break;
    case ValueTag::String: out = title.as_string(); break;
    default: out = title.debug_text(); break;
  }
  return out;
}

MatchBinding build_node_binding(const DirGraph& graph, bool refs_only, uint32_t node) {
  // A dead index passes through unnoticed here, since no lookup is made.
  if (refs_only) return MatchBinding{MatchBinding::NodeRef{node}};
  const NodeData* data = graph.graph.node_weight(node);
  // The index is kept even for a dead node, because accept() and closing_node() compare bindings
  // by it.
  if (!data) return MatchBinding{MatchBinding::Node{"Unknown", "Unknown", Value::null(), {}, node}};
  MatchBinding::Node b;
  b.node_type = graph.interner.resolve(data->node_type);
  // A live node without a title gets the text "Null", while a missing id stays a Null value.
  b.title = binding_title_text(graph.graph.get_node_title(node).value_or(Value::null()));
  b.id = graph.graph.get_node_id(node).value_or(Value::null());
  b.properties = data->properties_map(graph.interner);
  b.index = node;
  return MatchBinding{std::move(b)};
}

NamedProperties resolve_edge_property_map(const GraphBackend& graph, uint32_t edge,
                                          const StringInterner& interner) {
  NamedProperties out;
  // Overwriting makes the last pair win; emplace would keep the first.
  graph.for_each_edge_property(
      edge, [&](InternedKey key, const Value& value) { out.insert_or_assign(interner.resolve(key), value); });
  return out;
}

}  // namespace ombrix
