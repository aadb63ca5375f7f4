// Selection: the state of a fluent selection. A selection is a stack of
// levels; the last level is the current one. A level holds groups of node
// indices keyed by an optional parent node (none for the groups that select
// and the filters make, the source node for the groups a traversal makes),
// the operations recorded on it, and whether anything has chosen its nodes.
//
// A level that nothing has chosen yet stands for every live node of the
// graph (the engines take all live nodes as candidates); a level that an
// operation has chosen and that has no group selects nothing, and later
// filters keep it empty. The two states are kept apart so that a filter that
// found nothing cannot be widened again by the next one.
//
// Groups keep the order in which they were made (a stable order; none is
// promised to callers). A node appears at most once in a group and may
// appear in several groups. Plain owned data: copying a selection copies
// every level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "datatypes/date.h"
#include "graph/core/filtering.h"

namespace ombrix {

struct SelectionGroup {
  std::optional<uint32_t> parent;
  std::vector<uint32_t> nodes;
  friend bool operator==(const SelectionGroup&, const SelectionGroup&) = default;
};

// One operation recorded on a level, for the display of a selection.
struct SelectionOperation {
  enum class Kind : uint8_t { Filter, Sort, Traverse, Custom };
  Kind kind = Kind::Custom;
  ConditionMap conditions;                // Filter
  SortSpec sort;                          // Sort
  std::string connection_type;            // Traverse
  std::optional<std::string> direction;   // Traverse: "incoming" / "outgoing", none for both
  std::optional<uint64_t> limit;          // Traverse
  std::string text;                       // Custom

  // The three makers are out of line (selection.cpp), with Selection's
  // constructor and clear(): each destroys an operation, which visits every
  // kind of filter condition and of Value, and the files that only read a
  // selection should not compile that.
  static SelectionOperation filter(ConditionMap c);
  static SelectionOperation sorted(SortSpec s);
  static SelectionOperation custom(std::string t);
  // "Filter({...})", "Sort([(name, asc)])", "Traverse(type=T, dir=outgoing, max=3)", the custom text.
  std::string debug_text() const;
};

// One step of the plan trace: what a fluent call did and how many nodes the
// current level held before and after.
struct PlanStep {
  std::string operation;  // "SELECT", "WHERE", "TRAVERSE", ...
  std::optional<std::string> node_type;
  uint64_t estimated_rows = 0;
  std::optional<uint64_t> actual_rows;
};

struct SelectionLevel {
  std::vector<SelectionGroup> groups;
  std::vector<SelectionOperation> operations;
  // Set by every operation that chooses the level's nodes (also when it
  // chose none); a level with it unset stands for the whole graph.
  bool chosen = false;
  // Set when limit or offset chose the nodes of a level that stood for the
  // whole graph: they record no operation, and the level's count stays the
  // graph's until an operation is recorded on it.
  bool cut_whole_graph = false;

  // Whether the level's count is its groups' (an operation or a choice
  // other than a bare limit or offset made it), rather than the graph's.
  bool counts_own_nodes() const {
    if (!chosen && groups.empty()) return false;
    return !operations.empty() || !cut_whole_graph;
  }
  // Sum of the group sizes.
  uint64_t size() const;
  bool has_groups() const { return !groups.empty(); }
  // The group of `parent`, if the level has one.
  SelectionGroup* find_group(std::optional<uint32_t> parent);
  const SelectionGroup* find_group(std::optional<uint32_t> parent) const;
  // Stores `nodes` as the group without parent, replacing an earlier one.
  void add_group(std::vector<uint32_t> nodes);
  // Removes every group and marks the level chosen: the level now selects
  // `nodes` alone (one group without parent), or nothing when it is empty.
  void set_result(std::vector<uint32_t> nodes);
  // Drops the groups whose node list is empty.
  void remove_empty_groups();
  // The node indices of every group, in group order (repeats kept).
  std::vector<uint32_t> flat_nodes() const;
};

class Selection {
 public:
  // One empty level and an empty plan.
  Selection();

  const std::vector<SelectionLevel>& levels() const { return levels_; }
  std::vector<SelectionLevel>& levels_mut() { return levels_; }
  const std::vector<PlanStep>& plan() const { return plan_; }
  std::vector<PlanStep>& plan_mut() { return plan_; }
  // The current (last) level; nullptr only for a selection emptied of levels.
  const SelectionLevel* current() const { return levels_.empty() ? nullptr : &levels_.back(); }
  SelectionLevel* current_mut() { return levels_.empty() ? nullptr : &levels_.back(); }
  // Size of the current level (0 without one).
  uint64_t current_size() const { return levels_.empty() ? 0 : levels_.back().size(); }

  // Back to one empty level and an empty plan.
  void clear();

 private:
  std::vector<SelectionLevel> levels_;
  std::vector<PlanStep> plan_;
};

// Inserts every node index of every group of `level` into `set`.
void extend_node_set(absl::flat_hash_set<uint32_t>& set, const SelectionLevel& level);

// The date context that select() and traverse() filter temporal types by.
struct TemporalContext {
  enum class Kind : uint8_t { Today, All, At, During };
  Kind kind = Kind::Today;
  Date at;     // At
  Date start;  // During
  Date end;    // During
};

}  // namespace ombrix
