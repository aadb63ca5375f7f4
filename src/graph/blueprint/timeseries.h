// Timeseries of blueprint node types: a CSV with one row per node and time
// step becomes one node per id (the node loader keeps the first row) and a
// time index with one float per channel and date on that node.
//
// Preparation (on a worker, on the node type's own table copy) fixes the time
// columns, the resolution and the channel sources; loading (on the build's
// thread) reads the dates and values, groups the rows by id text and stores
// each group's series sorted by date (stable). Rows whose time is empty or
// unreadable are skipped with one warning instead of being given an
// invented date.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "graph/blueprint/csv_loader.h"
#include "graph/blueprint/document.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace ombrix::blueprint {

struct PreparedTimeseries {
  CsvTable table;
  bool single_column = false;
  std::vector<std::string> time_columns;      // single column, or year..minute present
  std::vector<std::string> excluded_columns;  // never node properties
  std::string resolution;                     // "year", "month" or "day"
  std::vector<std::pair<std::string, std::string>> channel_sources;  // (source column, channel)
  std::vector<std::string> channels;
  std::vector<std::pair<std::string, std::string>> units;
};

// Removes the rows of a level key whose month or day cell reads 0 (a row
// at hour or minute 0 is a real time step and stays). True when a row went.
bool drop_zero_level_rows(const TimeseriesSpec& spec, CsvTable& table);

// Checks the time key and the resolution and fixes the channel layout.
Expected<PreparedTimeseries, std::string> prepare_timeseries(const TimeseriesSpec& spec, CsvTable table);

// Stores the series of every id of `type` that names a node (as a String,
// then as an Int64 when the text is a decimal integer) and merges the type's
// configuration. Fails, changing nothing, on a missing time or id column, an
// unreadable single-column date or an impossible level date.
Expected<void, std::string> load_timeseries(DirGraph& graph, const std::string& type, const std::string& id_column,
                                            const PreparedTimeseries& ts, std::vector<std::string>& warnings);

}  // namespace ombrix::blueprint
