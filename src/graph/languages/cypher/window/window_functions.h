// row_number, rank and dense_rank OVER (PARTITION BY ... ORDER BY ...) in a
// RETURN or WITH. The ordinary items are projected first; each window item
// then numbers the rows within their partitions in the window's order and
// writes the number into the row under its column name. Rows keep their
// table order; only positions are sorted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// Whether an item of the clause is a window call at its top level.
bool has_window_item(const std::vector<ReturnItem>& items);

// Projects the ordinary items of every row (the first error fails) and adds
// the window columns. `names` are the column names of all items.
std::optional<std::string> project_window_items(const CypherExecutor& ex, const std::vector<ReturnItem>& items,
                                                const std::vector<std::string>& names, std::vector<BindingRow>& rows);

}  // namespace ombrix::cypher
