// GraphML 1.0: nodes "n<index>" with type, title, id and all properties as
// one JSON object text; edges "e<number>" with the connection type and their
// properties packed the same way.
#include <string>
#include <string_view>

#include "common/text.h"
#include "datatypes/value_format.h"
#include "graph/io/export_common.h"
#include "graph/io/export_documents.h"

namespace ombrix {

namespace {

// Namespace URIs are names, written as the standards define them; nothing
// fetches them.
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\"\n"
    "         xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
    "         xsi:schemaLocation=\"http://graphml.graphdrawing.org/xmlns\n"
    "         http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd\">\n"
    "  <key id=\"node_type\" for=\"node\" attr.name=\"type\" attr.type=\"string\"/>\n"
    "  <key id=\"node_title\" for=\"node\" attr.name=\"title\" attr.type=\"string\"/>\n"
    "  <key id=\"node_id\" for=\"node\" attr.name=\"id\" attr.type=\"string\"/>\n"
    "  <key id=\"node_properties\" for=\"node\" attr.name=\"properties\" attr.type=\"string\"/>\n"
    "  <key id=\"edge_type\" for=\"edge\" attr.name=\"connection_type\" attr.type=\"string\"/>\n"
    "  <key id=\"edge_properties\" for=\"edge\" attr.name=\"properties\" attr.type=\"string\"/>\n"
    "  <graph id=\"G\" edgedefault=\"directed\">\n";

}  // namespace

std::string export_graphml(const DirGraph& graph, const Selection* selection) {
  const GraphBackend& g = graph.graph;
  ExportNames names(graph.interner);
  ExportNodeSet set(graph, selection);
  std::string out;
  out.reserve(65536);
  out += kHeader;
  std::string props;  // the JSON object of one node or edge, before escaping
  // Closes the object in `props` and writes it under `key`; nothing for an
  // element without properties.
  auto write_properties = [&](std::string_view key) {
    if (props.empty()) return;
    props += '}';
    out += "      <data key=\"";
    out += key;
    out += "\">";
    append_export_xml_escape(out, props);
    out += "</data>\n";
  };
  for (NodeIndex n : set.nodes()) {
    const NodeData& node = *g.node_weight(n);
    out += "    <node id=\"n";
    append_int(out, n);
    out += "\">\n      <data key=\"node_type\">";
    append_export_xml_escape(out, names.resolve(node.node_type));
    out += "</data>\n      <data key=\"node_title\">";
    append_export_xml_escape(out, value_to_plain_string(*node.title_view()));
    out += "</data>\n      <data key=\"node_id\">";
    append_export_xml_escape(out, value_to_plain_string(*node.id_view()));
    out += "</data>\n";
    props.clear();
    for_each_export_property(node, [&](InternedKey k, const Value& v) {
      append_export_json_member(props, props.empty() ? '{' : ',', names.resolve(k), v);
    });
    write_properties("node_properties");
    out += "    </node>\n";
  }
  uint32_t edge_number = 0;
  for_each_export_edge(g, set, [&](NodeIndex n, const EdgeRef& e) {
    append_export_edge_open(out, "    ", "e", "n", edge_number++, n, e.target);
    out += "      <data key=\"edge_type\">";
    append_export_xml_escape(out, names.resolve(e.weight->connection_type));
    out += "</data>\n";
    props.clear();
    g.for_each_edge_property(e.index, [&](InternedKey k, const Value& v) {
      append_export_json_member(props, props.empty() ? '{' : ',', names.resolve(k), v);
    });
    write_properties("edge_properties");
    out += "    </edge>\n";
  });
  out += "  </graph>\n</graphml>\n";
  return out;
}

}  // namespace ombrix
