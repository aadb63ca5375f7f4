// The calculation engine behind calculate(): parses an expression (see
// calculation_expr.h), checks it against the selection and the graph, and
// evaluates it per node of a level, per parent group (aggregate calls) or
// over the connections between each parent and its children.
//
// Evaluation only reads the graph. Storing is split from it so that a caller
// can evaluate on a shared graph, learn whether anything will be written, and
// only then take a private copy to write into: evaluate_calculation, then
// calculation_store_entries, then store_calculation. calculate_expression
// runs the three in one call on a graph the caller already owns.
//
// Failures of the whole call are message strings; failures of single items
// are rows with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "graph/core/calculation_expr.h"
#include "graph/core/selection.h"
#include "graph/mutation/maintain.h"
#include "graph/mutation/report.h"

namespace ombrix {

class DirGraph;

// One result. `value` is Null when `error` is set.
struct CalcResultRow {
  std::optional<std::string> title;
  std::optional<std::string> error;
  std::optional<uint32_t> node;
  std::optional<uint32_t> parent;
  Value value;
};

struct CalcEvaluation {
  std::vector<CalcResultRow> rows;
  bool is_aggregate = false;
  size_t level = 0;
  // Nodes at the level, a node counted once per group it stands in.
  uint64_t nodes_at_level = 0;
  // "{Node 'title': }Evaluation error: {}" for every row with an error.
  std::vector<std::string> messages;
  std::chrono::steady_clock::time_point started;
};

// Every stored property of a node by name; a String that is a whole decimal
// number becomes that Float64.
PropertyObject calc_node_object(const DirGraph& graph, const NodeData& node);

// Steps up to the evaluation: the checks of the expression, the level and the
// schema node, then one row per node, per group or per parent's connections.
Expected<CalcEvaluation, std::string> evaluate_calculation(const DirGraph& graph, const Selection& selection,
                                                           std::string_view expression,
                                                           std::optional<size_t> level_index,
                                                           bool aggregate_connections);

// The (node, value) pairs a store writes: parents of aggregate rows, else the
// level's nodes that have a row. Rows that failed are left out (writing their
// Null would remove a stored value). Fails with the nothing-to-store message
// when no pair is left.
Expected<std::vector<NodePropertyUpdate>, std::string> calculation_store_entries(const DirGraph& graph,
                                                                                 const Selection& selection,
                                                                                 const CalcEvaluation& evaluation,
                                                                                 std::string_view store_as);

// Writes the pairs into `store_as` and makes the "process_equation" report.
Expected<CalculationOperationReport, std::string> store_calculation(DirGraph& graph,
                                                                    const CalcEvaluation& evaluation,
                                                                    std::span<const NodePropertyUpdate> entries,
                                                                    std::string_view store_as,
                                                                    std::string_view expression);

using CalculationOutcome = std::variant<std::vector<CalcResultRow>, CalculationOperationReport>;

// The three steps at once: rows without `store_as`, else the store's report.
// With `store_as` the graph changes; the caller owns it by then.
Expected<CalculationOutcome, std::string> calculate_expression(DirGraph& graph, const Selection& selection,
                                                               std::string_view expression,
                                                               std::optional<size_t> level_index,
                                                               const std::optional<std::string>& store_as,
                                                               bool aggregate_connections);

// The texts joined with ", "; when `max_length` is given and the joined
// text is longer, its first max_length - 3 bytes (moved back to a character
// start; none below 3) followed by "...".
std::string join_truncated(const std::vector<std::string>& texts, std::optional<uint64_t> max_length);

}  // namespace ombrix
