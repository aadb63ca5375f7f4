// MERGE: per row, find the node (or the relationship between two bound
// nodes) the pattern describes, else create it; then the ON MATCH or
// ON CREATE assignments.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/write/clauses.h"

namespace ombrix::cypher::write {
namespace {

using Key = std::vector<std::pair<std::string, Value>>;

// The bindings a found pattern adds to its row.
struct Found {
  // Stays empty when the pattern's node has no variable; the match then shows only in a Found
  // being returned.
  std::vector<std::pair<std::string, uint32_t>> nodes;
  std::vector<std::pair<std::string, EdgeBinding>> edges;
};

// "name" and "title" compare with the title, "id" with the node id, any
// other name with the stored property of that name.
bool node_matches_properties(const DirGraph& g, uint32_t n, const Key& key) {
  const NodeData* node = g.node_weight(n);
  if (!node) return false;
  // Every entry must match, but the node may have further properties. An empty key accepts any
  // live node, so MERGE (n:Person) takes the first Person listed.
  for (const auto& [name, value] : key) {
    if (name == "name" || name == "title") {
      if (!Value::eq(node_title_value(g, n, *node), value)) return false;
    } else if (name == "id") {
      if (!ids_equal(node_id_value(g, n, *node), value)) return false;
    } else {
      auto stored = node->properties.get(intern_key(name));
      if (!stored || !Value::eq(stored->get(), value)) return false;
    }
  }
  return true;
}

// The list comes from an index that may cover only part of the key, so each candidate is tested
// against the whole key.
std::optional<uint32_t> first_matching(const DirGraph& g, const std::vector<uint32_t>& list, const Key& key) {
  for (uint32_t n : list)
    if (node_matches_properties(g, n, key)) return n;
  return std::nullopt;
}

std::optional<uint32_t> scan_label(const DirGraph& g, const std::string& label, const Key& key) {
  auto list = g.type_indices.get(label);
  if (!list) return std::nullopt;
  for (uint32_t n : *list)
    if (node_matches_properties(g, n, key)) return n;
  return std::nullopt;
}

// Tries the cheapest route first: the id index, then an index on the single property, then a
// composite index, and last a scan of the label's nodes.
std::optional<uint32_t> find_node(const DirGraph& g, const std::string& label, const Key& key) {
  for (const auto& [name, value] : key) {
    if (name != "id") continue;
    auto n = g.lookup_by_id(label, value);
    // An id belongs to at most one node of a label, so the search ends here either way. If id 1
    // exists but another property differs, nothing is found, and the creation that follows is
    // refused because the id is taken.
    if (!n) return std::nullopt;
    if (key.size() == 1 || node_matches_properties(g, *n, key)) return n;
    return std::nullopt;
  }
  if (key.size() == 1) {
    const auto& [name, value] = key.front();
    // CREATE puts a name into the node's title, so the index is asked under "title". Once an index
    // returns a list its answer is final; the scan runs only when there is none.
    const std::string property = name == "name" ? std::string("title") : name;
    if (auto list = g.lookup_property_index(label, property, value)) return first_matching(g, *list, key);
    return scan_label(g, label, key);
  }
  if (key.size() > 1) {
    Key rest;
    for (const auto& p : key)
      if (p.first != "title" && p.first != "name") rest.push_back(p);
    // Sorted by name so that {b: 2, a: 1} and {a: 1, b: 2} ask for the same index. A title or name
    // is left out of this lookup and tested on the candidates afterwards.
    std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!rest.empty()) {
      std::vector<std::string> names;
      std::vector<Value> values;
      for (auto& [n, v] : rest) {
        names.push_back(n);
        values.push_back(v);
      }
      if (auto list = g.lookup_composite_index(label, names, values)) return first_matching(g, *list, key);
    }
  }
  return scan_label(g, label, key);
}

// Has three outcomes: an error, an empty optional when the node must be created, or a Found,
// possibly without bindings.
ExecResult<std::optional<Found>> find_node_merge(WriteContext& cx, const CypherExecutor& ex,
                                                 const CreatePath& pattern, const BindingRow& row) {
  const auto* node = std::get_if<CreateNode>(&pattern[0].v);
  if (!node) return unexpected(std::string("MERGE pattern must start with a node"));
  if (node->variable) {
    // A variable bound to a node still in the graph is the match by itself; the pattern's label
    // and properties are not compared.
    if (auto bound = element_node(row, *node->variable); bound && cx.graph.node_weight(*bound)) {
      return std::optional<Found>(Found{{{*node->variable, *bound}}, {}});
    }
  }
  const std::string label = node->label.value_or("Node");
  Key key;
  for (const auto& [name, expr] : node->properties) {
    auto v = ex.evaluate_expression(expr, row);
    if (!v) return unexpected(std::move(v.error()));
    key.emplace_back(name, std::move(*v));
  }
  auto n = find_node(cx.graph, label, key);
  if (!n) return std::optional<Found>();
  Found found;
  if (node->variable) found.nodes.emplace_back(*node->variable, *n);
  return std::optional<Found>(std::move(found));
}

// Needs a pattern of exactly three elements, which the caller has checked, and never searches for
// the endpoints: both must be bound in the row.
ExecResult<std::optional<Found>> find_edge_merge(WriteContext& cx, const CypherExecutor& ex,
                                                 const CreatePath& pattern, const BindingRow& row) {
  const DirGraph& g = cx.graph;
  auto bound = [&](const CreateElement& el) -> std::optional<uint32_t> {
    const auto* node = std::get_if<CreateNode>(&el.v);
    if (!node || !node->variable) return std::nullopt;
    return element_node(row, *node->variable);
  };
  auto left = bound(pattern[0]);
  if (!left) return unexpected(std::string("MERGE path: source node must be bound by prior MATCH"));
  auto right = bound(pattern[2]);
  if (!right) return unexpected(std::string("MERGE path: target node must be bound by prior MATCH"));
  const auto* edge = std::get_if<CreateEdge>(&pattern[1].v);
  if (!edge) return unexpected(std::string("Expected edge in MERGE path pattern"));
  // Must turn the direction the same way as execute_create, or a relationship created by one row
  // would not be found by the next.
  const uint32_t source = edge->incoming ? *right : *left;
  const uint32_t target = edge->incoming ? *left : *right;

  // The relationship's own properties take part in the match: a KNOWS with
  // another `since` is not the one asked for.
  std::vector<std::pair<InternedKey, Value>> wanted;
  for (const auto& [name, expr] : edge->properties) {
    auto v = ex.evaluate_expression(expr, row);
    if (!v) return unexpected(std::move(v.error()));
    wanted.emplace_back(intern_key(name), std::move(*v));
  }
  const InternedKey type = intern_key(edge->rel_type);
  // Walks the source's outgoing relationships, so the cost grows with their number. The first one
  // that fits wins, even if parallel ones fit too.
  auto it = g.graph.edges_directed(source, Direction::Outgoing);
  while (auto ref = it.next()) {
    if (ref->target != target || ref->weight->connection_type != type) continue;
    bool same = true;
    for (const auto& [k, v] : wanted) {
      // A wanted property that is missing rules the relationship out; extra properties on it do
      // not.
      const std::optional<ValueView> have = g.graph.edge_property(ref->index, k);
      if (!have || !Value::eq(have->get(), v)) { same = false; break; }
    }
    if (!same) continue;
    Found found;
    if (edge->variable) found.edges.emplace_back(*edge->variable, EdgeBinding{source, target, ref->index});
    return std::optional<Found>(std::move(found));
  }
  return std::optional<Found>();
}

// execute_set takes a list of rows, so the row is copied into a list of one. The assignments
// change the graph itself, and the copy can be dropped.
ExecResult<void> run_assignments(WriteContext& cx, const std::optional<std::vector<SetItem>>& items,
                                 const BindingRow& row) {
  if (!items) return {};
  std::vector<BindingRow> one{row};
  return execute_set(cx, *items, one);
}

}  // namespace

ExecResult<ResultSet> execute_merge(WriteContext& cx, const clause::Merge& clause, ResultSet rs) {
  if (cx.graph.graph.is_disk()) return unexpected(std::string(kMergeOnDisk));
  rs.lazy.reset();
  CypherExecutor ex(cx.graph, cx.params, std::nullopt);
  // Rows see each other's effects: if two rows describe the same new node, the first creates it
  // and runs ON CREATE, and the second finds it and runs ON MATCH.
  for (BindingRow& row : rs.rows) {
    const CreatePath& pattern = clause.pattern;
    if (pattern.size() != 1 && pattern.size() != 3) {
      return unexpected(std::string("MERGE supports single-node or single-edge patterns only"));
    }
    auto found = pattern.size() == 1 ? find_node_merge(cx, ex, pattern, row) : find_edge_merge(cx, ex, pattern, row);
    if (!found) return unexpected(std::move(found.error()));
    if (*found) {
      for (auto& [name, n] : (*found)->nodes) row.nodes.insert(name, n);
      for (auto& [name, b] : (*found)->edges) row.edges.insert(name, b);
      // Runs after the bindings are added, because the assignments may name the pattern's
      // variables.
      if (auto ok = run_assignments(cx, clause.on_match, row); !ok) return unexpected(std::move(ok.error()));
      continue;
    }
    ResultSet one;
    one.rows.push_back(row);
    auto created = execute_create(cx, {pattern}, std::move(one));
    if (!created) return unexpected(std::move(created.error()));
    // One row went in and execute_create keeps the number of rows, so there is a front row. Its
    // new bindings are copied back, since creation worked on a copy of this row.
    const BindingRow& made = created->rows.front();
    for (const auto& [name, n] : made.nodes) row.nodes.insert(name, n);
    for (const auto& [name, b] : made.edges) row.edges.insert(name, b);
    if (auto ok = run_assignments(cx, clause.on_create, row); !ok) return unexpected(std::move(ok.error()));
  }
  return rs;
}

}  // namespace ombrix::cypher::write
