// Traversal: following connections of one type from the nodes of a
// selection level into a level whose groups are keyed by the node each
// target was reached from, so that later calls can work per source.
//
// Connections are filtered on their own properties and their validity
// interval, targets by node type and properties, then sorted and cut per
// group. Validation runs before anything changes; a failure (a message text)
// leaves the selection untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "datatypes/date.h"
#include "graph/core/filtering.h"
#include "graph/core/selection.h"
#include "graph/schema.h"
#include "graph/schema_records.h"

namespace ombrix {

class DirGraph;
class GraphBackend;

// Keep connections valid at a date, or valid at some day of [start, end];
// `configs` are the connection type's interval properties in registration
// order (the first one a connection carries decides).
struct TemporalEdgeFilter {
  enum class Mode : uint8_t { ValidAt, ValidDuring };
  Mode mode = Mode::ValidAt;
  Date date;   // ValidAt
  Date start;  // ValidDuring
  Date end;    // ValidDuring
  std::vector<TemporalConfig> configs;
};

// Whether connection `e` is valid under the filter.
bool connection_passes_temporal_filter(const GraphBackend& g, uint32_t e, const TemporalEdgeFilter& filter);

struct TraverseRequest {
  std::string connection_type;
  std::optional<size_t> level_index;
  std::optional<std::string> direction;  // "outgoing" / "incoming"; none for both
  const ConditionMap* target_conditions = nullptr;
  const ConditionMap* connection_conditions = nullptr;
  const SortSpec* sort = nullptr;
  std::optional<uint64_t> limit;
  std::optional<bool> new_level;
  const TemporalEdgeFilter* temporal = nullptr;
  const std::vector<std::string>* target_types = nullptr;
};

// Fails with "Connection type '{}' does not exist in graph", "No valid source
// level found for traversal", "No source nodes available for traversal" or
// "Invalid direction: {}. Must be 'incoming' or 'outgoing'", in that order.
Expected<void, std::string> traverse_selection(const DirGraph& graph, Selection& selection,
                                               const TraverseRequest& request);

}  // namespace ombrix
