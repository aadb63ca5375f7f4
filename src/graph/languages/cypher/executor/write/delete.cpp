// DELETE and DETACH DELETE: everything named over all rows is collected
// first, then relationships go, then nodes (through the one node removal
// path, which keeps every index consistent).
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/write/clauses.h"
#include "graph/mutation/node_removal.h"

namespace ombrix::cypher::write {
namespace {

// How the refusal names a node: its "name" property, else its title.
std::string node_label_for_refusal(const DirGraph& g, uint32_t n) {
  const NodeData* node = g.node_weight(n);
  if (!node) return "unknown";
  if (auto name = node->properties.get(intern_key("name"))) return name->get().debug_text();
  return node->title_view().get().debug_text();
}

// Whether the node keeps a relationship once this clause has removed the
// ones it names (over all of its rows).
bool keeps_relationships(const DirGraph& g, uint32_t n, const absl::flat_hash_set<uint32_t>& named_edges) {
  for (Direction dir : {Direction::Outgoing, Direction::Incoming}) {
    auto it = g.graph.edges_directed(n, dir);
    while (auto e = it.next()) {
      if (!named_edges.contains(e->index)) return true;
    }
  }
  return false;
}

}  // namespace

ExecResult<void> execute_delete(WriteContext& cx, const clause::Delete& clause, const std::vector<BindingRow>& rows) {
  DirGraph& g = cx.graph;
  absl::flat_hash_set<uint32_t> nodes;
  std::vector<uint32_t> node_order;  // first-seen order, for a stable refusal
  std::vector<uint32_t> edges;
  for (const BindingRow& row : rows) {
    for (const Expression& e : clause.expressions) {
      const auto* var = e.as<expr::Variable>();
      if (!var) return unexpected("DELETE expects variable names, got " + e.debug_text());
      if (std::optional<uint32_t> n = element_node(row, var->name)) {
        if (nodes.insert(*n).second) node_order.push_back(*n);
      } else if (std::optional<EdgeBinding> b = element_edge(row, var->name)) {
        edges.push_back(b->edge);
      } else {
        return unexpected("Variable '" + var->name + "' not bound to a node or relationship in DELETE");
      }
    }
  }
  // Relationships go before nodes, so one that this clause deletes too does
  // not hold its node back: DELETE r, n removes both.
  if (!clause.detach) {
    const absl::flat_hash_set<uint32_t> named_edges(edges.begin(), edges.end());
    for (uint32_t n : node_order) {
      if (g.node_weight(n) && keeps_relationships(g, n, named_edges)) {
        return unexpected("Cannot delete node '" + node_label_for_refusal(g, n) +
                          "' because it still has relationships. Use DETACH DELETE to delete the node and all its "
                          "relationships.");
      }
    }
  }
  absl::flat_hash_set<uint32_t> deleted_edges;
  uint64_t removed = 0;
  for (uint32_t e : edges) {
    if (!deleted_edges.insert(e).second) continue;
    if (g.graph.remove_edge(e)) ++removed;
  }
  cx.stats.relationships_deleted += removed;
  if (removed > 0) {
    g.invalidate_edge_type_counts();
    g.connection_types.clear();
  }
  // A node deleted by an earlier clause of the query is gone already; its
  // slot may even hold a node created since, which this clause never named.
  absl::flat_hash_set<uint32_t> live;
  for (uint32_t n : nodes)
    if (g.node_weight(n)) live.insert(n);
  NodeRemovalCounts counts = remove_nodes(g, live);
  cx.stats.nodes_deleted += counts.nodes_removed;
  cx.stats.relationships_deleted += counts.edges_removed;
  return {};
}

}  // namespace ombrix::cypher::write
