/*
 * Settles property matchers from per-type columns of stored integers or texts, so a scan need not
 * read each node's record. The ColumnMatchers constructor turns each matcher into an integer range
 * or a wanted text, takes the cached column for that key or has build_node_column make one, and
 * keeps an entry only when the column covers exactly the caller's list. at() and at_any() then
 * read those arrays by list position, without touching the graph. An Unsure verdict means the
 * caller still has to test the record.
 */
#include "graph/core/pattern_matching/column_matchers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>

#include "absl/container/flat_hash_map.h"
#include "graph/dir_graph.h"
#include "oneapi/tbb/parallel_for.h"
#include "graph/storage/node_columns.h"

namespace ombrix {
namespace {

// Keys whose value the node record answers before its stored properties.
bool is_virtual_key(std::string_view k) {
  return k == "id" || k == "nid" || k == "qid" || k == "name" || k == "title" || k == "label" || k == "type" ||
         k == "node_type";
}

// The text an equality asks for: an Equals of a text, or a parameter that
// holds one.
const std::string* equality_text(const PropertyMatcher& m, const PatternParams* params) {
  // A missing parameter and a value that is no text both end in null, which the constructor takes
  // as a matcher no text column can settle.
  const Value* v = nullptr;
  if (const auto* x = m.get_if<PropertyMatcher::Equals>()) v = &x->value;
  if (const auto* x = m.get_if<PropertyMatcher::EqualsParam>(); x && params) {
    auto it = params->find(x->name);
    if (it != params->end()) v = &it->second;
  }
  return v ? v->if_string() : nullptr;
}

bool is_title_key(std::string_view k) { return k == "name" || k == "title"; }

}  // namespace

// Both ends are inclusive, so strict comparisons shift by one: greater than 5 gives lo = 6 and
// leaves hi at the maximum. An equality sets lo = hi. A literal that is not Int64, a float such as
// 5.5 included, gives no bounds and leaves the matcher to the record test.
std::optional<IntBounds> int_bounds(const PropertyMatcher& m, const PatternParams* params) {
  auto int_of = [](const Value& v) -> std::optional<int64_t> {
    if (!v.is(ValueTag::Int64)) return std::nullopt;
    return v.as_int64();
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  IntBounds b;
  if (const auto* x = m.get_if<PropertyMatcher::Equals>()) {
    auto v = int_of(x->value);
    if (!v) return std::nullopt;
    b.lo = b.hi = *v;
  } else if (const auto* x = m.get_if<PropertyMatcher::EqualsParam>()) {
    if (!params) return std::nullopt;
    auto it = params->find(x->name);
    if (it == params->end()) return std::nullopt;
    auto v = int_of(it->second);
    if (!v) return std::nullopt;
    b.lo = b.hi = *v;
  } else if (const auto* x = m.get_if<PropertyMatcher::GreaterThan>()) {
    auto v = int_of(x->value);
    // Adding one to the maximum would be signed overflow, so this case gives no bounds.
    if (!v || *v == kMax) return std::nullopt;
    b.lo = *v + 1;
  } else if (const auto* x = m.get_if<PropertyMatcher::GreaterOrEqual>()) {
    auto v = int_of(x->value);
    if (!v) return std::nullopt;
    b.lo = *v;
  } else if (const auto* x = m.get_if<PropertyMatcher::LessThan>()) {
    auto v = int_of(x->value);
    if (!v || *v == kMin) return std::nullopt;
    b.hi = *v - 1;
  } else if (const auto* x = m.get_if<PropertyMatcher::LessOrEqual>()) {
    auto v = int_of(x->value);
    if (!v) return std::nullopt;
    b.hi = *v;
  } else if (const auto* x = m.get_if<PropertyMatcher::Range>()) {
    auto l = int_of(x->lower), u = int_of(x->upper);
    // Only an exclusive end is shifted, so only that end can overflow. From 3 exclusive to 7
    // inclusive becomes 4..7. Between 5 and 6, both exclusive, becomes lo = 6 and hi = 5, which
    // rightly fails every stored integer.
    if (!l || !u || (!x->lower_inclusive && *l == kMax) || (!x->upper_inclusive && *u == kMin)) return std::nullopt;
    b.lo = x->lower_inclusive ? *l : *l + 1;
    b.hi = x->upper_inclusive ? *u : *u - 1;
  } else {
    return std::nullopt;
  }
  return b;
}

// Nodes per run of a column built on the worker pool.
constexpr size_t kBuildRun = 4096;

// A serial pass picks the column's kind, then parallel runs fill it by list position. For texts
// each run numbers its own distinct texts without locking, and a serial merge with a second
// parallel pass turns those into column-wide codes.
std::optional<std::shared_ptr<const NodePropertyColumn>> build_node_column(
    const DirGraph& graph, const std::shared_ptr<const std::vector<uint32_t>>& list, InternedKey type,
    std::optional<InternedKey> key, const Deadline& deadline) {
  using Column = NodePropertyColumn;
  const std::vector<uint32_t>& nodes = *list;
  auto past = [&]() { return deadline && std::chrono::steady_clock::now() > *deadline; };
  // `f` on the node's value when it is one the column holds.
  auto with_value = [&](uint32_t node, auto&& f) {
    const NodeData* d = graph.node_weight(node);
    // A skipped node keeps its position and stays absent, so index i of the arrays always means
    // entry i of the list.
    if (!d || d->node_type != type) return;
    if (!key) {
      // The title is a local here, so `f` must copy whatever it wants to keep past its own call.
      std::optional<Value> title = graph.graph.get_node_title(node);
      if (title && title->is(ValueTag::String)) f(*title);
      return;
    }
    const auto v = d->properties.get(*key);
    if (v && (v->get().is(ValueTag::Int64) || v->get().is(ValueTag::String) || v->get().is(ValueTag::Float64)))
      f(v->get());
  };
  // An integer or a text decides the kind; a float only where neither
  // comes, so the columns of integer and text properties stay as they were.
  std::optional<Column::Kind> kind;
  bool floats = false;
  for (size_t i = 0; i < nodes.size() && !kind; ++i) {
    // The clock is read once per run, first at i = 4095.
    if (i % kBuildRun == kBuildRun - 1 && past()) return std::nullopt;
    with_value(nodes[i], [&](const Value& v) {
      // A float does not stop the search: with 1.5, 7 and a text in that order the column becomes
      // Int, and the first and last entries are absent.
      if (v.is(ValueTag::Float64)) floats = true;
      else kind = v.is(ValueTag::Int64) ? Column::Kind::Int : Column::Kind::Text;
    });
  }
  if (!kind && floats) kind = Column::Kind::Float;
  // A null pointer inside a filled optional: nothing to hold, as opposed to the empty optional of
  // a passed deadline.
  if (!kind) return std::shared_ptr<const Column>();
  auto col = std::make_shared<Column>();
  col->kind = *kind;
  col->nodes = list;
  const size_t n = nodes.size();
  // Rounded up: 10000 nodes make 3 runs, the last of 1808. The arrays get their full size before
  // the runs start, so each run writes only its own positions and nothing is reallocated
  // meanwhile.
  const size_t runs = (n + kBuildRun - 1) / kBuildRun;
  if (*kind == Column::Kind::Int) {
    col->present.assign(n, 0);
    col->ints.assign(n, 0);
  } else if (*kind == Column::Kind::Float) {
    col->present.assign(n, 0);
    col->floats.assign(n, 0.0);
  } else {
    col->codes.assign(n, Column::kAbsent);
  }
  // Each run's distinct texts in the order of its own codes.
  std::vector<std::deque<std::string>> run_texts(*kind == Column::Kind::Text ? runs : 0);
  std::atomic<bool> late{false};
  tbb::parallel_for(size_t{0}, runs, [&](size_t r) {
    // Relaxed order is enough because the flag only saves work; parallel_for waits for all runs
    // before it is read for the result.
    if (late.load(std::memory_order_relaxed)) return;
    if (past()) {
      late.store(true, std::memory_order_relaxed);
      return;
    }
    const size_t end = std::min(n, (r + 1) * kBuildRun);
    if (*kind != Column::Kind::Text) {
      const bool ints = *kind == Column::Kind::Int;
      for (size_t i = r * kBuildRun; i < end; ++i)
        with_value(nodes[i], [&](const Value& v) {
          if (!v.is(ints ? ValueTag::Int64 : ValueTag::Float64)) return;
          col->present[i] = 1;
          if (ints) col->ints[i] = v.as_int64();
          else col->floats[i] = v.as_float64();
        });
      return;
    }
    absl::flat_hash_map<std::string_view, uint32_t> codes;
    for (size_t i = r * kBuildRun; i < end; ++i)
      with_value(nodes[i], [&](const Value& v) {
        if (!v.is(ValueTag::String)) return;
        auto it = codes.find(std::string_view(v.as_string()));
        if (it == codes.end()) {
          // The map's keys are views into this deque, which leaves its elements in place when it
          // grows at the end, so earlier keys stay valid.
          run_texts[r].emplace_back(v.as_string());
          it = codes.emplace(run_texts[r].back(), static_cast<uint32_t>(run_texts[r].size() - 1)).first;
        }
        col->codes[i] = it->second;
      });
  });
  // Skipped runs left their positions absent, which would read as nodes without a value, so the
  // partial column is dropped.
  if (late.load()) return std::nullopt;
  if (*kind != Column::Kind::Text) return std::shared_ptr<const Column>(std::move(col));
  // One code per distinct text: the runs' codes mapped onto the column's.
  absl::flat_hash_map<std::string_view, uint32_t> codes;
  // If run 0 met b, a and run 1 met a, c, the column's texts are b, a, c and remap[1] is {1, 2}.
  // Merging in run order keeps the codes independent of thread timing.
  std::vector<std::vector<uint32_t>> remap(runs);
  for (size_t r = 0; r < runs; ++r)
    for (const std::string& t : run_texts[r]) {
      auto it = codes.find(t);
      if (it == codes.end()) {
        col->texts.push_back(t);
        it = codes.emplace(col->texts.back(), static_cast<uint32_t>(col->texts.size() - 1)).first;
      }
      remap[r].push_back(it->second);
    }
  // Absent entries must be left out, since kAbsent is a marker and no index into remap.
  tbb::parallel_for(size_t{0}, runs, [&](size_t r) {
    const size_t end = std::min(n, (r + 1) * kBuildRun);
    for (size_t i = r * kBuildRun; i < end; ++i)
      if (col->codes[i] != Column::kAbsent) col->codes[i] = remap[r][col->codes[i]];
  });
  return std::shared_ptr<const Column>(std::move(col));
}

ColumnMatchers::ColumnMatchers(const DirGraph& graph, const std::string& type, std::span<const uint32_t> list,
                               const PropertyMatchers& properties, const PatternParams* params, bool may_build,
                               const Deadline& deadline) {
  // Without a cache or a list there are no entries and all_ stays false, so every verdict is
  // Unsure.
  const NodeColumnCache* cache = graph.graph.node_columns();
  if (!cache || list.empty()) return;
  size_t answered = 0;
  for (const auto& [key, m] : properties) {
    const std::string name = graph.resolve_field_alias(type, key);
    // The node titles are kept under the name "title", which no stored
    // property answers (the lookup reads the title first).
    const bool title = is_title_key(name);
    if (is_virtual_key(name) && !title) continue;
    const std::optional<IntBounds> bounds = title ? std::nullopt : int_bounds(m, params);
    const std::string* text = bounds ? nullptr : equality_text(m, params);
    if (!bounds && !text) continue;
    const InternedKey type_key = intern_key(type);
    const NodeColumnCache::Key cache_key{type_key, intern_key(title ? "title" : name)};
    // One stamp, taken before the lookup and the build, goes to both asked_before and keep, so the
    // column is filed under the state seen before its nodes were read.
    const uint64_t stamp = cache->stamp();
    auto col = cache->find(cache_key);
    if (may_build && (!col || col->nodes->size() != list.size()) && cache->asked_before(cache_key, stamp)) {
      if (col) cache->forget(cache_key);
      auto built = build_node_column(graph, std::make_shared<const std::vector<uint32_t>>(list.begin(), list.end()),
                                     type_key, title ? std::nullopt : std::optional<InternedKey>(cache_key.second),
                                     deadline);
      // A passed deadline and a column with nothing to hold both end as null here, and the matcher
      // goes unanswered.
      col = built ? *built : nullptr;
      if (col) cache->keep(cache_key, stamp, col);
    }
    // Verdicts go by position, so the column must hold the same nodes in the same order. The size
    // test comes first because this form of std::equal assumes the second range is long enough.
    if (!col || col->nodes->size() != list.size() || !std::equal(list.begin(), list.end(), col->nodes->begin()))
      continue;
    Entry e;
    if (bounds) {
      if (col->kind != NodePropertyColumn::Kind::Int) continue;
      e.bounds = *bounds;
    } else {
      if (col->kind != NodePropertyColumn::Kind::Text) continue;
      // One search per matcher lets the scan compare codes instead of texts. If the text is not
      // found, text_missing fails every node that stores a text, while absent ones stay unsure.
      auto it = std::find(col->texts.begin(), col->texts.end(), *text);
      e.text_missing = it == col->texts.end();
      e.code = static_cast<uint32_t>(it - col->texts.begin());
    }
    e.column = std::move(col);
    entries_.push_back(std::move(e));
    ++answered;
  }
  // Any matcher skipped above keeps all_ false, so no node can pass on the columns alone, though a
  // Fail still stands.
  all_ = answered == properties.size();
  if (entries_.size() == 1 && entries_[0].column->kind == NodePropertyColumn::Kind::Int) {
    const Entry& e = entries_[0];
    // These raw pointers stay valid because the entry's shared_ptr owns the column.
    one_int_ = OneInt{e.column->present.data(), e.column->ints.data(), e.bounds};
  }
}

// All matchers must hold, so one failing entry decides at once. An absent value only rules out
// Pass, and the loop goes on because a later entry may still fail: absent in the first column and
// a different code in the second gives Fail.
ColumnMatchers::Verdict ColumnMatchers::at_any(size_t i) const {
  bool sure = all_;
  for (const Entry& e : entries_) {
    const NodePropertyColumn& c = *e.column;
    if (c.kind == NodePropertyColumn::Kind::Int) {
      if (!c.present[i]) {
        sure = false;
        continue;
      }
      if (c.ints[i] < e.bounds.lo || c.ints[i] > e.bounds.hi) return Verdict::Fail;
      continue;
    }
    const uint32_t code = c.codes[i];
    if (code == NodePropertyColumn::kAbsent) {
      sure = false;
      continue;
    }
    // A stored text equals the one asked for exactly when their codes agree.
    if (e.text_missing || code != e.code) return Verdict::Fail;
  }
  return sure ? Verdict::Pass : Verdict::Unsure;
}

}  // namespace ombrix
