// Node timeseries: the operations behind the KnowledgeGraph timeseries
// methods over DirGraph::timeseries_store and DirGraph::timeseries_configs.
//
// Every writer here keeps the invariants the other readers (Cypher's ts_*
// functions, save and load) rely on: each channel holds exactly one value per
// key, keys never decrease, and values are stored as given (NaN included).
// Functions that can fail check everything before they change the graph.
// Errors are message texts; the Python methods pick the exception class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "datatypes/date.h"
#include "datatypes/values.h"

namespace ombrix {

class DirGraph;

// ---- keys ----

// A date from integer parts [year, month, day]: missing parts are 1 (an
// empty list is 2000-01-01), parts after the third are ignored. The year is
// read as the low 32 bits of its part taken signed, month and day as their
// low 32 bits unsigned. Fails with "Invalid date: {y}-{m}-{d}" (the parts as
// used, defaults included) when that date does not exist.
Expected<Date, std::string> date_from_key_parts(std::span<const int64_t> parts);

// Fails with "Time index keys are not strictly sorted: {a} >= {b}" at the
// first neighbouring pair that is not strictly increasing.
Expected<void, std::string> check_strictly_increasing(std::span<const Date> keys);

// The positions [begin, end) of the keys inside an inclusive date range:
// keys on or after `first` (every key when none) and on or before `last`
// (every key when none). A range that ends before it begins is empty.
struct KeyRange {
  size_t begin = 0;
  size_t end = 0;
};
KeyRange select_key_range(std::span<const Date> keys, std::optional<Date> first, std::optional<Date> last);

// ---- finding the node of an id ----

struct NodeLookupError {
  bool ambiguous = false;  // else: no node has the id
  std::string message;
};

// The node whose id is `id`, looked up in every node type (each type's id
// index is built on first use), the id as given before its text or number
// conversion (find_user_id_at). An id that several types hold at the same
// level is settled
// among those of them that have a timeseries configuration (all of them
// when none has): one left wins, more are refused. Fails with "No node
// found with id {debug}" or "Node id {debug} is ambiguous: it exists in node
// types ['A', 'B']" (names sorted).
Expected<uint32_t, NodeLookupError> find_timeseries_node(const DirGraph& g, const Value& id);

// ---- configuration ----

// Appends `channel` to the configuration of the node's type when that type
// has one and does not list the name yet. No configuration is created.
void register_timeseries_channel(DirGraph& g, uint32_t node, const std::string& channel);

// The configuration a bulk load leaves: the type's old record (or an empty
// one) with the loaded channel names not yet listed appended in order, the
// given units laid over the old ones, the old bin_type and `resolution`.
void merge_timeseries_config(DirGraph& g, const std::string& type, std::string resolution,
                             std::span<const std::string> channel_names,
                             std::span<const std::pair<std::string, std::string>> units);

// ---- bulk loading ----

// Rows grouped by the text of their foreign key, in one pass.
class TimeseriesKeyGroups {
 public:
  // Files the next row under `key_text`.
  void add_row(std::string_view key_text) { row_group_.push_back(group_of_text(key_text)); }
  // The same for a key whose text is the decimal form of `key`, without
  // writing that text again for every row.
  void add_int_row(int64_t key);
  size_t row_count() const { return row_group_.size(); }

  const std::vector<std::string>& texts() const { return texts_; }
  const std::vector<uint32_t>& row_group() const { return row_group_; }

 private:
  uint32_t group_of_text(std::string_view key_text);

  absl::flat_hash_map<std::string, uint32_t> group_of_;
  absl::flat_hash_map<int64_t, uint32_t> group_of_int_;
  std::vector<std::string> texts_;
  std::vector<uint32_t> row_group_;
};

// One channel of a bulk load: its name and one value per row.
struct TimeseriesChannelColumn {
  std::string name;
  std::vector<double> values;
};

struct TimeseriesLoadCounts {
  size_t nodes_loaded = 0;   // distinct nodes whose record was replaced
  size_t total_records = 0;  // rows that reached a node
  size_t total_rows = 0;
};

// Replaces the record of every node of `type` that a group's key text names:
// the text looked up as a String id, then, when it spells a decimal 64-bit
// integer (optional sign), as that Int64. Groups whose texts reach one node
// ("5" and "+5") make one record together. A record holds the node's rows
// ordered by date, equal dates in row order, with one channel per name (a
// later column of a repeated name wins). Rows of unmatched groups are
// skipped. `dates` and every channel hold one entry per grouped row; the
// caller checks that beforehand.
TimeseriesLoadCounts store_timeseries_rows(DirGraph& g, std::string_view type, const TimeseriesKeyGroups& groups,
                                           std::span<const Date> dates,
                                           std::span<const TimeseriesChannelColumn> channels);

}  // namespace ombrix
