// The engine of the fluent selection: filter, sort, cut and page the
// current level of a selection, and the per-node tests of where_orphans and
// where_connected. Each operation rewrites the groups of the last level in
// place (the caller owns a private copy of the selection) and reads the
// graph only. Failures are message texts.
//
// Candidates of a level: each group's own list; a level nothing has chosen
// yet stands for every live node in index order, and a non-empty result
// becomes its one group without parent. A chosen level without groups stays
// empty (see selection.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/result.h"
#include "graph/core/filtering.h"
#include "graph/core/node_filter.h"
#include "graph/core/selection.h"
#include "graph/dir_graph.h"

namespace ombrix {

inline constexpr const char* kNoActiveLevel = "No active selection level";

// Every live node, ascending.
std::vector<uint32_t> live_nodes(const DirGraph& graph);

// Rewrites the current level: `fn(list)` gives each group's new list; on a
// level nothing has chosen, `fn(all live nodes)` gives the one root group.
// Groups left empty are removed; the level counts as chosen afterwards.
template <class Fn>
void rewrite_level(const DirGraph& graph, SelectionLevel& level, Fn&& fn) {
  if (!level.chosen && level.groups.empty()) {
    level.set_result(fn(live_nodes(graph)));
    return;
  }
  for (SelectionGroup& g : level.groups) g.nodes = fn(std::move(g.nodes));
  level.remove_empty_groups();
  level.chosen = true;
}

// Per group: the nodes meeting every condition, sorted, cut to `limit`. A
// lone "type" Equals String condition on an unchosen level starts from that
// type's node list. Records Filter (and Sort when a sort was given, except on
// that type path).
Expected<void, std::string> filter_selection(const DirGraph& graph, Selection& selection,
                                             const ConditionMap& conditions, const SortSpec* sort,
                                             std::optional<uint64_t> limit);
// Reorders each group; records Sort.
Expected<void, std::string> sort_selection(const DirGraph& graph, Selection& selection, const SortSpec& sort);
// Keeps each group's first n nodes (0 removes every group); records nothing.
Expected<void, std::string> limit_selection(const DirGraph& graph, Selection& selection, uint64_t n);
// Drops each group's first n nodes; records nothing.
Expected<void, std::string> offset_selection(const DirGraph& graph, Selection& selection, uint64_t n);

// No connection in either direction (a self-loop counts as a connection).
bool is_orphan_node(const DirGraph& graph, uint32_t node);

enum class ConnectionDirection : uint8_t { Outgoing, Incoming, Either };

// The node has a connection of the type in the direction. `sources`, when
// given, holds every source node of the type and answers the outgoing test.
bool has_connection(const DirGraph& graph, const absl::flat_hash_set<uint32_t>* sources, InternedKey type,
                    ConnectionDirection direction, uint32_t node);

// The type name of the first node of the first non-empty group of the
// current level; none when there is none or its slot is vacant.
std::optional<std::string> selection_node_type(const DirGraph& graph, const Selection& selection);

// Keeps, in each group of the current level, the nodes that exist and pass
// `keep`; groups emptied stay as empty lists, a level without groups is left
// alone.
template <class Keep>
void keep_nodes_in_groups(const DirGraph& graph, Selection& selection, Keep&& keep) {
  SelectionLevel* level = selection.current_mut();
  if (!level) return;
  for (SelectionGroup& g : level->groups) {
    std::erase_if(g.nodes, [&](uint32_t n) {
      const NodeData* d = graph.node_weight(n);
      return !d || !keep(*d);
    });
  }
}

}  // namespace ombrix
