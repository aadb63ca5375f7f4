// Row filters of blueprint node types: for named columns a value the cell must equal,
// or an object of comparisons ("=", "!=", "<", "<=", ">", ">=") that must all
// hold. Conditions combine with AND and work on the text cells of a
// CsvTable, before anything else is derived from them. Filters never fail:
// unknown operators and unreadable cells simply fail their tests.
#pragma once

#include <string>
#include <vector>

#include "graph/blueprint/csv_loader.h"
#include "graph/blueprint/ordered_map.h"
#include "graph/io/json_reader.h"

namespace ombrix::blueprint {

using RowFilter = OrderedMap<json::Value>;

// Whether row `row` of `table` satisfies every entry of `filter`. An entry
// naming a column the table lacks removes no row.
bool row_matches_filter(const CsvTable& table, size_t row, const RowFilter& filter);

// Marks in `keep` the rows that match and returns how many do; the filter's
// column names the table lacks go to `missing`.
size_t match_rows(const CsvTable& table, const RowFilter& filter, std::vector<uint8_t>& keep,
                  std::vector<std::string>& missing);

// Keeps the rows that match, in order. Returns the filter's column names
// that the table does not have (each once, in filter order): such an entry
// keeps every row, which the caller reports.
std::vector<std::string> apply_filter(CsvTable& table, const RowFilter& filter);

// The warning for a filter column the file lacks.
std::string missing_filter_column_warning(std::string_view type_name, std::string_view column);

}  // namespace ombrix::blueprint
