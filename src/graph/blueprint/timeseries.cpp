/*
 * Turns CSV rows into dated channel values for the nodes of one type. prepare_timeseries takes the
 * table over and settles column names and resolution from the spec alone, without looking at the
 * table's header. load_timeseries then resolves those names to column positions, works out the
 * date of every row, gathers ids, dates and values in parallel arrays and hands them to the graph.
 * drop_zero_level_rows is a separate filter on a table; a zero month or day that reaches loading
 * counts as 1.
 */
#include "graph/blueprint/timeseries.h"

#include <cmath>
#include <limits>

#include "graph/dates.h"
#include "graph/dir_graph.h"
#include "graph/timeseries.h"

namespace ombrix::blueprint {

namespace {

constexpr const char* kLevels[] = {"year", "month", "day", "hour", "minute"};

// A level cell: trimmed, an optional "+", digits within 32 bits; else 0.
uint32_t level_value(const CsvTable& t, size_t row, size_t col) {
  // Returning 0 for null, empty or non-digit text lets the caller raise it to 1. " +07 " gives 7,
  // "7a" gives 0.
  if (t.is_null(row, col)) return 0;
  std::string_view s = trim_ws(t.text(row, col));
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + uint64_t(c - '0');
    // Checked after every digit, so `v` is below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap; "4294967296" gives 0.
    if (v > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

bool drop_zero_level_rows(const TimeseriesSpec& spec, CsvTable& table) {
  const auto* parts = std::get_if<TimeKeyParts>(&spec.time_key);
  if (!parts) return false;
  std::vector<size_t> cols;
  // Only month and day are looked at, and a level that the key or the table lacks is passed over.
  // With neither found the table stays untouched.
  for (const char* level : {"month", "day"})
    if (const std::string* column = parts->find(level))
      if (auto c = table.find(*column)) cols.push_back(*c);
  if (cols.empty()) return false;
  std::vector<uint8_t> keep(table.row_count(), 1);
  bool dropped = false;
  for (size_t r = 0; r < keep.size(); ++r)
    for (size_t c : cols)
      if (!table.is_null(r, c) && trim_ws(table.text(r, c)) == "0") {
        keep[r] = 0;
        dropped = true;
        break;
      }
  if (dropped) table.keep_rows(keep);
  return dropped;
}

Expected<PreparedTimeseries, std::string> prepare_timeseries(const TimeseriesSpec& spec, CsvTable table) {
  PreparedTimeseries out;
  out.table = std::move(table);
  size_t levels = 0;
  if (const auto* column = std::get_if<std::string>(&spec.time_key)) {
    out.single_column = true;
    out.time_columns.push_back(*column);
  } else {
    const auto& parts = std::get<TimeKeyParts>(spec.time_key);
    for (size_t i = 0; i < 5; ++i) {
      const std::string* column = parts.find(kLevels[i]);
      if (!column) continue;
      // Looking one level up is enough, since that level passed the same test in its own turn:
      // year, month and hour fail at hour because day is absent.
      if (i > 0 && !parts.find(kLevels[i - 1]))
        return unexpected(std::string("timeseries time_key has '") + kLevels[i] +
                          "' but is missing a higher-level component");
      out.time_columns.push_back(*column);
      ++levels;
    }
    if (levels == 0) return unexpected(std::string("timeseries time_key must contain at least 'year'"));
  }
  if (spec.resolution) {
    if (*spec.resolution != "day" && *spec.resolution != "month" && *spec.resolution != "year")
      return unexpected("Unknown timeseries resolution '" + *spec.resolution + "'. Expected: year, month, or day");
    out.resolution = *spec.resolution;
  } else if (out.single_column) {
    out.resolution = "month";
  } else {
    // The levels run from year without a gap, so their count tells the finest one; three, four or
    // five all give "day".
    out.resolution = levels == 1 ? "year" : levels == 2 ? "month" : "day";
  }
  // The key is the channel and the value its source column. A channel "oil" read from "OIL_RATE"
  // is recorded as ("OIL_RATE", "oil"); equal names need no entry.
  for (const auto& e : spec.channels) {
    out.channels.push_back(e.key);
    if (e.value != e.key) out.channel_sources.emplace_back(e.value, e.key);
  }
  out.excluded_columns = out.time_columns;
  for (const auto& [source, channel] : out.channel_sources) out.excluded_columns.push_back(source);
  // A channel's own name is excluded as well as its source, because loading falls back to a column
  // of that name.
  for (const std::string& c : out.channels)
    if (std::find(out.excluded_columns.begin(), out.excluded_columns.end(), c) == out.excluded_columns.end())
      out.excluded_columns.push_back(c);
  for (const auto& e : spec.units) out.units.emplace_back(e.key, e.value);
  return out;
}

Expected<void, std::string> load_timeseries(DirGraph& graph, const std::string& type, const std::string& id_column,
                                            const PreparedTimeseries& ts, std::vector<std::string>& warnings) {
  const CsvTable& t = ts.table;
  std::vector<size_t> time_cols;
  for (const std::string& name : ts.time_columns) {
    auto c = t.find(name);
    if (!c) return unexpected("timeseries time column '" + name + "' not in CSV");
    time_cols.push_back(*c);
  }
  const size_t rows = t.row_count();
  // One date per row; none for a row whose time is empty or unreadable.
  std::vector<std::optional<Date>> dates(rows);
  size_t timeless = 0;
  for (size_t r = 0; r < rows; ++r) {
    if (ts.single_column) {
      if (t.is_null(r, time_cols[0]) || trim_ws(t.text(r, time_cols[0])).empty()) {
        ++timeless;
        continue;
      }
      auto q = parse_date_query(t.text(r, time_cols[0]));
      if (!q) return unexpected(q.error());
      dates[r] = q->start;
      continue;
    }
    std::optional<int64_t> year;
    if (!t.is_null(r, time_cols[0])) year = parse_i64(trim_ws(t.text(r, time_cols[0])));
    // The range is tested before the cast to 32 bits below, so a huge year makes the row timeless
    // instead of wrapping.
    if (!year || *year < std::numeric_limits<int32_t>::min() || *year > std::numeric_limits<int32_t>::max()) {
      ++timeless;
      continue;
    }
    // A missing, unreadable or zero level becomes 1: year 2020 with month "x" dates the row
    // 2020-01-01. A number too large, such as month 13, is kept and fails the load.
    uint32_t month = 1, day = 1;
    if (time_cols.size() >= 2) month = std::max<uint32_t>(1, level_value(t, r, time_cols[1]));
    if (time_cols.size() >= 3) day = std::max<uint32_t>(1, level_value(t, r, time_cols[2]));
    auto d = Date::from_ymd(static_cast<int32_t>(*year), month, day);
    if (!d)
      return unexpected("Invalid date: " + std::to_string(*year) + "-" + std::to_string(month) + "-" +
                        std::to_string(day));
    dates[r] = *d;
  }
  auto id_col = t.find(id_column);
  if (!id_col) return unexpected("timeseries pk column '" + id_column + "' not in CSV");

  // Runs parallel to `ts.channels`. A channel with neither its source nor its own name in the
  // table stays empty here and gets NaN in every row.
  std::vector<std::optional<size_t>> value_cols;
  for (const std::string& channel : ts.channels) {
    std::string source = channel;
    for (const auto& [src, ch] : ts.channel_sources)
      if (ch == channel) source = src;
    auto c = t.find(source);
    if (!c) c = t.find(channel);
    value_cols.push_back(c);
  }

  TimeseriesKeyGroups groups;
  std::vector<Date> kept_dates;
  std::vector<TimeseriesChannelColumn> channels(ts.channels.size());
  for (size_t i = 0; i < channels.size(); ++i) channels[i].name = ts.channels[i];
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (size_t r = 0; r < rows; ++r) {
    // Rows without an id are left out too, but the warning counts only those without a time.
    if (t.is_null(r, *id_col) || !dates[r]) continue;
    groups.add_row(t.text(r, *id_col));
    kept_dates.push_back(*dates[r]);
    for (size_t i = 0; i < channels.size(); ++i) {
      double v = nan;
      if (value_cols[i] && !t.is_null(r, *value_cols[i]))
        if (auto f = parse_f64(trim_ws(t.text(r, *value_cols[i])))) v = *f;
      // Each kept row adds one value to every channel, NaN if there is none, so position k means
      // the same row in the groups, the dates and each channel.
      channels[i].values.push_back(v);
    }
  }
  if (timeless)
    warnings.push_back("[" + type + "] timeseries: " + std::to_string(timeless) +
                       " row(s) without a readable time skipped");
  // Every failing return lies above, so the graph is first changed here.
  graph.build_id_index_for_type(type);
  store_timeseries_rows(graph, type, groups, kept_dates, channels);
  merge_timeseries_config(graph, type, ts.resolution, ts.channels, ts.units);
  return {};
}

}  // namespace ombrix::blueprint
