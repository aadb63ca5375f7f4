#include "graph/languages/cypher/executor/fused_aggregates.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/core/pattern_matching/element_tests.h"
#include "graph/dir_graph.h"
#include "graph/interned_key.h"
#include "graph/languages/cypher/executor/aggregate_support.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/render.h"
#include "graph/storage/disk/graph.h"

namespace ombrix::cypher {
namespace {

const NodePattern* node_at(const Pattern& p, size_t i) { return std::get_if<NodePattern>(&p.elements[i]); }

bool same(const std::optional<std::string>& var, const std::string& name) { return var && *var == name; }

const std::string* item_variable(const Expression& e) {
  if (const auto* v = e.as<expr::Variable>()) return &v->name;
  if (const auto* p = e.as<expr::PropertyAccess>()) return &p->variable;
  return nullptr;
}

// A node-connection-node pattern whose every match is one connection of
// one type at the group node, counted by count(*), count(connection) or
// count(far node): the far node has no properties (and a type only where
// `far_type_ok`), the connection has no test beyond its type and
// direction, the two ends are different variables and the group node
// carries at most a type.
struct EdgeCountShape {
  std::string group_variable;
  const NodePattern* group = nullptr;
  InternedKey connection_type = 0;
  std::optional<InternedKey> far_type;
  bool into_group = false;  // the connections end at the group node
};

// Every connection of `conn` has its far end (the source when
// `into_group`) of `type`, as the graph's connection metadata records: a
// type on the far node then tests nothing.
bool far_type_moot(const DirGraph& graph, const std::string& conn, bool into_group, const std::string& type) {
  auto it = graph.connection_type_metadata.find(conn);
  if (it == graph.connection_type_metadata.end()) return false;
  const auto& ends = into_group ? it->second.source_types : it->second.target_types;
  return ends.size() == 1 && *ends.begin() == type;
}

std::optional<EdgeCountShape> edge_count_shape(const DirGraph& graph, const MatchClause& m,
                                               const std::vector<ProjectionItem>& items, bool far_type_ok) {
  if (m.patterns.size() != 1 || !m.path_assignments.empty() || m.limit_hint || m.distinct_variable) return std::nullopt;
  const Pattern& p = m.patterns[0];
  if (p.elements.size() != 3) return std::nullopt;
  const NodePattern* a = node_at(p, 0);
  const auto* r = std::get_if<EdgePattern>(&p.elements[1]);
  const NodePattern* b = node_at(p, 2);
  if (!a || !r || !b) return std::nullopt;
  if (!r->connection_type || r->connection_types || r->var_length || r->properties || r->edge_filter ||
      r->direction == PatternDirection::Both)
    return std::nullopt;
  if (a->variable && b->variable && *a->variable == *b->variable) return std::nullopt;
  std::optional<std::string> g;
  for (const ProjectionItem& item : items) {
    if (contains_aggregate(item.expression)) continue;
    const std::string* v = item_variable(item.expression);
    if (!v || (g && *g != *v)) return std::nullopt;
    g = *v;
  }
  if (!g) return std::nullopt;
  EdgeCountShape shape;
  const NodePattern* far = nullptr;
  bool group_first = false;
  if (same(a->variable, *g)) {
    shape.group = a;
    far = b;
    group_first = true;
  } else if (same(b->variable, *g)) {
    shape.group = b;
    far = a;
  } else {
    return std::nullopt;
  }
  const bool outgoing = r->direction == PatternDirection::Outgoing;
  shape.into_group = group_first ? !outgoing : outgoing;
  if (shape.group->properties || far->properties) return std::nullopt;
  if (far->node_type && !far_type_moot(graph, *r->connection_type, shape.into_group, *far->node_type)) {
    if (!far_type_ok) return std::nullopt;
    shape.far_type = intern_key(*far->node_type);
  }
  if (r->variable && (*r->variable == *g || same(far->variable, *r->variable))) return std::nullopt;
  for (const ProjectionItem& item : items) {
    if (!contains_aggregate(item.expression)) continue;
    const auto* f = item.expression.as<expr::FunctionCall>();
    if (!f || f->name != "count" || f->distinct || f->args.size() != 1) return std::nullopt;
    if (f->args[0].as<expr::Star>()) continue;
    const auto* v = f->args[0].as<expr::Variable>();
    if (!v || !(same(far->variable, v->name) || same(r->variable, v->name))) return std::nullopt;
  }
  shape.group_variable = *g;
  shape.connection_type = intern_key(*r->connection_type);
  return shape;
}

Value count_value(uint64_t n) {
  return Value::int64(static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max())));
}

struct GroupCount {
  uint32_t first = 0;  // the group's first node: its row binds it
  uint64_t count = 0;
  std::vector<Value> keys;
};

// The groups that can be among the k best by count: every group whose
// count is at least that of the k-th best, ties at the cut included, in
// their order (an ORDER BY on the count and further keys, and its LIMIT,
// then pick the same rows as from every group).
template <class G>
void keep_top_count_groups(std::vector<G>& groups, const ItemTopK& hint) {
  if (hint.k == 0 || groups.size() <= hint.k) return;
  std::vector<uint64_t> counts;
  counts.reserve(groups.size());
  for (const G& g : groups) counts.push_back(g.count);
  auto nth = counts.begin() + static_cast<std::ptrdiff_t>(hint.k - 1);
  if (hint.descending) std::nth_element(counts.begin(), nth, counts.end(), std::greater<>());
  else std::nth_element(counts.begin(), nth, counts.end());
  const uint64_t cut = *nth;
  std::erase_if(groups, [&](const G& g) { return hint.descending ? g.count < cut : g.count > cut; });
}

// The nodes with a count, in node order, each with its count: the nodes
// the graph holds of the group node's type (any, without one), and whether
// they are all of one type.
struct CountedNodes {
  std::vector<std::pair<uint32_t, uint64_t>> nodes;
  uint64_t matches = 0;
  bool one_type = true;
};

class CountedNodesBuilder {
 public:
  CountedNodesBuilder(const DirGraph& graph, const EdgeCountShape& shape) : graph_(graph) {
    if (shape.group->node_type) wanted_ = intern_key(*shape.group->node_type);
  }
  void add(uint32_t node, uint64_t n) {
    if (n == 0 || !graph_.graph.node_weight(node)) return;
    const std::optional<InternedKey> type = graph_.graph.node_type_of(node);
    if (wanted_ && type != wanted_) return;
    if (out_.nodes.empty()) first_type_ = type;
    else if (type != first_type_) out_.one_type = false;
    out_.nodes.emplace_back(node, n);
    out_.matches = out_.matches > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max()
                                                                             : out_.matches + n;
  }
  CountedNodes take() && { return std::move(out_); }

 private:
  const DirGraph& graph_;
  std::optional<InternedKey> wanted_;
  std::optional<InternedKey> first_type_;
  CountedNodes out_;
};

// From a map of counts: sorted into node order, so the groups (and ties)
// come out the same every time.
CountedNodes counted_from_map(const DirGraph& graph, const EdgeCountShape& shape, NodeCountMap counts) {
  std::vector<std::pair<uint32_t, uint64_t>> sorted(counts.begin(), counts.end());
  counts = NodeCountMap{};
  std::sort(sorted.begin(), sorted.end());
  CountedNodesBuilder b(graph, shape);
  for (const auto& [node, n] : sorted) b.add(node, n);
  return std::move(b).take();
}

// The positions in `nodes` of the k best by count (ties: the earlier
// node), in that order: one pass that keeps the k best so far, a node
// compared only with the worst of them once they are k.
std::vector<size_t> top_count_positions(const std::vector<std::pair<uint32_t, uint64_t>>& nodes, const ItemTopK& top) {
  const bool desc = top.descending;
  auto better = [&](size_t x, size_t y) {
    const uint64_t cx = nodes[x].second, cy = nodes[y].second;
    if (cx != cy) return desc ? cx > cy : cx < cy;
    return x < y;
  };
  const size_t k = std::min(top.k, nodes.size());
  std::vector<size_t> heap;  // the worst kept at the front
  heap.reserve(k);
  if (k == 0) return heap;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (heap.size() < k) {
      heap.push_back(i);
      std::push_heap(heap.begin(), heap.end(), better);
      continue;
    }
    // A later node only displaces a kept one by a strictly better count.
    const uint64_t c = nodes[i].second, worst = nodes[heap.front()].second;
    if (desc ? c <= worst : c >= worst) continue;
    std::pop_heap(heap.begin(), heap.end(), better);
    heap.back() = i;
    std::push_heap(heap.begin(), heap.end(), better);
  }
  std::sort(heap.begin(), heap.end(), better);
  return heap;
}

// The rows of the grouping items over the per-node counts: nodes with an
// equal list of key values fold into one group, as the plain grouping
// folds their rows; with `top`, only the k best groups by count, in order;
// with `hint` (an ORDER BY on the count with further keys), only the groups
// keep_top_count_groups keeps, in group order.
ExecResult<ResultSet> rows_from_counts(const CypherExecutor& ex, const EdgeCountShape& shape,
                                       const std::vector<ProjectionItem>& items, CountedNodes counted,
                                       std::optional<ItemTopK> top, std::optional<ItemTopK> hint) {
  if (ex.max_rows && counted.matches > *ex.max_rows)
    return unexpected(max_rows_message(counted.matches, *ex.max_rows));
  const std::vector<std::pair<uint32_t, uint64_t>>& nodes = counted.nodes;

  std::vector<size_t> group_items;
  std::vector<Expression> keys;
  std::vector<std::string> names;
  for (size_t i = 0; i < items.size(); ++i) {
    names.push_back(item_name(items[i]));
    if (contains_aggregate(items[i].expression)) continue;
    group_items.push_back(i);
    keys.push_back(ex.fold_constant_expression(items[i].expression));
  }
  // Keys that tell the nodes apart (the node itself, its id where the
  // counted nodes are of one type) group by the node: only the groups that
  // come out read their values.
  const bool by_node =
      keys_identify_node(keys, shape.group_variable, shape.group->node_type.has_value() || counted.one_type);

  BindingRow work;
  auto evaluate_keys = [&](uint32_t node, std::vector<Value>& values) {
    work.nodes.insert(shape.group_variable, node);
    values.clear();
    values.reserve(keys.size());
    for (const Expression& k : keys) {
      ExecResult<Value> v = ex.evaluate_expression(k, work);
      values.push_back(v ? std::move(*v) : Value::null());
    }
  };
  std::vector<GroupCount> groups;
  if (by_node) {
    // One group per node: the keys are read for the rows that come out,
    // and a top-k picks its nodes before any group is made.
    if (top) {
      for (size_t at : top_count_positions(nodes, *top)) groups.push_back(GroupCount{nodes[at].first, nodes[at].second, {}});
      top.reset();
    } else {
      groups.reserve(nodes.size());
      for (const auto& [node, n] : nodes) groups.push_back(GroupCount{node, n, {}});
    }
  } else {
    GroupTable<GroupCount> table;
    for (size_t at = 0; at < nodes.size(); ++at) {
      if (at % 2048 == 0)
        if (auto late = ex.check_deadline()) return unexpected(std::move(*late));
      const auto [node, n] = nodes[at];
      std::vector<Value> values;
      evaluate_keys(node, values);
      GroupKey key;
      for (const Value& v : values) key.push_back(KeyElem{false, v});
      const int64_t pos = table.find_or_add(std::move(key), true);
      GroupCount& g = table.groups()[static_cast<size_t>(pos)].payload;
      if (g.count == 0) {
        g.first = node;
        g.keys = std::move(values);
      }
      g.count = g.count > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : g.count + n;
    }
    groups.reserve(table.size());
    for (auto& entry : table.groups()) groups.push_back(std::move(entry.payload));
  }
  counted = CountedNodes{};

  if (hint && !top) keep_top_count_groups(groups, *hint);
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (top) {
    const bool desc = top->descending;
    auto better = [&](size_t x, size_t y) {
      const uint64_t cx = groups[x].count, cy = groups[y].count;
      if (cx != cy) return desc ? cx > cy : cx < cy;
      return x < y;
    };
    const size_t k = std::min(top->k, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), better);
    order.resize(k);
  }

  ResultSet out;
  out.columns = names;
  out.rows.reserve(order.size());
  for (size_t at = 0; at < order.size(); ++at) {
    GroupCount& g = groups[order[at]];
    if (by_node) {
      if (at % 2048 == 0)
        if (auto late = ex.check_deadline()) return unexpected(std::move(*late));
      evaluate_keys(g.first, g.keys);
    }
    BindingRow row;
    row.nodes.insert(shape.group_variable, g.first);
    size_t next_key = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (next_key < group_items.size() && group_items[next_key] == i) {
        row.values.insert(names[i], std::move(g.keys[next_key++]));
      } else {
        row.values.insert(names[i], count_value(g.count));
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Edges of the type scanned between deadline checks.
constexpr uint64_t kEdgeScanInterval = 131072;

// On a disk graph, the per-group-node counts of the connections of one
// type whose far end is a live node of `far_type`: one pass over the edge
// records in storage order.
ExecResult<NodeCountMap> disk_typed_peer_counts(const CypherExecutor& ex, const DiskGraph& g,
                                                const EdgeCountShape& shape) {
  NodeCountMap counts;
  const size_t end = std::min<size_t>(g.next_edge_idx, g.edge_endpoints->len());
  const DiskEdgeRecord* rec = g.edge_endpoints->data();
  uint64_t seen = 0;
  for (size_t e = 0; e < end; ++e) {
    const DiskEdgeRecord& r = rec[e];
    if (!r.live() || r.connection_type != shape.connection_type) continue;
    if (++seen % kEdgeScanInterval == 0)
      if (auto late = ex.check_deadline()) return unexpected(std::move(*late));
    const uint32_t far = shape.into_group ? r.source : r.target;
    const DiskNodeSlot* s = g.live_slot(far);
    if (!s || s->node_type != *shape.far_type) continue;
    ++counts[shape.into_group ? r.target : r.source];
  }
  return counts;
}

// The per-node counts of the shape's connections from the storage, or
// nothing when the shape does not apply.
std::optional<ExecResult<ResultSet>> storage_counts(const CypherExecutor& ex, const MatchClause& m,
                                                    const std::vector<ProjectionItem>& items,
                                                    std::optional<ItemTopK> top,
                                                    std::optional<ItemTopK> hint = std::nullopt) {
  const GraphBackend& backend = ex.graph().graph;
  const DiskGraph* disk = backend.as_disk();
  auto shape = edge_count_shape(ex.graph(), m, items, disk != nullptr);
  if (!shape) return std::nullopt;
  if (auto late = ex.check_deadline()) return ExecResult<ResultSet>(unexpected(std::move(*late)));
  if (shape->far_type) {
    auto counts = disk_typed_peer_counts(ex, *disk, *shape);
    if (!counts) return ExecResult<ResultSet>(unexpected(std::move(counts).error()));
    return rows_from_counts(ex, *shape, items, counted_from_map(ex.graph(), *shape, std::move(*counts)), top, hint);
  }
  std::optional<NodeCountMap> counts;
  if (shape->into_group) counts = backend.lookup_peer_counts(shape->connection_type);
  if (!counts && backend.has_stable_graph()) {
    // The in-memory graph's per-node lists of the type: each group node's
    // count is the length of its list, read without touching a connection.
    auto lists = backend.typed_adjacency(shape->connection_type,
                                         shape->into_group ? Direction::Incoming : Direction::Outgoing, ex.deadline());
    if (!lists) return ExecResult<ResultSet>(unexpected(std::move(lists).error()));
    if (*lists) {
      // Already in node order.
      const TypedAdjacency& adj = **lists;
      CountedNodesBuilder b(ex.graph(), *shape);
      for (uint32_t n = 0; size_t{n} + 1 < adj.offsets.size(); ++n) {
        if (n % 65536 == 0)
          if (auto late = ex.check_deadline()) return ExecResult<ResultSet>(unexpected(std::move(*late)));
        b.add(n, adj.offsets[n + 1] - adj.offsets[n]);
      }
      return rows_from_counts(ex, *shape, items, std::move(b).take(), top, hint);
    }
  }
  if (!counts) {
    // Per far end of each connection: the target walking outgoing, the
    // source walking incoming.
    auto grouped = backend.count_edges_grouped_by_peer(
        shape->connection_type, shape->into_group ? Direction::Outgoing : Direction::Incoming, ex.deadline());
    if (!grouped) return ExecResult<ResultSet>(unexpected(std::move(grouped).error()));
    counts = std::move(*grouped);
  }
  return rows_from_counts(ex, *shape, items, counted_from_map(ex.graph(), *shape, std::move(*counts)), top, hint);
}

// ---- OPTIONAL MATCH counted per input row ----

// One hop from a node the input rows bind to a node they do not: each
// row's matches are the anchor's connections of the type in the direction
// whose far end is a live node of the far type, counted by the storage.
struct OptionalHop {
  const NodePattern* anchor = nullptr;
  std::string anchor_variable;
  std::optional<InternedKey> connection_type;
  std::optional<InternedKey> far_type;
  Direction direction = Direction::Outgoing;
  // The variables a count(v) may name: the far node and the connection.
  std::optional<std::string> far_variable, connection_variable;
};

bool row_binds(const BindingRow& row, const std::string& name) {
  return row.nodes.get(name) || row.edges.get(name) || row.values.get(name) || row.paths.get(name);
}

std::optional<OptionalHop> optional_hop(const MatchClause& m, const std::vector<BindingRow>& rows) {
  if (m.patterns.size() != 1 || !m.path_assignments.empty() || m.limit_hint || m.distinct_variable || rows.empty())
    return std::nullopt;
  const Pattern& p = m.patterns[0];
  if (p.elements.size() != 3) return std::nullopt;
  const NodePattern* a = node_at(p, 0);
  const auto* r = std::get_if<EdgePattern>(&p.elements[1]);
  const NodePattern* b = node_at(p, 2);
  if (!a || !r || !b || r->connection_types || r->var_length || r->properties || r->edge_filter ||
      r->direction == PatternDirection::Both)
    return std::nullopt;
  // The first row decides which end is the anchor; every row must agree.
  const BindingRow& first = rows.front();
  const bool a_bound = a->variable && first.nodes.get(*a->variable);
  const NodePattern* anchor = a_bound ? a : b;
  const NodePattern* far = a_bound ? b : a;
  if (!anchor->variable || far->properties || (anchor->properties && anchor->properties->empty())) return std::nullopt;
  for (const BindingRow& row : rows) {
    if (!row.nodes.get(*anchor->variable) || (far->variable && row_binds(row, *far->variable)) ||
        (r->variable && row_binds(row, *r->variable)))
      return std::nullopt;
  }
  OptionalHop hop;
  hop.anchor = anchor;
  hop.anchor_variable = *anchor->variable;
  if (r->connection_type) hop.connection_type = intern_key(*r->connection_type);
  if (far->node_type) hop.far_type = intern_key(*far->node_type);
  hop.far_variable = far->variable;
  hop.connection_variable = r->variable;
  const bool outgoing = r->direction == PatternDirection::Outgoing;
  hop.direction = (a_bound == outgoing) ? Direction::Outgoing : Direction::Incoming;
  return hop;
}

// Items of the per-row count: keys that are variables or properties, and
// count(*) or count(v) calls (v a variable the OPTIONAL MATCH makes).
// Nothing for any other item.
std::optional<std::vector<int>> optional_item_kinds(const std::vector<ProjectionItem>& items, const OptionalHop& hop) {
  enum { kKey = 0, kStar = 1, kNew = 2 };
  std::vector<int> kinds;
  for (const ProjectionItem& item : items) {
    if (!contains_aggregate(item.expression)) {
      if (!item_variable(item.expression)) return std::nullopt;
      kinds.push_back(kKey);
      continue;
    }
    const auto* f = item.expression.as<expr::FunctionCall>();
    if (!f || f->name != "count" || f->distinct || f->args.size() != 1) return std::nullopt;
    if (f->args[0].as<expr::Star>()) kinds.push_back(kStar);
    else if (const auto* v = f->args[0].as<expr::Variable>();
             v && (same(hop.far_variable, v->name) || same(hop.connection_variable, v->name)))
      kinds.push_back(kNew);
    else
      return std::nullopt;
  }
  return kinds;
}

struct OptionalGroup {
  size_t first_row = 0;
  std::vector<Value> keys;
  uint64_t matches = 0;  // count(v) of a new variable
  uint64_t rows = 0;     // count(*): a row without a match counts one
};

std::optional<ExecResult<ResultSet>> optional_counts(const CypherExecutor& ex,
                                                     const clause::FusedOptionalMatchAggregate& c, ResultSet& rs) {
  if (c.projection.distinct || (c.from_return && c.projection.where_clause)) return std::nullopt;
  auto hop = optional_hop(c.optional_match, rs.rows);
  if (!hop) return std::nullopt;
  auto kinds = optional_item_kinds(c.projection.items, *hop);
  if (!kinds) return std::nullopt;
  const auto& items = c.projection.items;
  std::vector<Expression> keys;
  std::vector<std::string> names;
  for (size_t i = 0; i < items.size(); ++i) {
    names.push_back(item_name(items[i]));
    if ((*kinds)[i] == 0) keys.push_back(ex.fold_constant_expression(items[i].expression));
  }
  const DirGraph& graph = ex.graph();
  std::optional<InternedKey> anchor_type;
  if (hop->anchor->node_type) anchor_type = intern_key(*hop->anchor->node_type);

  GroupTable<OptionalGroup> table;
  for (size_t at = 0; at < rs.rows.size(); ++at) {
    if (at % 2048 == 0)
      if (auto late = ex.check_deadline()) return ExecResult<ResultSet>(unexpected(std::move(*late)));
    const BindingRow& row = rs.rows[at];
    const uint32_t node = *row.nodes.get(hop->anchor_variable);
    uint64_t n = 0;
    // A bound node that fails its own pattern has no match.
    const bool fits = (!anchor_type || graph.graph.node_type_of(node) == anchor_type) &&
                      (!hop->anchor->properties ||
                       node_matches_pattern(graph, &ex.params(), node, *hop->anchor->properties));
    if (fits) {
      auto counted = graph.graph.count_edges_filtered(node, hop->direction, hop->connection_type, hop->far_type,
                                                      ex.deadline());
      if (!counted) return ExecResult<ResultSet>(unexpected(std::move(counted).error()));
      n = *counted;
    }
    std::vector<Value> values;
    GroupKey key;
    for (const Expression& k : keys) {
      ExecResult<Value> v = ex.evaluate_expression(k, row);
      if (!v) return ExecResult<ResultSet>(unexpected(std::move(v).error()));
      const auto* var = k.as<expr::Variable>();
      const uint32_t* bound = var ? row.nodes.get(var->name) : nullptr;
      key.push_back(bound ? KeyElem{true, Value::node_ref(*bound)} : KeyElem{false, *v});
      values.push_back(std::move(*v));
    }
    const int64_t pos = table.find_or_add(std::move(key), true);
    OptionalGroup& g = table.groups()[static_cast<size_t>(pos)].payload;
    if (g.rows == 0) {
      g.first_row = at;
      g.keys = std::move(values);
    }
    g.matches += n;
    g.rows += n == 0 ? 1 : n;
  }

  ResultSet out;
  out.columns = names;
  for (auto& entry : table.groups()) {
    OptionalGroup& g = entry.payload;
    const BindingRow& first = rs.rows[g.first_row];
    BindingRow row;
    size_t next_key = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const int kind = (*kinds)[i];
      if (kind == 0) {
        // The key's variable keeps its bindings from the group's first row.
        const std::string& var = *item_variable(items[i].expression);
        if (const uint32_t* nb = first.nodes.get(var)) row.nodes.insert(var, *nb);
        if (items[i].expression.as<expr::Variable>()) {
          if (const EdgeBinding* eb = first.edges.get(var)) row.edges.insert(var, *eb);
          if (const PathBinding* pb = first.paths.get(var)) row.paths.insert(var, *pb);
        }
        row.values.insert(names[i], std::move(g.keys[next_key++]));
      } else {
        row.values.insert(names[i], count_value(kind == 1 ? g.rows : g.matches));
      }
    }
    out.rows.push_back(std::move(row));
  }
  if (c.projection.where_clause) return ex.filter_rows(**c.projection.where_clause, std::move(out));
  return out;
}

}  // namespace

bool storage_counts_apply(const CypherExecutor& ex, const MatchClause& m, const std::vector<ProjectionItem>& items) {
  return edge_count_shape(ex.graph(), m, items, ex.graph().graph.as_disk() != nullptr).has_value();
}

std::optional<ExecResult<ResultSet>> storage_count_groups(const CypherExecutor& ex, const MatchClause& m,
                                                          const std::vector<ProjectionItem>& items,
                                                          std::optional<ItemTopK> hint) {
  return storage_counts(ex, m, items, std::nullopt, hint);
}

ExecResult<ResultSet> execute_match_return_aggregate(const CypherExecutor& ex,
                                                     const clause::FusedMatchReturnAggregate& c, ResultSet rs) {
  if (!c.distinct_count && !c.projection.having) {
    if (auto counted = storage_counts(ex, c.match_clause, c.projection.items, c.top_k, c.top_k_hint))
      return std::move(*counted);
  }
  return ex.run_clauses(replaced_clauses(c), std::move(rs), true);
}

Query replaced_clauses(const clause::FusedMatchReturnAggregate& c) {
  Query plain;
  plain.clauses.push_back(Clause(clause::Match{c.match_clause}));
  ReturnClause ret = c.projection;
  ret.lazy_eligible = false;
  plain.clauses.push_back(Clause(clause::Return{std::move(ret)}));
  if (c.top_k) {
    OrderItem key;
    if (c.top_k_key) {
      key = *c.top_k_key;
    } else {
      const ProjectionItem& item = c.projection.items[c.top_k->item];
      key.expression = item.alias ? Expression::variable(*item.alias) : item.expression;
      key.ascending = !c.top_k->descending;
    }
    plain.clauses.push_back(Clause(clause::OrderBy{{std::move(key)}}));
    plain.clauses.push_back(
        Clause(clause::Limit{Expression::literal(Value::int64(static_cast<int64_t>(c.top_k->k)))}));
  }
  return plain;
}

ExecResult<ResultSet> execute_match_with_aggregate(const CypherExecutor& ex, const clause::FusedMatchWithAggregate& c,
                                                   ResultSet rs) {
  if (!c.next_match && !c.distinct_count) {
    // With a top-k bound (never on a WITH that filters), only the groups
    // that can reach the ORDER BY and LIMIT after it are built.
    std::optional<ItemTopK> top;
    if (c.top_k && !c.projection.where_clause) {
      for (size_t i = 0; i < c.projection.items.size(); ++i)
        if (contains_aggregate(c.projection.items[i].expression)) top = ItemTopK{i, c.top_k->descending, c.top_k->k};
    }
    if (auto counted = storage_counts(ex, c.match_clause, c.projection.items, top)) {
      if (!*counted || !c.projection.where_clause) return std::move(*counted);
      return ex.filter_rows(**c.projection.where_clause, std::move(**counted));
    }
  }
  Query plain;
  plain.clauses.push_back(Clause(clause::Match{c.match_clause}));
  if (c.next_match) plain.clauses.push_back(Clause(clause::Match{*c.next_match}));
  plain.clauses.push_back(Clause(clause::With{c.projection}));
  return ex.run_clauses(plain, std::move(rs), true);
}

ExecResult<ResultSet> execute_optional_match_aggregate(const CypherExecutor& ex,
                                                       const clause::FusedOptionalMatchAggregate& c, ResultSet rs) {
  if (auto counted = optional_counts(ex, c, rs)) return std::move(*counted);
  Query plain;
  plain.clauses.push_back(Clause(clause::OptionalMatch{c.optional_match}));
  if (c.from_return) {
    ReturnClause ret;
    ret.limit_hint = c.projection.limit_hint;
    ret.items = c.projection.items;
    ret.having = c.projection.where_clause;
    ret.distinct = c.projection.distinct;
    plain.clauses.push_back(Clause(clause::Return{std::move(ret)}));
  } else {
    plain.clauses.push_back(Clause(clause::With{c.projection}));
  }
  return ex.run_clauses(plain, std::move(rs), false);
}

}  // namespace ombrix::cypher
