/*
 * Turns integer key parts into dates, checks and slices sorted key lists, settles which node an id
 * means, and loads table rows into per-node series. In a bulk load, TimeseriesKeyGroups first
 * gives each distinct key text a group number and each row its group; store_timeseries_rows then
 * maps groups to nodes, sorts the rows and replaces those nodes' entries in g.timeseries_store.
 * The configurations in g.timeseries_configs are written separately, by the register and merge
 * functions, and read back by the node lookup to settle an id that several types share.
 */
#include "graph/timeseries.h"

#include <algorithm>
#include <charconv>

#include "graph/dir_graph.h"
#include "graph/user_id_lookup.h"

namespace ombrix {

Expected<Date, std::string> date_from_key_parts(std::span<const int64_t> parts) {
  // The double cast keeps the low 32 bits, so a part of 4294969320 (2^32 + 2024) is read as the
  // year 2024.
  const int32_t year = parts.empty() ? 2000 : static_cast<int32_t>(static_cast<uint32_t>(parts[0]));
  const uint32_t month = parts.size() > 1 ? static_cast<uint32_t>(parts[1]) : 1;
  const uint32_t day = parts.size() > 2 ? static_cast<uint32_t>(parts[2]) : 1;
  if (auto d = Date::from_ymd(year, month, day)) return *d;
  return unexpected("Invalid date: " + std::to_string(year) + "-" + std::to_string(month) + "-" +
                    std::to_string(day));
}

Expected<void, std::string> check_strictly_increasing(std::span<const Date> keys) {
  // Writing the bound as i + 1 keeps an empty list from wrapping size() - 1 around; lists of zero
  // or one key pass.
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    if (!(keys[i] < keys[i + 1]))
      return unexpected("Time index keys are not strictly sorted: " + format_date(keys[i]) +
                        " >= " + format_date(keys[i + 1]));
  }
  return {};
}

// Both searches are binary, so the keys must be ascending, though repeats are fine. With days 1,
// 3, 3, 7 and first = last = 3, the result is [1, 3), which covers both equal keys.
KeyRange select_key_range(std::span<const Date> keys, std::optional<Date> first, std::optional<Date> last) {
  KeyRange r{0, keys.size()};
  if (first) r.begin = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), *first) - keys.begin());
  if (last) r.end = static_cast<size_t>(std::upper_bound(keys.begin(), keys.end(), *last) - keys.begin());
  // With days 1, 3, 3, 7, first = 5 and last = 2 give begin 3 and end 1; raising end to 3 makes
  // the range empty and keeps end - begin from wrapping.
  r.end = std::max(r.begin, r.end);
  return r;
}

Expected<uint32_t, NodeLookupError> find_timeseries_node(const DirGraph& g, const Value& id) {
  // A type holding the id as given beats one that holds it only converted
  // (the text "F1" is not the integer 1 of another type).
  std::vector<std::pair<std::string, uint32_t>> holders;
  const std::vector<std::string> types = g.type_indices.type_names();
  for (IdMatchLevel level : {IdMatchLevel::Exact, IdMatchLevel::Converted}) {
    for (const std::string& type : types)
      if (auto node = find_user_id_at(g, type, id, level, true)) holders.emplace_back(type, *node);
    // The exact pass covers every type before this test, so converted matches are looked for only
    // when no type holds the id as given.
    if (!holders.empty()) break;
  }
  if (holders.empty()) return unexpected(NodeLookupError{false, "No node found with id " + id.debug_text()});
  if (holders.size() == 1) return holders.front().second;
  // Frames loaded type by type often number every type from 1, so a shared
  // id is settled by the types that carry timeseries at all.
  std::vector<std::pair<std::string, uint32_t>> configured;
  for (const auto& h : holders)
    if (g.timeseries_configs.contains(h.first)) configured.push_back(h);
  if (configured.size() == 1) return configured.front().second;
  // The message names just the types still in contention: if A, B and C hold the id and B and C
  // are configured, A is left out.
  std::vector<std::pair<std::string, uint32_t>>& left = configured.empty() ? holders : configured;
  // Sorting makes the message independent of the order in which type_names() lists the types.
  std::sort(left.begin(), left.end());
  std::string names = "[";
  for (size_t i = 0; i < left.size(); ++i) {
    if (i) names += ", ";
    names += "'" + left[i].first + "'";
  }
  names += "]";
  return unexpected(NodeLookupError{
      true, "Node id " + id.debug_text() + " is ambiguous: it exists in node types " + names});
}

void register_timeseries_channel(DirGraph& g, uint32_t node, const std::string& channel) {
  const NodeData* data = g.node_weight(node);
  if (!data) return;
  auto it = g.timeseries_configs.find(g.interner.resolve(data->node_type));
  if (it == g.timeseries_configs.end()) return;
  std::vector<std::string>& names = it->second.channels;
  if (std::find(names.begin(), names.end(), channel) == names.end()) names.push_back(channel);
}

void merge_timeseries_config(DirGraph& g, const std::string& type, std::string resolution,
                             std::span<const std::string> channel_names,
                             std::span<const std::pair<std::string, std::string>> units) {
  // Working on a copy of the old record carries over the fields not touched below.
  TimeseriesConfig config;
  if (auto it = g.timeseries_configs.find(type); it != g.timeseries_configs.end()) config = it->second;
  // The search runs over the growing list, so a name repeated within channel_names is also added
  // once.
  for (const std::string& c : channel_names)
    if (std::find(config.channels.begin(), config.channels.end(), c) == config.channels.end())
      config.channels.push_back(c);
  for (const auto& [channel, unit] : units) config.units.insert_or_assign(channel, unit);
  config.resolution = std::move(resolution);
  g.timeseries_configs.insert_or_assign(type, std::move(config));
}

uint32_t TimeseriesKeyGroups::group_of_text(std::string_view key_text) {
  auto it = group_of_.find(absl::string_view(key_text.data(), key_text.size()));
  if (it == group_of_.end()) {
    // The group number is the size of texts_ before the text is appended, so texts_[n] is always
    // the text of group n; appending first would shift the numbers by one.
    it = group_of_.emplace(std::string(key_text), static_cast<uint32_t>(texts_.size())).first;
    texts_.emplace_back(key_text);
  }
  return it->second;
}

void TimeseriesKeyGroups::add_int_row(int64_t key) {
  auto it = group_of_int_.find(key);
  if (it == group_of_int_.end()) {
    // The longest int64_t text, "-9223372036854775808", has 20 characters, so the conversion
    // always fits and ec needs no test.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, key);
    // Going through group_of_text puts the integer 5 and the text "5" in one group; later rows
    // with the same integer find it without formatting.
    it = group_of_int_.emplace(key, group_of_text(std::string_view(digits, static_cast<size_t>(end - digits)))).first;
  }
  row_group_.push_back(it->second);
}

namespace {

// The Int64 a key text spells: an optional sign, then only decimal digits,
// within range.
std::optional<int64_t> decimal_int64(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // from_chars accepts a minus but no plus, so the plus is stripped above; without this test "+-5"
  // would then read as -5.
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end test rejects trailing characters, as in "12a"; ec reports numbers out of range and
  // texts without digits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

constexpr uint32_t kNoNode = UINT32_MAX;

}  // namespace

TimeseriesLoadCounts store_timeseries_rows(DirGraph& g, std::string_view type, const TimeseriesKeyGroups& groups,
                                           std::span<const Date> dates,
                                           std::span<const TimeseriesChannelColumn> channels) {
  TimeseriesLoadCounts counts;
  counts.total_rows = groups.row_count();

  // Group -> node, and node -> its slot among the matched nodes.
  std::vector<uint32_t> slot_of_group(groups.texts().size(), kNoNode);
  std::vector<uint32_t> nodes;
  absl::flat_hash_map<uint32_t, uint32_t> slot_of_node;
  for (size_t i = 0; i < groups.texts().size(); ++i) {
    const std::string& text = groups.texts()[i];
    std::optional<uint32_t> node = g.lookup_by_id_indexed(type, Value::string(text));
    if (!node) {
      if (auto n = decimal_int64(text)) node = g.lookup_by_id_indexed(type, Value::int64(*n));
    }
    if (!node) continue;
    // Two groups that reach one node get the same slot, so their rows merge into one series
    // instead of the second replacing the first.
    auto [it, fresh] = slot_of_node.try_emplace(*node, static_cast<uint32_t>(nodes.size()));
    if (fresh) nodes.push_back(*node);
    slot_of_group[i] = it->second;
  }

  // The rows of each node in frame order (a counting sort by slot), then
  // ordered by date; (date, row) pairs are distinct, so a plain sort keeps
  // equal dates in frame order.
  const std::vector<uint32_t>& row_group = groups.row_group();
  // Counts go one place to the right so that the running sum yields start positions. Matched rows
  // with slots 1, 0, 1 give 0, 1, 2 and then 0, 1, 3: slot 0 owns [0, 1) and slot 1 owns [1, 3).
  std::vector<size_t> start(nodes.size() + 1, 0);
  for (uint32_t grp : row_group)
    if (slot_of_group[grp] != kNoNode) ++start[slot_of_group[grp] + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<std::pair<int32_t, uint32_t>> order(start.back());
  {
    // These are write cursors that advance as rows are placed; start itself must stay intact
    // because the loop below takes each node's bounds from it.
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t r = 0; r < row_group.size(); ++r) {
      const uint32_t slot = slot_of_group[row_group[r]];
      if (slot != kNoNode) order[fill[slot]++] = {dates[r].repr(), static_cast<uint32_t>(r)};
    }
  }

  for (size_t slot = 0; slot < nodes.size(); ++slot) {
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(start[slot]);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(start[slot + 1]);
    std::sort(first, last);
    NodeTimeseries series;
    series.keys.reserve(static_cast<size_t>(last - first));
    for (auto it = first; it != last; ++it) series.keys.push_back(Date::from_repr(it->first));
    for (const TimeseriesChannelColumn& column : channels) {
      std::vector<double> values;
      values.reserve(series.keys.size());
      // Values are read in the same sorted order as the keys above, so entry k of each channel
      // belongs to key k.
      for (auto it = first; it != last; ++it) values.push_back(column.values[it->second]);
      series.channels.insert_or_assign(column.name, std::move(values));
    }
    counts.total_records += series.keys.size();
    // The whole record is replaced, so channels from an earlier load that are absent here
    // disappear.
    g.timeseries_store.insert_or_assign(nodes[slot], std::move(series));
  }
  counts.nodes_loaded = nodes.size();
  return counts;
}

}  // namespace ombrix
