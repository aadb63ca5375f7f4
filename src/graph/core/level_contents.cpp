/*
 * Turns a selection level into plain rows for callers, reading the graph only for titles and
 * property values. Counting goes through level_nodes, so it follows the same merging of parentless
 * groups. Property reading walks the current level's groups directly, so there parentless groups
 * stay separate and each gets its own label.
 */
#include "graph/core/level_contents.h"

#include "graph/dir_graph.h"

#include <algorithm>

namespace ombrix {

std::vector<LevelEntry> level_nodes(const Selection& selection, std::optional<size_t> level_index) {
  const auto& levels = selection.levels();
  if (levels.empty()) return {};
  // The empty check above must come first: with no levels, size() - 1 would wrap around to a huge
  // index.
  const size_t i = level_index.value_or(levels.size() - 1);
  if (i >= levels.size() || levels[i].groups.empty()) return {};
  const SelectionLevel& level = levels[i];
  const bool any_parent =
      std::any_of(level.groups.begin(), level.groups.end(), [](const SelectionGroup& g) { return g.parent.has_value(); });
  // One group with a parent is enough to keep all groups apart, including those without one.
  if (!any_parent) return {LevelEntry{level.flat_nodes(), std::nullopt}};
  std::vector<LevelEntry> out;
  out.reserve(level.groups.size());
  for (const SelectionGroup& g : level.groups) out.push_back(LevelEntry{g.nodes, g.parent});
  return out;
}

namespace {

std::optional<std::string> text_title(const DirGraph& graph, uint32_t node) {
  const NodeData* d = graph.node_weight(node);
  if (!d) return std::nullopt;
  ValueView t = d->title_view();
  if (!t->is(ValueTag::String)) return std::nullopt;
  return t->as_string();
}

}  // namespace

std::vector<CountRow> count_selection(const DirGraph& graph, const Selection& selection,
                                      std::optional<size_t> level_index) {
  std::vector<CountRow> out;
  for (const LevelEntry& e : level_nodes(selection, level_index)) {
    CountRow row;
    row.parent = e.parent;
    if (e.parent) row.title = text_title(graph, *e.parent);
    row.value = Value::int64(static_cast<int64_t>(e.nodes.size()));
    out.push_back(std::move(row));
  }
  return out;
}

// Labels are not unique keys: two parents with the same title, or two without a text title, give
// equal labels.
std::string group_key_text(const DirGraph& graph, std::optional<uint32_t> parent) {
  if (!parent) return "Root";
  return text_title(graph, *parent).value_or("Unknown");
}

std::vector<PropertyGroup> get_node_properties(const DirGraph& graph, const Selection& selection,
                                               const std::vector<std::string>& fields,
                                               const std::vector<uint32_t>* indices,
                                               std::optional<uint64_t> limit) {
  std::vector<PropertyGroup> out;
  const SelectionLevel* level = selection.current();
  if (!level) return out;
  for (const SelectionGroup& g : level->groups) {
    PropertyGroup pg;
    pg.label = group_key_text(graph, g.parent);
    for (uint32_t n : g.nodes) {
      // The limit counts rows per group, not overall: with limit 2, groups of 3 and 1 nodes give 2
      // and 1 rows.
      if (limit && pg.rows.size() >= *limit) break;
      // Rows follow the group's order, not that of `indices`, and a repeated index adds no row.
      // The linear search runs for each node visited, so long lists are costly.
      if (indices && std::find(indices->begin(), indices->end(), n) == indices->end()) continue;
      std::vector<Value> row;
      row.reserve(fields.size());
      const NodeData* d = graph.node_weight(n);
      for (const std::string& f : fields) {
        std::optional<ValueView> v = d ? d->get_field(f) : std::nullopt;
        row.push_back(v ? v->to_owned() : Value::null());
      }
      pg.rows.push_back(std::move(row));
    }
    out.push_back(std::move(pg));
  }
  return out;
}

}  // namespace ombrix
