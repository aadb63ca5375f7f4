// KnowledgeGraph: computing over the selection: calculate, count,
// statistics, unique_values and collect_children. Without store_as they read
// the graph in place and change nothing; with store_as they check the call
// completely on the shared graph first, so that a refused call copies,
// counts and writes nothing, and only then take the graph for writing.
//
// Result dicts keyed by titles never lose entries: a repeated key becomes
// "{key}_2", "{key}_3", ... as in the read-outs.
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_set.h"
#include "common/text.h"
#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "datatypes/value_format.h"
#include "graph/core/calculations.h"
#include "graph/core/geometry/geometry.h"
#include "graph/core/level_contents.h"
#include "graph/core/level_scan.h"
#include "graph/core/selection_engine.h"
#include "graph/mutation/maintain.h"
#include "graph/pyapi/fluent_writes.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Keeps "no level given" apart from level 0: level_flat_nodes and unique_entries turn an absent
// index into the last level of the selection, while 0 names the first.
std::optional<size_t> as_level(std::optional<uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<size_t>(*v);
}

// Gives nothing for an absent index, a node the graph does not hold, or a title that is not a
// string. kg_collect_children relies on that to fall back to a "node_{index}" key, so a numeric
// title is not turned into text here.
std::optional<std::string> string_title(const DirGraph& g, std::optional<uint32_t> node) {
  if (!node) return std::nullopt;
  const NodeData* d = g.node_weight(*node);
  if (!d) return std::nullopt;
  ValueView t = d->title_view();
  if (!t->is(ValueTag::String)) return std::nullopt;
  return t->as_string();
}

// The dict of grouped results: key the name, else "node_{node}", else
// "result_{position}".
struct KeyedValue {
  // Wins over node when present, even if it is an empty string, because only its presence is
  // tested.
  std::optional<std::string> name;
  std::optional<uint32_t> node;
  Value value;
};

// Builds the dict in the order of the vector. For values {name "A"}, {node 7}, {neither} the keys
// are "A", "node_7" and "result_2": the number in the last form is the position in this vector,
// not a count of unnamed entries. On failure it returns null and the half-built dict is dropped by
// its Ref.
PyObject* keyed_values_dict(const std::vector<KeyedValue>& values) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    const KeyedValue& v = values[i];
    std::string key = v.name ? *v.name : v.node ? "node_" + std::to_string(*v.node) : "result_" + std::to_string(i);
    if (!set_unique_key(d.get(), key, value_to_py(v.value))) return nullptr;
  }
  return d.release();
}

void push_report(KgState& s, OperationReport report) { s.reports.push(std::move(report)); }

// ---- calculate ----

PyObject* kg_calculate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The order here fixes the slots of a[] below, so a new parameter must be added in both places
  // and the array size raised with it.
  static const Param params[] = {{"expression", ParamKind::Positional, true},
                                 {"level_index"}, {"store_as"}, {"keep_selection"}, {"aggregate_connections"}};
  PyObject* a[5];
  if (!parse_args("calculate", params, args, nargs, kwnames, a)) return nullptr;
  std::string expression;
  std::optional<uint64_t> level_index;
  std::optional<std::string> store_as;
  std::optional<bool> keep_selection, aggregate_connections;
  // Conversion stops at the first argument that fails. It is done before the state is claimed, so
  // a badly typed argument never reaches the graph.
  if (!arg_str(a[0], "expression", expression) || !arg_opt_u64(a[1], "level_index", level_index) ||
      !arg_opt_str(a[2], "store_as", store_as) || !arg_opt_bool(a[3], "keep_selection", keep_selection) ||
      !arg_opt_bool(a[4], "aggregate_connections", aggregate_connections))
    return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    // Checked before the expression is evaluated, so a graph that may not be written refuses a
    // storing call without doing the work. A plain read skips the check.
    if (store_as && !ensure_writable(s, "calculate")) return nullptr;
    // Wraps evaluation, empty-result and store failures in one message that repeats the
    // expression. It captures by reference and is used only inside this call.
    auto failed = [&](const std::string& message) {
      return raise_invalid("Error evaluating expression '" + expression + "': " + message);
    };
    const DirGraph& g = *s.inner;
    auto evaluation =
        evaluate_calculation(g, *s.selection, expression, as_level(level_index), aggregate_connections.value_or(false));
    if (!evaluation) return failed(evaluation.error());
    if (!store_as) {
      const std::vector<CalcResultRow>& rows = evaluation->rows;
      // Must come before the all_failed test: with no rows that flag would stay true and
      // rows.front() would be read from an empty vector.
      if (rows.empty()) return failed("No results from calculation. Check that your selection contains data.");
      // The call fails only when every row has an error, and then reports the first one. With
      // three rows of which one failed, the two good rows are returned and the failed one is left
      // out without a message.
      bool all_failed = true;
      for (const CalcResultRow& r : rows) all_failed = all_failed && r.error.has_value();
      if (all_failed) return raise_value_error("Error in calculation '" + expression + "': " + *rows.front().error);
      std::vector<KeyedValue> out;
      for (const CalcResultRow& r : rows) {
        if (r.error) continue;
        // The row's own node is preferred for the fallback key and its parent used only when there
        // is none. As failed rows were dropped, a "result_{i}" key counts positions among the rows
        // that were kept.
        out.push_back(KeyedValue{r.title, r.node ? r.node : r.parent, r.value});
      }
      return keyed_values_dict(out);
    }
    // Works out what would be written while the graph is still only read. A failure here leaves
    // before graph_for_write, which is the step that may copy the graph.
    auto entries = calculation_store_entries(g, *s.selection, *evaluation, *store_as);
    if (!entries) return failed(entries.error());
    // From here on use w and not g: taking the graph for writing may put a copy in place of the
    // one g refers to.
    DirGraph& w = s.graph_for_write();
    auto report = store_calculation(w, *evaluation, *entries, *store_as, expression);
    if (!report) return failed(report.error());
    // Taken after the store, so that the returned object is built from the state that holds the
    // written graph.
    KgState out = written_copy(s, keep_selection.value_or(false));
    out.last_mutation_stats.reset();
    push_report(out, std::move(*report));
    return new_knowledge_graph(std::move(out));
  });
}

// ---- count ----

// The key text of count(group_by=...).
std::string count_key_text(const std::optional<ValueView>& v) {
  if (!v) return "null";
  const Value& x = v->get();
  switch (x.tag()) {
    case ValueTag::UniqueId: return std::to_string(x.as_unique_id());
    case ValueTag::Int64: return std::to_string(x.as_int64());
    case ValueTag::String: return x.as_string();
    case ValueTag::Boolean: return x.as_boolean() ? "true" : "false";
    case ValueTag::Float64: return format_float_plain(x.as_float64());
    case ValueTag::Point:
      return "(" + format_float_plain(x.as_point().lat) + ", " + format_float_plain(x.as_point().lon) + ")";
    case ValueTag::NodeRef: return "node#" + std::to_string(x.as_node_ref());
    case ValueTag::Duration: {
      const Duration& d = x.as_duration();
      return "duration(M=" + std::to_string(d.months) + ",D=" + std::to_string(d.days) +
             ",S=" + std::to_string(d.seconds) + ")";
    }
    case ValueTag::DateTime: return format_date(x.as_date());
    default: return format_value(x);
  }
}

// The nodes of a level, all groups together (none for a missing level).
std::vector<uint32_t> level_flat_nodes(const Selection& sel, std::optional<size_t> level_index) {
  const auto& levels = sel.levels();
  if (levels.empty()) return {};
  const size_t i = level_index.value_or(levels.size() - 1);
  if (i >= levels.size()) return {};
  return levels[i].flat_nodes();
}

// Has three outcomes, tried in this order: counts per value of a field, counts returned to Python,
// and counts stored on nodes. Only the last one asks for a writable graph and returns a new graph
// object.
PyObject* kg_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"level_index"}, {"group_by_parent"}, {"store_as"}, {"keep_selection"}, {"group_by"}};
  PyObject* a[5];
  if (!parse_args("count", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<uint64_t> level_index;
  std::optional<bool> group_by_parent, keep_selection;
  std::optional<std::string> store_as, group_by;
  if (!arg_opt_u64(a[0], "level_index", level_index) || !arg_opt_bool(a[1], "group_by_parent", group_by_parent) ||
      !arg_opt_str(a[2], "store_as", store_as) || !arg_opt_bool(a[3], "keep_selection", keep_selection) ||
      !arg_opt_str(a[4], "group_by", group_by))
    return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    const Selection& sel = *s.selection;
    const std::optional<size_t> level = as_level(level_index);
    // An empty group_by is treated as not given. A non-empty one decides the call on its own: this
    // branch returns before group_by_parent and store_as are looked at.
    if (group_by && !group_by->empty()) {
      std::vector<std::pair<std::string, uint64_t>> counts;
      // Maps a key to its index in counts, which keeps the keys in first-seen order. An index is
      // stored and not a pointer because counts may move its elements when it grows.
      absl::flat_hash_map<std::string, size_t> slot;
      for (uint32_t n : level_flat_nodes(sel, level)) {
        const NodeData* d = g.node_weight(n);
        if (!d) continue;
        std::string key = count_key_text(d->get_field(*group_by));
        // The key is copied into the map here, since it is moved into counts on the next line. The
        // size passed in is the index that the new entry is about to get.
        auto [it, fresh] = slot.try_emplace(key, counts.size());
        if (fresh) counts.emplace_back(std::move(key), 0);
        ++counts[it->second].second;
      }
      Ref out = Ref::steal(PyDict_New());
      if (!out) return nullptr;
      for (const auto& [k, c] : counts)
        if (!set_unique_key(out.get(), k, PyLong_FromUnsignedLongLong(c))) return nullptr;
      return out.release();
    }
    // Without an explicit choice, grouping follows the depth of the selection: one level gives a
    // single total, two or more give a count per parent.
    const bool grouped = group_by_parent.value_or(sel.levels().size() > 1);
    if (!store_as) {
      if (grouped) {
        std::vector<KeyedValue> out;
        for (CountRow& r : count_selection(g, sel, level)) out.push_back(KeyedValue{r.title, r.parent, r.value});
        return keyed_values_dict(out);
      }
      uint64_t total = 0;
      // Adds up the group sizes without looking the nodes up in the graph, so groups of 3 and 2
      // nodes give 5.
      for (const LevelEntry& e : level_nodes(sel, level)) total += e.nodes.size();
      return PyLong_FromUnsignedLongLong(total);
    }
    if (!ensure_writable(s, "count")) return nullptr;
    const auto start = std::chrono::steady_clock::now();
    std::vector<NodePropertyUpdate> entries;
    std::vector<std::string> errors;
    uint64_t processed = 0;
    if (grouped) {
      for (const CountRow& r : count_selection(g, sel, level)) {
        // Counted before the parent test, so a row without a parent is in the report's processed
        // number although it writes nothing and adds no error. Three rows, one of them without a
        // parent, give 3 processed and at most 2 entries.
        ++processed;
        if (!r.parent) continue;
        if (!g.node_weight(*r.parent)) {
          errors.push_back("Parent node index " + std::to_string(*r.parent) + " not found in graph");
          continue;
        }
        entries.push_back({r.parent, r.value});
      }
    } else {
      // Ungrouped storing writes the same total to the level's nodes, which is why it is summed in
      // a first loop before any entry is made. With five nodes listed, each one found in the graph
      // receives 5; one that is not found still counts towards the total and adds an error.
      uint64_t total = 0;
      const std::vector<LevelEntry> level_entries = level_nodes(sel, level);
      for (const LevelEntry& e : level_entries) total += e.nodes.size();
      processed = total;
      for (const LevelEntry& e : level_entries)
        for (uint32_t n : e.nodes) {
          if (!g.node_weight(n)) {
            errors.push_back("Node index " + std::to_string(n) + " not found in graph");
            continue;
          }
          entries.push_back({n, Value::int64(static_cast<int64_t>(total))});
        }
    }
    // The last check before the graph is taken for writing. The errors gathered so far are dropped
    // here, as no report is made for a refused call.
    if (entries.empty()) return raise_value_error("No valid nodes found to store '" + *store_as + "' count values.");
    DirGraph& w = s.graph_for_write();
    auto written = update_node_properties(w, entries, *store_as);
    if (!written) return raise_value_error("Failed to update node properties: " + written.error().message());
    // Joins the messages of the write to those of the lookup above, so that the report carries
    // both.
    for (const std::string& e : written->errors) errors.push_back(e);
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The report's expression text, for example "count(level 0)" for an explicit index or
    // "count(current level)" without one.
    const std::string expr =
        "count(" + (level_index ? "level " + std::to_string(*level_index) : std::string("current level")) + ")";
    auto report = CalculationOperationReport::make("count", expr, processed, written->nodes_updated,
                                                   written->nodes_skipped, grouped, elapsed_ms)
                      .with_errors(std::move(errors));
    KgState out = written_copy(s, keep_selection.value_or(false));
    out.last_mutation_stats.reset();
    push_report(out, std::move(report));
    return new_knowledge_graph(std::move(out));
  });
}

// ---- statistics ----

const char* value_type_name(ValueTag tag) {
  switch (tag) {
    case ValueTag::UniqueId: return "unique_id";
    case ValueTag::Int64: return "int64";
    case ValueTag::Float64: return "float64";
    case ValueTag::String: return "string";
    case ValueTag::Boolean: return "boolean";
    case ValueTag::DateTime: return "datetime";
    case ValueTag::Point: return "point";
    case ValueTag::NodeRef: return "noderef";
    case ValueTag::Duration: return "duration";
    case ValueTag::Node: return "node";
    case ValueTag::Relationship: return "relationship";
    case ValueTag::Path: return "path";
    case ValueTag::List: return "list";
    case ValueTag::Map: return "map";
    default: return "null";
  }
}

// Takes only values that are stored as numbers; a string such as "12" gives nothing. Integers go
// through double, so those beyond 2^53 can lose their last digits.
std::optional<double> strict_number(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return static_cast<double>(v.as_unique_id());
    case ValueTag::Int64: return static_cast<double>(v.as_int64());
    case ValueTag::Float64: return v.as_float64();
    default: return std::nullopt;
  }
}

// As strict_number, but a string that parses as a number counts too. Statistics per parent use
// this one and statistics per value use the strict one, so the same data can give different sums
// in the two modes.
std::optional<double> loose_number(const Value& v) {
  if (v.is(ValueTag::String)) return geo::parse_float_text(v.as_string());
  return strict_number(v);
}

// Key text for statistics(group_by=...). It spells out only integers and strings and leaves the
// other kinds to format_value, so its keys need not match those of count_key_text for floats,
// points or durations.
std::string stats_key_text(const std::optional<ValueView>& v) {
  if (!v) return "null";
  const Value& x = v->get();
  if (x.is(ValueTag::Int64)) return std::to_string(x.as_int64());
  if (x.is(ValueTag::String)) return x.as_string();
  return format_value(x);
}

// Marks a cell that adds nothing. Real kinds are used as shift counts into a 32-bit mask below, so
// they have to stay under 32 and cannot meet this value.
constexpr uint8_t kSkip = 0xFF;

// Returns a new reference in both cases, as the append helper that receives it takes ownership.
PyObject* float_or_none(std::optional<double> v) { return v ? PyFloat_FromDouble(*v) : py_new_ref(Py_None); }

// Works in two passes: the first sorts the numbers into groups by key text, the second turns each
// group into a dict. Both field names are resolved through the alias of the node's own type, so
// one call can read differently named fields on nodes of different types.
PyObject* statistics_by_value(const DirGraph& g, const Selection& sel, std::optional<size_t> level,
                              const std::string& property, const std::string& group_by) {
  std::vector<std::pair<std::string, std::vector<double>>> groups;
  absl::flat_hash_map<std::string, size_t> slot;
  for (uint32_t n : level_flat_nodes(sel, level)) {
    const NodeData* d = g.node_weight(n);
    if (!d) continue;
    const std::string& type = g.interner.resolve(d->node_type);
    std::string key = stats_key_text(d->get_field(g.resolve_field_alias(type, group_by)));
    auto [it, fresh] = slot.try_emplace(key, groups.size());
    // The group is made before the property is read, so a key whose nodes have no numeric value
    // still appears in the result, with a count of 0 and no other entries.
    if (fresh) groups.emplace_back(std::move(key), std::vector<double>{});
    if (auto v = d->get_field(g.resolve_field_alias(type, property)))
      if (auto x = strict_number(v->get())) groups[it->second].second.push_back(*x);
  }
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [key, xs] : groups) {
    Ref st = Ref::steal(PyDict_New());
    if (!st || !put(st.get(), "count", PyLong_FromSize_t(xs.size()))) return nullptr;
    // Guards xs.front() and the division by the size; an empty group keeps only its count.
    if (!xs.empty()) {
      double sum = 0, lo = xs.front(), hi = xs.front();
      for (double x : xs) {
        sum += x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
      const double mean = sum / static_cast<double>(xs.size());
      if (!put(st.get(), "sum", PyFloat_FromDouble(sum)) || !put(st.get(), "mean", PyFloat_FromDouble(mean)) ||
          !put(st.get(), "min", PyFloat_FromDouble(lo)) || !put(st.get(), "max", PyFloat_FromDouble(hi)))
        return nullptr;
      // The sample deviation divides by n - 1 and so needs two values; a group of one has no "std"
      // key. For 2, 4 and 6 the mean is 4, the squares add up to 8, 8 / 2 is 4 and the result is
      // 2.
      if (xs.size() >= 2) {
        double sq = 0;
        for (double x : xs) sq += (x - mean) * (x - mean);
        if (!put(st.get(), "std", PyFloat_FromDouble(std::sqrt(sq / static_cast<double>(xs.size() - 1)))))
          return nullptr;
      }
    }
    if (!set_unique_key(out.get(), key, st.release())) return nullptr;
  }
  return out.release();
}

// Builds columns and not rows: a dict of lists in which index i of every list belongs to the i-th
// level entry. A parent that is absent or no longer in the graph still gets a row, with an empty
// type and None for title and id.
PyObject* statistics_by_parent(const DirGraph& g, const Selection& sel, std::optional<size_t> level,
                               const std::string& property) {
  // The position of a name here is the column number passed to append below, so the two must be
  // changed together.
  static const char* const kKeys[] = {"parent_idx", "parent_type", "parent_title", "parent_id", "property",
                                      "value_type", "children_count", "property_count", "valid_count",
                                      "sum", "avg", "min", "max"};
  constexpr size_t kCols = sizeof kKeys / sizeof kKeys[0];
  Ref cols[kCols];
  for (Ref& c : cols) {
    c = Ref::steal(PyList_New(0));
    if (!c) return nullptr;
  }
  // Takes over the reference it is given, also when appending fails, because PyList_Append adds a
  // reference of its own. A null from a failed conversion gives false, which ends the chain of
  // calls below.
  auto append = [&](size_t col, PyObject* v) {
    Ref r = Ref::steal(v);
    return r && PyList_Append(cols[col].get(), r.get()) == 0;
  };
  const InternedKey key = intern_key(property);
  // What one node adds: nothing (vacant, absent, Null or ""), or a value of
  // a kind, numeric or not.
  struct Cell {
    uint8_t kind = kSkip;
    bool numeric = false;
    double number = 0;
  };
  // Reads the stored properties directly, with no alias lookup, unlike statistics_by_value. A null
  // node pointer gives the default cell, which callers count as nothing.
  auto cell_of = [&](const NodeData* d) {
    Cell c;
    if (!d) return c;
    std::optional<ValueView> v = d->properties.get(key);
    if (!v) return c;
    const Value& x = v->get();
    if (x.is_null() || (x.is(ValueTag::String) && x.as_string().empty())) return c;
    c.kind = static_cast<uint8_t>(x.tag());
    // A non-numeric value keeps its kind, so it still counts as valid and influences value_type
    // while staying out of the sum.
    if (auto num = loose_number(x)) {
      c.numeric = true;
      c.number = *num;
    }
    return c;
  };
  const std::vector<LevelEntry> entries = level_nodes(sel, level);
  uint64_t listed = 0;
  for (const LevelEntry& e : entries) listed += e.nodes.size();
  std::vector<Cell> cells;
  // When the dense pass is chosen, cells are worked out up front in an array indexed by node
  // number, and the loop below only looks them up. Otherwise cells stays empty, and that emptiness
  // is what tells the loop to compute each cell on demand.
  if (use_dense_pass(g, listed)) {
    cells.resize(g.graph.node_bound());
    for_each_level_node(g, entries, [&](uint32_t n, const NodeData* d) { cells[n] = cell_of(d); });
  }
  for (const LevelEntry& e : entries) {
    const NodeData* parent = e.parent ? g.node_weight(*e.parent) : nullptr;
    uint64_t valid = 0, numeric = 0;
    double sum = 0, lo = 0, hi = 0;
    uint32_t tags = 0;  // one bit per value kind seen
    for (uint32_t n : e.nodes) {
      // The bound test covers a listed node number beyond the array, which then adds nothing, as a
      // vacant node does.
      const Cell c = cells.empty() ? cell_of(g.node_weight(n)) : n < cells.size() ? cells[n] : Cell{};
      if (c.kind == kSkip) continue;
      ++valid;
      tags |= 1u << c.kind;
      if (c.numeric) {
        sum += c.number;
        // The first number replaces the starting 0, which would otherwise win as the minimum of
        // positive values or the maximum of negative ones.
        lo = numeric ? std::min(lo, c.number) : c.number;
        hi = numeric ? std::max(hi, c.number) : c.number;
        ++numeric;
      }
    }
    // No bit set means no usable value. tags & (tags - 1) clears the lowest bit, so anything left
    // means several kinds: 0110 & 0101 leaves 0100, hence "mixed". With a single bit, its position
    // is the tag itself.
    const char* vt = tags == 0 ? "null"
                     : (tags & (tags - 1)) ? "mixed"
                                           : value_type_name(static_cast<ValueTag>(__builtin_ctz(tags)));
    // The average divides by the numeric count and not by the valid count. For 4, 6 and true there
    // are 3 valid values but 2 numeric ones, so sum is 10 and avg is 5. Without numbers the four
    // columns hold None, not 0.
    const bool any = numeric > 0;
    if (!append(0, e.parent ? PyLong_FromUnsignedLong(*e.parent) : py_new_ref(Py_None)) ||
        !append(1, str_obj(parent ? g.interner.resolve(parent->node_type) : std::string())) ||
        !append(2, parent ? value_to_py(parent->title_view().get()) : py_new_ref(Py_None)) ||
        !append(3, parent ? value_to_py(parent->id_view().get()) : py_new_ref(Py_None)) ||
        !append(4, str_obj(property)) || !append(5, str_obj(vt)) ||
        !append(6, PyLong_FromSize_t(e.nodes.size())) || !append(7, PyLong_FromSize_t(e.nodes.size())) ||
        !append(8, PyLong_FromUnsignedLongLong(valid)) ||
        !append(9, float_or_none(any ? std::optional<double>(sum) : std::nullopt)) ||
        !append(10, float_or_none(any ? std::optional<double>(sum / static_cast<double>(numeric)) : std::nullopt)) ||
        !append(11, float_or_none(any ? std::optional<double>(lo) : std::nullopt)) ||
        !append(12, float_or_none(any ? std::optional<double>(hi) : std::nullopt)))
      return nullptr;
  }
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  for (size_t i = 0; i < kCols; ++i)
    if (PyDict_SetItemString(out.get(), kKeys[i], cols[i].get()) < 0) return nullptr;
  return out.release();
}

PyObject* kg_statistics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"property", ParamKind::Positional, true}, {"level_index"}, {"group_by"}};
  PyObject* a[3];
  if (!parse_args("statistics", params, args, nargs, kwnames, a)) return nullptr;
  std::string property;
  std::optional<uint64_t> level_index;
  std::optional<std::string> group_by;
  if (!arg_str(a[0], "property", property) || !arg_opt_u64(a[1], "level_index", level_index) ||
      !arg_opt_str(a[2], "group_by", group_by))
    return nullptr;
  // The state is claimed as const here, as this method has no storing form.
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    // Tests only that group_by was given, so an empty string also selects the grouping by value,
    // unlike in count.
    if (group_by) return statistics_by_value(*s.inner, *s.selection, as_level(level_index), property, *group_by);
    return statistics_by_parent(*s.inner, *s.selection, as_level(level_index), property);
  });
}

// ---- unique_values ----

struct UniqueEntry {
  std::string name;
  std::optional<uint32_t> node;  // the parent written to; none for "Root" and "All"
  std::vector<Value> values;     // distinct, first seen first
};

// Gives one entry per group, or a single "All" entry when not grouped. The entries own their names
// and values, so they stay valid when the caller later takes the graph for writing. An empty
// result means that the level does not exist or has no groups.
std::vector<UniqueEntry> unique_entries(const DirGraph& g, const Selection& sel, const std::string& property,
                                        bool grouped, std::optional<size_t> level_index,
                                        const std::optional<std::vector<uint32_t>>& indices) {
  std::vector<UniqueEntry> out;
  const auto& levels = sel.levels();
  if (levels.empty()) return out;
  const size_t li = level_index.value_or(levels.size() - 1);
  if (li >= levels.size()) return out;
  const SelectionLevel& level = levels[li];
  std::optional<absl::flat_hash_set<uint32_t>> wanted;
  // An empty list of indices is not the same as none: it makes an empty filter that lets no node
  // through, while an absent one lets through every node.
  if (indices) wanted.emplace(indices->begin(), indices->end());
  auto add_values = [&](UniqueEntry& entry, absl::flat_hash_set<Value>& seen, uint32_t n) {
    if (wanted && !wanted->contains(n)) return;
    const NodeData* d = g.node_weight(n);
    if (!d) return;
    std::optional<ValueView> v = d->get_field(property);
    if (!v) return;
    Value x = v->to_owned();
    // The set takes a copy and the vector the original, which keeps the first-seen order that the
    // set alone would lose.
    if (seen.insert(x).second) entry.values.push_back(std::move(x));
  };
  if (!grouped) {
    UniqueEntry all{"All", std::nullopt, {}};
    absl::flat_hash_set<Value> seen;
    // Nodes may be listed in several groups; a repeat is skipped before its value is fetched. The
    // result would be the same without this, as seen already drops equal values.
    absl::flat_hash_set<uint32_t> visited;
    for (const SelectionGroup& grp : level.groups)
      for (uint32_t n : grp.nodes)
        if (visited.insert(n).second) add_values(all, seen, n);
    out.push_back(std::move(all));
    return out;
  }
  for (const SelectionGroup& grp : level.groups) {
    UniqueEntry entry{group_key_text(g, grp.parent), std::nullopt, {}};
    if (grp.parent && g.node_weight(*grp.parent)) entry.node = grp.parent;
    // Made anew for each group, so a value shared by two parents is listed under both.
    absl::flat_hash_set<Value> seen;
    for (uint32_t n : grp.nodes) add_values(entry, seen, n);
    // Added even when no value was found, so such a parent shows up with an empty list, or has an
    // empty string stored.
    out.push_back(std::move(entry));
  }
  return out;
}

// format_value text without the quotes it gives a string.
std::string unquoted_text(const Value& v) {
  std::string t = format_value(v);
  // The size test keeps a text of one quote character from matching as both its front and its
  // back. For "Oslo" in quotes, 6 characters long, substr(1, 4) gives Oslo. Escapes inside the
  // text are left as they are.
  if (v.is(ValueTag::String) && t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return t;
}

PyObject* kg_unique_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"property", ParamKind::Positional, true},
                                 {"group_by_parent"}, {"level_index"}, {"indices"}, {"store_as"},
                                 {"max_length"}, {"keep_selection"}};
  PyObject* a[7];
  if (!parse_args("unique_values", params, args, nargs, kwnames, a)) return nullptr;
  std::string property;
  std::optional<bool> group_by_parent, keep_selection;
  std::optional<uint64_t> level_index, max_length;
  std::optional<std::vector<uint32_t>> indices;
  std::optional<std::string> store_as;
  if (!arg_str(a[0], "property", property) || !arg_opt_bool(a[1], "group_by_parent", group_by_parent) ||
      !arg_opt_u64(a[2], "level_index", level_index) || !arg_opt_u32_list(a[3], "indices", indices) ||
      !arg_opt_str(a[4], "store_as", store_as) || !arg_opt_u64(a[5], "max_length", max_length) ||
      !arg_opt_bool(a[6], "keep_selection", keep_selection))
    return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (store_as && !ensure_writable(s, "unique_values")) return nullptr;
    // Grouping is on by default here, whatever the depth of the selection, unlike in count.
    std::vector<UniqueEntry> entries = unique_entries(*s.inner, *s.selection, property,
                                                      group_by_parent.value_or(true), as_level(level_index), indices);
    if (!store_as) {
      Ref out = Ref::steal(PyDict_New());
      if (!out) return nullptr;
      for (const UniqueEntry& e : entries) {
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const Value& v : e.values) {
          Ref item = Ref::steal(value_to_py(v));
          if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
        if (!set_unique_key(out.get(), e.name, list.release())) return nullptr;
      }
      return out.release();
    }
    std::vector<NodePropertyUpdate> writes;
    for (const UniqueEntry& e : entries) {
      // Stored lists are sorted by text and hold each text once, whereas the returned lists keep
      // first-seen order. Sorting is by characters, so "10" comes before "9", and two values of
      // different kinds with the same text become one.
      absl::btree_set<std::string> texts;
      for (const Value& v : e.values) texts.insert(unquoted_text(v));
      std::vector<std::string> kept(texts.begin(), texts.end());
      // max_length counts items, not characters, and keeps the first in text order: with 5 texts
      // and a limit of 3, the last two are dropped. A limit of 0 leaves an empty string to store.
      if (max_length && kept.size() > *max_length) {
        std::string line = "Warning: Truncating value list from " + std::to_string(kept.size()) + " to " +
                           std::to_string(*max_length) + " items for parent: " + e.name + "\n";
        // The line is passed as an argument and not as the format, because a parent's name may
        // contain percent signs.
        PySys_FormatStdout("%s", line.c_str());
        kept.resize(static_cast<size_t>(*max_length));
      }
      if (!e.node) continue;
      std::string joined;
      for (size_t i = 0; i < kept.size(); ++i) {
        if (i) joined += ", ";
        joined += kept[i];
      }
      writes.push_back({e.node, Value::string(std::move(joined))});
    }
    // Entries without a node (the root group, "All") write nothing, and a
    // call whose every entry is such succeeds without touching the graph;
    // only a level that gave no entry at all is refused.
    if (entries.empty()) return raise_invalid("No nodes to update");
    if (!writes.empty()) {
      DirGraph& w = s.graph_for_write();
      auto written = update_node_properties(w, writes, *store_as);
      if (!written) return raise_graph_error(written.error());
    }
    const bool keep = keep_selection.value_or(false);
    // Made before the receiver's selection is replaced, since the copy is taken from the same
    // state. If it fails, the receiver keeps its selection, though the values are already written.
    PyObject* out = new_knowledge_graph(written_copy(s, keep));
    // The receiver's own selection is spent too, as the returned object's.
    if (out && !keep) s.selection = std::make_shared<Selection>();
    return out;
  });
}

// ---- collect_children ----

std::string child_text(const Value& v) {
  switch (v.tag()) {
    case ValueTag::String: return v.as_string();
    case ValueTag::Int64: return std::to_string(v.as_int64());
    case ValueTag::UniqueId: return std::to_string(v.as_unique_id());
    case ValueTag::Float64: return format_float_plain(v.as_float64());
    case ValueTag::Boolean: return v.as_boolean() ? "true" : "false";
    case ValueTag::DateTime: return format_date(v.as_date());
    case ValueTag::Point:
      return "point(" + format_float_plain(v.as_point().lat) + ", " + format_float_plain(v.as_point().lon) + ")";
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      return "duration(months=" + std::to_string(d.months) + ", days=" + std::to_string(d.days) +
             ", seconds=" + std::to_string(d.seconds) + ")";
    }
    case ValueTag::NodeRef: return "node#" + std::to_string(v.as_node_ref());
    case ValueTag::Null: return "null";
    default: return format_value(v);
  }
}

// Joins one field of the children of each parent into a single text, then either returns the texts
// by parent or stores them on the parents. Filter, sort and limit shape only what is collected,
// not the selection that the receiver holds.
PyObject* kg_collect_children(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"property"}, {"where"}, {"sort"}, {"limit"},
                                 {"store_as"}, {"max_length"}, {"keep_selection"}};
  PyObject* a[7];
  if (!parse_args("collect_children", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string> property, store_as;
  std::optional<uint64_t> limit, max_length;
  std::optional<bool> keep_selection;
  if (!arg_opt_str(a[0], "property", property) || !arg_opt_u64(a[3], "limit", limit) ||
      !arg_opt_str(a[4], "store_as", store_as) || !arg_opt_u64(a[5], "max_length", max_length) ||
      !arg_opt_bool(a[6], "keep_selection", keep_selection))
    return nullptr;
  std::optional<ConditionMap> where;
  // None is treated as not given. The two structured arguments are parsed here, still ahead of the
  // claim, so a malformed condition or sort fails without touching the state.
  if (a[1] && a[1] != Py_None) {
    if (!PyDict_Check(a[1])) {
      raise_arg_type_error("where", not_instance_reason(a[1], "dict"));
      return nullptr;
    }
    where = parse_conditions(a[1], "where");
    if (!where) return nullptr;
  }
  std::optional<SortSpec> sort;
  if (a[2] && a[2] != Py_None) {
    sort = parse_sort_spec(a[2], nullptr);
    if (!sort) return nullptr;
  }
  const std::string field = property.value_or("title");
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (store_as && !ensure_writable(s, "collect_children")) return nullptr;
    const DirGraph& g = *s.inner;
    // The children are shaped on a throw-away copy of the selection.
    Selection shaped = *s.selection;
    Expected<void, std::string> r;
    // With conditions, sort and limit are handed to the filter in the same call. Without them,
    // sorting has to come before limiting, or the limit would cut the unsorted list. When none of
    // the three is given, r keeps its default, which counts as success.
    if (where) {
      r = filter_selection(g, shaped, *where, sort ? &*sort : nullptr, limit);
    } else if (sort) {
      r = sort_selection(g, shaped, *sort);
      // The limit is applied only after a successful sort, so that a sort error is not overwritten
      // by the result of the limit.
      if (r && limit) r = limit_selection(g, shaped, *limit);
    } else if (limit) {
      r = limit_selection(g, shaped, *limit);
    }
    if (!r) return raise_invalid(r.error());
    struct Joined {
      std::string key;
      uint32_t parent;
      std::string text;
    };
    std::vector<Joined> joined;
    if (const SelectionLevel* level = shaped.current()) {
      for (const SelectionGroup& grp : level->groups) {
        // Children of a group without a parent are left out of both forms, as there is no node to
        // name or to write to.
        if (!grp.parent) continue;
        std::string key = string_title(g, grp.parent).value_or("node_" + std::to_string(*grp.parent));
        std::vector<std::string> texts;
        for (uint32_t n : grp.nodes) {
          const NodeData* d = g.node_weight(n);
          if (!d) continue;
          // A child without the field adds no text, so the list can be shorter than the group.
          // Equal texts are kept, unlike in unique_values.
          if (auto v = d->get_field(field)) texts.push_back(child_text(v->get()));
        }
        joined.push_back(Joined{std::move(key), *grp.parent, join_truncated(texts, max_length)});
      }
    }
    if (!store_as) {
      Ref out = Ref::steal(PyDict_New());
      if (!out) return nullptr;
      for (const Joined& j : joined)
        if (!set_unique_key(out.get(), j.key, str_obj(j.text))) return nullptr;
      return out.release();
    }
    std::vector<NodePropertyUpdate> writes;
    for (const Joined& j : joined)
      if (g.node_weight(j.parent)) writes.push_back({j.parent, Value::string(j.text)});
    // Refuses before graph_for_write. Unlike unique_values, which succeeds when its entries have
    // no node, this call fails when there is nothing to write.
    if (writes.empty()) return raise_invalid("No nodes to update");
    DirGraph& w = s.graph_for_write();
    auto written = update_node_properties(w, writes, *store_as);
    if (!written) return raise_graph_error(written.error());
    KgState out = written_copy(s, keep_selection.value_or(false));
    push_report(out, std::move(*written));
    return new_knowledge_graph(std::move(out));
  });
}

// The signatures in the texts repeat the Param tables and defaults above by hand and have to be
// kept in step, such as property='title' with the fallback in kg_collect_children.
const PyMethodDef g_methods[] = {
    fast_method("calculate", kg_calculate,
                OB_DOC("calculate($self, expression, level_index=None, store_as=None, keep_selection=None, "
                       "aggregate_connections=None)",
                       "")),
    fast_method("count", kg_count,
                OB_DOC("count($self, level_index=None, group_by_parent=None, store_as=None, keep_selection=None, "
                       "group_by=None)",
                       "")),
    fast_method("statistics", kg_statistics, OB_DOC("statistics($self, property, level_index=None, group_by=None)", "")),
    fast_method("unique_values", kg_unique_values,
                OB_DOC("unique_values($self, property, group_by_parent=None, level_index=None, indices=None, "
                       "store_as=None, max_length=None, keep_selection=None)",
                       "")),
    fast_method("collect_children", kg_collect_children,
                OB_DOC("collect_children($self, property='title', where=None, sort=None, limit=None, "
                       "store_as=None, max_length=None, keep_selection=None)",
                       "")),
};

}  // namespace

// The span refers to a static array, so it stays valid for the life of the program, as Python
// needs of method definitions. The array has no closing null entry; its length comes only from the
// span.
std::span<const PyMethodDef> kg_calc_methods() { return g_methods; }

}  // namespace ombrix::py
