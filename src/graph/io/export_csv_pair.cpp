// CSV fields and the flat pair of node and edge files.
#include <string>

#include "common/text.h"
#include "datatypes/value_format.h"
#include "graph/io/export_common.h"
#include "graph/io/export_csv.h"

namespace ombrix {

// Appends to `out` without clearing it, so a whole table can grow in one string. An empty text
// adds nothing, not even a pair of quotes.
void append_csv_field(std::string& out, std::string_view text) {
  // A bare carriage return must be quoted too: readers end the record at it.
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    // A quote inside a quoted field is doubled: say "hi" becomes "say ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_escape_field(std::string_view text) {
  std::string out;
  append_csv_field(out, text);
  return out;
}

CsvPair export_csv_pair(const DirGraph& graph, const Selection* selection) {
  const GraphBackend& g = graph.graph;
  ExportNames names(graph.interner);
  ExportNodeSet set(graph, selection);
  CsvPair pair;
  pair.nodes = "id,type,title\n";
  for (NodeIndex n : set.nodes()) {
    const NodeData& node = *g.node_weight(n);
    // The id column holds the node index, not the node's own id value; the edge rows name their
    // endpoints by the same index, which is what joins the two files.
    append_int(pair.nodes, n);
    pair.nodes += ',';
    append_csv_field(pair.nodes, names.resolve(node.node_type));
    pair.nodes += ',';
    append_csv_field(pair.nodes, value_to_plain_string(*node.title_view()));
    pair.nodes += '\n';
  }
  pair.edges = "source,target,type\n";
  for_each_export_edge(g, set, [&](NodeIndex n, const EdgeRef& e) {
    append_int(pair.edges, n);
    pair.edges += ',';
    append_int(pair.edges, e.target);
    pair.edges += ',';
    append_csv_field(pair.edges, names.resolve(e.weight->connection_type));
    pair.edges += '\n';
  });
  return pair;
}

std::pair<std::string, std::string> csv_pair_paths(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view stem = path;
  // Only a lower-case suffix is removed: out/graph.csv gives out/graph_nodes.csv and
  // out/graph_edges.csv, while out/graph gives the same two names and g.CSV gives g.CSV_nodes.csv.
  if (stem.size() - name_start >= 4 && stem.ends_with(".csv")) stem.remove_suffix(4);
  std::string base(stem);
  return {base + "_nodes.csv", base + "_edges.csv"};
}

}  // namespace ombrix
