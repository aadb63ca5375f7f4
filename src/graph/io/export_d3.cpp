// D3 JSON: {"nodes": [...], "links": [...]} with one compact object per node
// and per link, links naming their endpoints by position in "nodes".
#include <string>
#include <string_view>

#include "common/text.h"
#include "graph/io/export_common.h"
#include "graph/io/export_documents.h"

namespace ombrix {

namespace {

constexpr std::string_view kSeparator = ",\n    ";

// Members written from the node or edge itself; a property of the same name
// would give a second member, and readers keep the last one.
bool is_node_member(std::string_view name) { return name == "id" || name == "type" || name == "title"; }
bool is_link_member(std::string_view name) { return name == "type" || name == "source" || name == "target"; }

}  // namespace

std::string export_d3_json(const DirGraph& graph, const Selection* selection) {
  const GraphBackend& g = graph.graph;
  ExportNames names(graph.interner);
  ExportNodeSet set(graph, selection);
  std::string out;
  out.reserve(32768);
  out += "{\n  \"nodes\": [\n    ";
  bool first = true;
  for (NodeIndex n : set.nodes()) {
    const NodeData& node = *g.node_weight(n);
    if (!first) out += kSeparator;
    first = false;
    out += "{\"id\":";
    append_export_json_value(out, *node.id_view());
    out += ",\"type\":";
    append_export_json_escape(out, names.resolve(node.node_type));
    out += ",\"title\":";
    append_export_json_value(out, *node.title_view());
    for_each_export_property(node, [&](InternedKey k, const Value& v) {
      const std::string& name = names.resolve(k);
      if (!is_node_member(name)) append_export_json_member(out, ',', name, v);
    });
    out += '}';
  }
  out += "\n  ],\n  \"links\": [\n    ";
  first = true;
  for_each_export_edge(g, set, [&](NodeIndex n, const EdgeRef& e) {
    if (!first) out += kSeparator;
    first = false;
    out += "{\"source\":";
    append_int(out, set.position(n));
    out += ",\"target\":";
    append_int(out, set.position(e.target));
    out += ",\"type\":";
    append_export_json_escape(out, names.resolve(e.weight->connection_type));
    g.for_each_edge_property(e.index, [&](InternedKey k, const Value& v) {
      const std::string& name = names.resolve(k);
      if (!is_link_member(name)) append_export_json_member(out, ',', name, v);
    });
    out += '}';
  });
  out += "\n  ]\n}";
  return out;
}

}  // namespace ombrix
