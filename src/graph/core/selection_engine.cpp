/*
 * Filters, orders and cuts the current level of a selection, and answers small questions about
 * nodes and their edges. The editing calls return kNoActiveLevel when the selection has no level;
 * otherwise they fill an untouched level through set_result or hand rewrite_level a function over
 * node lists. Filters and sorts are recorded after the nodes change, while limit and offset record
 * nothing and set cut_whole_graph if the level stood for the whole graph.
 */
#include "graph/core/selection_engine.h"

#include "graph/dir_graph.h"

#include <utility>

namespace ombrix {

std::vector<uint32_t> live_nodes(const DirGraph& graph) {
  return GraphBackend::collect_node_indices(graph.graph.node_indices());
}

namespace {

// The string of a lone "type" Equals String condition.
const std::string* lone_type(const ConditionMap& conditions) {
  // The size test comes first, so begin() is never read on an empty map. The returned pointer goes
  // into conditions and lives only as long as that entry.
  if (conditions.size() != 1 || conditions.begin()->first != "type") return nullptr;
  const auto* e = conditions.begin()->second.get_if<FilterCondition::Equals>();
  return e && e->value.is(ValueTag::String) ? &e->value.as_string() : nullptr;
}

}  // namespace

Expected<void, std::string> filter_selection(const DirGraph& graph, Selection& selection,
                                             const ConditionMap& conditions, const SortSpec* sort,
                                             std::optional<uint64_t> limit) {
  SelectionLevel* level = selection.current_mut();
  if (!level) return unexpected(std::string(kNoActiveLevel));
  const std::string* type = lone_type(conditions);
  // Needs an untouched level: on a chosen one the type list would bring back nodes that earlier
  // steps had removed.
  bool type_path = !level->chosen && level->groups.empty() && type;
  if (type_path) {
    std::vector<uint32_t> nodes;
    if (auto list = graph.type_indices.get(*type)) nodes.assign(list->begin(), list->end());
    // The type list already answers the only condition, so none is passed on. A type without a
    // list gives a chosen level with no nodes.
    level->set_result(filter_nodes(graph, std::move(nodes), nullptr, sort, limit));
  } else {
    rewrite_level(graph, *level, [&](std::vector<uint32_t> nodes) {
      return filter_nodes(graph, std::move(nodes), &conditions, sort, limit);
    });
  }
  level->operations.push_back(SelectionOperation::filter(conditions));
  if (sort && !type_path) level->operations.push_back(SelectionOperation::sorted(*sort));
  return {};
}

Expected<void, std::string> sort_selection(const DirGraph& graph, Selection& selection, const SortSpec& sort) {
  SelectionLevel* level = selection.current_mut();
  if (!level) return unexpected(std::string(kNoActiveLevel));
  rewrite_level(graph, *level, [&](std::vector<uint32_t> nodes) { return sort_nodes(graph, std::move(nodes), sort); });
  level->operations.push_back(SelectionOperation::sorted(sort));
  return {};
}

Expected<void, std::string> limit_selection(const DirGraph& graph, Selection& selection, uint64_t n) {
  SelectionLevel* level = selection.current_mut();
  if (!level) return unexpected(std::string(kNoActiveLevel));
  if (!level->chosen && level->groups.empty()) {
    level->cut_whole_graph = true;
    // The first n live nodes, without listing the rest.
    std::vector<uint32_t> nodes;
    // The size is tested after the push, so n = 0 must skip the loop or one node would be kept.
    // With n = 3 it stops right after the third.
    if (n > 0) {
      for (uint32_t node : graph.graph.node_indices()) {
        nodes.push_back(node);
        if (nodes.size() >= n) break;
      }
    }
    level->set_result(std::move(nodes));
    return {};
  }
  rewrite_level(graph, *level, [&](std::vector<uint32_t> nodes) {
    if (nodes.size() > n) nodes.resize(static_cast<size_t>(n));
    return nodes;
  });
  return {};
}

Expected<void, std::string> offset_selection(const DirGraph& graph, Selection& selection, uint64_t n) {
  SelectionLevel* level = selection.current_mut();
  if (!level) return unexpected(std::string(kNoActiveLevel));
  if (!level->chosen && level->groups.empty()) level->cut_whole_graph = true;
  rewrite_level(graph, *level, [&](std::vector<uint32_t> nodes) {
    // Keeps the erase in range: 5 nodes with n = 2 leave 3, while n = 5 or more leaves none.
    if (nodes.size() <= n) return std::vector<uint32_t>{};
    nodes.erase(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(n));
    return nodes;
  });
  return {};
}

bool is_orphan_node(const DirGraph& graph, uint32_t node) {
  for (EdgeRef e : graph.graph.edges_directed(node, Direction::Outgoing)) {
    (void)e;
    return false;
  }
  for (EdgeRef e : graph.graph.edges_directed(node, Direction::Incoming)) {
    (void)e;
    return false;
  }
  return true;
}

namespace {

bool has_edge_of_type(const DirGraph& graph, uint32_t node, Direction dir, InternedKey type) {
  for (EdgeRef e : graph.graph.edges_directed_filtered(node, dir, type))
    if (e.weight && e.weight->connection_type == type) return true;
  return false;
}

}  // namespace

// When given, sources replaces the outgoing scan, so it must hold the nodes with an outgoing
// connection of this type. The incoming side reads edges in either case.
bool has_connection(const DirGraph& graph, const absl::flat_hash_set<uint32_t>* sources, InternedKey type,
                    ConnectionDirection direction, uint32_t node) {
  auto outgoing = [&] { return sources ? sources->contains(node) : has_edge_of_type(graph, node, Direction::Outgoing, type); };
  auto incoming = [&] { return has_edge_of_type(graph, node, Direction::Incoming, type); };
  switch (direction) {
    case ConnectionDirection::Outgoing: return outgoing();
    case ConnectionDirection::Incoming: return incoming();
    case ConnectionDirection::Either: return outgoing() || incoming();
  }
  return false;
}

std::optional<std::string> selection_node_type(const DirGraph& graph, const Selection& selection) {
  const SelectionLevel* level = selection.current();
  if (!level) return std::nullopt;
  for (const SelectionGroup& g : level->groups) {
    // front() needs a non-empty list. The first node found decides the answer and later ones are
    // not looked at; if it has no data, the result is nullopt.
    if (g.nodes.empty()) continue;
    const NodeData* d = graph.node_weight(g.nodes.front());
    if (!d) return std::nullopt;
    return graph.interner.resolve(d->node_type);
  }
  return std::nullopt;
}

}  // namespace ombrix
