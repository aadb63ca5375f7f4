// GEXF 1.2: nodes with their index as id, the title as label and two
// attribute values (type, title); edges with one (the connection type).
#include <string>
#include <string_view>

#include "common/text.h"
#include "datatypes/value_format.h"
#include "graph/io/export_common.h"
#include "graph/io/export_documents.h"

namespace ombrix {

namespace {

// The attribute ids declared here are what the "for" of each attvalue refers to. Nodes and edges
// number theirs separately, so 0 is the type on a node and the connection type on an edge. The
// text ends inside the open graph element, which the tail of export_gexf closes.
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<gexf xmlns=\"http://www.gexf.net/1.2draft\"\n"
    "      xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
    "      xsi:schemaLocation=\"http://www.gexf.net/1.2draft http://www.gexf.net/1.2draft/gexf.xsd\"\n"
    "      version=\"1.2\">\n"
    "  <meta>\n"
    "    <creator>ombrix</creator>\n"
    "    <description>Exported from KnowledgeGraph</description>\n"
    "  </meta>\n"
    "  <graph mode=\"static\" defaultedgetype=\"directed\">\n"
    "    <attributes class=\"node\">\n"
    "      <attribute id=\"0\" title=\"type\" type=\"string\"/>\n"
    "      <attribute id=\"1\" title=\"title\" type=\"string\"/>\n"
    "    </attributes>\n"
    "    <attributes class=\"edge\">\n"
    "      <attribute id=\"0\" title=\"connection_type\" type=\"string\"/>\n"
    "    </attributes>\n";

}  // namespace

std::string export_gexf(const DirGraph& graph, const Selection* selection) {
  const GraphBackend& g = graph.graph;
  ExportNames names(graph.interner);
  ExportNodeSet set(graph, selection);
  std::string out;
  out.reserve(65536);
  out += kHeader;
  out += "    <nodes>\n";
  // Holds the escaped title of the current node, which is written twice: as the label and as
  // attribute value 1. The buffer is reused between nodes and the escaper only appends, so it has
  // to be cleared for each node.
  std::string title;
  for (NodeIndex n : set.nodes()) {
    const NodeData& node = *g.node_weight(n);
    title.clear();
    append_export_xml_attr_escape(title, value_to_plain_string(*node.title_view()));
    out += "      <node id=\"";
    append_int(out, n);
    out += "\" label=\"";
    out += title;
    out += "\">\n        <attvalues>\n          <attvalue for=\"0\" value=\"";
    append_export_xml_attr_escape(out, names.resolve(node.node_type));
    out += "\"/>\n          <attvalue for=\"1\" value=\"";
    out += title;
    out += "\"/>\n        </attvalues>\n      </node>\n";
  }
  out += "    </nodes>\n    <edges>\n";
  // Edges are numbered in the order they are visited, so the ids 0, 1, 2 belong to this document
  // and are not the graph's edge indices.
  uint32_t edge_number = 0;
  for_each_export_edge(g, set, [&](NodeIndex n, const EdgeRef& e) {
    // Both prefixes are empty because the nodes above are written with their bare index as id; a
    // prefix on the endpoints would break the match. The edge element stays open for its attvalues
    // and is closed by the lambda.
    append_export_edge_open(out, "      ", "", "", edge_number++, n, e.target);
    out += "        <attvalues>\n          <attvalue for=\"0\" value=\"";
    append_export_xml_attr_escape(out, names.resolve(e.weight->connection_type));
    out += "\"/>\n        </attvalues>\n      </edge>\n";
  });
  out += "    </edges>\n  </graph>\n</gexf>\n";
  return out;
}

}  // namespace ombrix
