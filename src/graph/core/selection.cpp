/*
 * Builds and edits the levels of a selection and renders recorded operations as text. Node lists
 * enter a level through add_group or set_result; only set_result also marks the level chosen,
 * which keeps an empty result apart from the untouched whole graph. Readers then walk the groups
 * in order, either keeping repeats (size, flat_nodes) or merging them into a set
 * (extend_node_set).
 */
#include "graph/core/selection.h"

#include <algorithm>

namespace ombrix {

SelectionOperation SelectionOperation::filter(ConditionMap c) {
  SelectionOperation op;
  op.kind = Kind::Filter;
  op.conditions = std::move(c);
  return op;
}

SelectionOperation SelectionOperation::sorted(SortSpec s) {
  SelectionOperation op;
  op.kind = Kind::Sort;
  op.sort = std::move(s);
  return op;
}

SelectionOperation SelectionOperation::custom(std::string t) {
  SelectionOperation op;
  op.text = std::move(t);
  return op;
}

Selection::Selection() { clear(); }

void Selection::clear() {
  levels_.assign(1, SelectionLevel{});
  plan_.clear();
}

std::string SelectionOperation::debug_text() const {
  switch (kind) {
    case Kind::Filter: return "Filter(" + conditions.debug_text() + ")";
    case Kind::Sort: {
      std::string out = "Sort([";
      for (size_t i = 0; i < sort.size(); ++i) {
        if (i) out += ", ";
        out += "(" + sort[i].field + (sort[i].ascending ? ", asc)" : ", desc)");
      }
      return out + "])";
    }
    case Kind::Traverse:
      return "Traverse(type=" + connection_type + ", dir=" + direction.value_or("both") +
             ", max=" + (limit ? std::to_string(*limit) : std::string("none")) + ")";
    case Kind::Custom: return text;
  }
  return text;
}

uint64_t SelectionLevel::size() const {
  uint64_t n = 0;
  for (const SelectionGroup& g : groups) n += g.nodes.size();
  return n;
}

// A nullopt parent equals only another nullopt, so it finds the group without parent. The pointer
// goes into groups and may dangle once that vector changes.
SelectionGroup* SelectionLevel::find_group(std::optional<uint32_t> parent) {
  for (SelectionGroup& g : groups)
    if (g.parent == parent) return &g;
  return nullptr;
}

const SelectionGroup* SelectionLevel::find_group(std::optional<uint32_t> parent) const {
  for (const SelectionGroup& g : groups)
    if (g.parent == parent) return &g;
  return nullptr;
}

// An empty list still leaves a group behind, so has_groups() turns true; set_result makes no group
// then.
void SelectionLevel::add_group(std::vector<uint32_t> nodes) {
  if (SelectionGroup* g = find_group(std::nullopt)) {
    g->nodes = std::move(nodes);
    return;
  }
  groups.push_back(SelectionGroup{std::nullopt, std::move(nodes)});
}

void SelectionLevel::set_result(std::vector<uint32_t> nodes) {
  groups.clear();
  chosen = true;
  if (!nodes.empty()) groups.push_back(SelectionGroup{std::nullopt, std::move(nodes)});
}

// Leaves chosen alone, so a chosen level that loses its last group selects nothing.
void SelectionLevel::remove_empty_groups() {
  std::erase_if(groups, [](const SelectionGroup& g) { return g.nodes.empty(); });
}

std::vector<uint32_t> SelectionLevel::flat_nodes() const {
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(size()));
  for (const SelectionGroup& g : groups) out.insert(out.end(), g.nodes.begin(), g.nodes.end());
  return out;
}

// Groups {1, 2} and {2, 3} add three indices here, while size() counts four.
void extend_node_set(absl::flat_hash_set<uint32_t>& set, const SelectionLevel& level) {
  for (const SelectionGroup& g : level.groups) set.insert(g.nodes.begin(), g.nodes.end());
}

}  // namespace ombrix
