// Reading a selection level as data: its node lists with their parents, the
// node count per parent group, and named fields of the nodes of the current
// level, group by group. Read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/values.h"
#include "graph/core/selection.h"

namespace ombrix {

class DirGraph;

struct LevelEntry {
  std::vector<uint32_t> nodes;
  std::optional<uint32_t> parent;
};

// The groups of a level (the last when no index is given); all nodes as one
// entry without parent when no group has a parent. Empty for a missing level
// or a level without groups.
std::vector<LevelEntry> level_nodes(const Selection& selection, std::optional<size_t> level_index = std::nullopt);

struct CountRow {
  std::optional<std::string> title;  // the parent's title when it is a String
  std::optional<uint32_t> parent;
  Value value;                       // Int64 node count
};

std::vector<CountRow> count_selection(const DirGraph& graph, const Selection& selection,
                                      std::optional<size_t> level_index = std::nullopt);

// The text key of a group: "Root" without parent, the parent's title when it
// is a String, else "Unknown" (also for a vacant parent slot).
std::string group_key_text(const DirGraph& graph, std::optional<uint32_t> parent);

struct PropertyGroup {
  std::string label;
  std::vector<std::vector<Value>> rows;
};

// One group per group of the current level, each with one row per chosen
// node (one Value per field, Null when absent or the slot is vacant). Chosen
// nodes: with `indices`, the group's nodes in that list; then at most
// `limit` of them.
std::vector<PropertyGroup> get_node_properties(const DirGraph& graph, const Selection& selection,
                                               const std::vector<std::string>& fields,
                                               const std::vector<uint32_t>* indices,
                                               std::optional<uint64_t> limit);

}  // namespace ombrix
