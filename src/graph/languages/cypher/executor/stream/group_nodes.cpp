#include "graph/languages/cypher/executor/stream/group_nodes.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/enumerable_thread_specific.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/interned_key.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/unavailable.h"
#include "graph/languages/cypher/executor/where_clause.h"
#include "graph/languages/cypher/executor/where_fast_paths.h"

namespace ombrix::cypher {
namespace {

constexpr size_t kDeadlineInterval = 4096;
// Nodes per run handed to a worker; fewer than two runs' worth are folded
// in one pass.
constexpr size_t kRunNodes = 4096;

// A value as the fold reads it, borrowed: an integer, a text or some other
// value, wherever it is kept (a column, a node's record, or a value the
// property lookup made, held by the fold). Integers and texts take the same
// forms however they were read, so equal values make equal keys.
struct Cell {
  enum class Form : uint8_t { Int, Text, Other };
  Form form = Form::Other;
  bool made = false;  // borrows the fold's own copy: to be kept when the cell is
  int64_t i = 0;
  std::string_view text;
  const Value* other = nullptr;

  static const Value& null_value() {
    static const Value null = Value::null();
    return null;
  }
  static Cell of(const Value& v, bool made) {
    Cell c;
    c.made = made;
    if (v.is(ValueTag::Int64)) {
      c.form = Form::Int;
      c.i = v.as_int64();
    } else if (v.is(ValueTag::String)) {
      c.form = Form::Text;
      c.text = v.as_string();
    } else {
      c.other = &v;
    }
    return c;
  }
  bool is_null() const { return form == Form::Other && other->is_null(); }
  Value to_value() const {
    switch (form) {
      case Form::Int: return Value::int64(i);
      case Form::Text: return Value::string(std::string(text));
      case Form::Other: break;
    }
    return *other;
  }
  uint32_t tag_bit() const {
    const ValueTag t = form == Form::Int ? ValueTag::Int64 : form == Form::Text ? ValueTag::String : other->tag();
    return uint32_t{1} << (static_cast<uint32_t>(t) & 31);
  }
  friend bool operator==(const Cell& a, const Cell& b) {
    if (a.form != b.form) return false;
    switch (a.form) {
      case Form::Int: return a.i == b.i;
      case Form::Text: return a.text == b.text;
      case Form::Other: break;
    }
    return *a.other == *b.other;
  }
  template <class H>
  friend H AbslHashValue(H h, const Cell& c) {
    switch (c.form) {
      case Form::Int: return H::combine(std::move(h), uint8_t{0}, c.i);
      case Form::Text: return H::combine(std::move(h), uint8_t{1}, c.text);
      case Form::Other: break;
    }
    return H::combine(std::move(h), uint8_t{2}, *c.other);
  }
};
using CellKey = absl::InlinedVector<Cell, 2>;

// One property of the matched node, with where the nodes of the scanned
// layout keep it: a column of their store, or a slot of their records.
struct PropertyRead {
  std::string name;
  std::optional<uint16_t> slot;  // records in the scanned compact layout
  const TypedColumn* column = nullptr;
  ColumnKind kind = ColumnKind::Mixed;
  uint64_t rows = 0;  // rows whose cell the raw arrays below answer
  const uint8_t* nulls = nullptr;
  const int64_t* ints = nullptr;
  const uint64_t* offsets = nullptr;
  const uint8_t* bytes = nullptr;
};

// Names the property lookup answers before the stored properties.
bool is_virtual_name(std::string_view n) {
  return n == "id" || n == "title" || n == "name" || n == "type" || n == "label" || n == "node_type";
}

PropertyRead property_read(const DirGraph& g, const ColumnStore* store, const PropertySlots* slots,
                           const std::string& type, std::string name) {
  PropertyRead r;
  r.name = std::move(name);
  if (!store && !slots) return r;
  const std::string mapped = g.resolve_field_alias(type, r.name);
  if (is_virtual_name(mapped)) return r;
  if (slots) {
    r.slot = slots->slot_of(intern_key(mapped));
    return r;
  }
  const auto slot = store->layout()->slot_of(intern_key(mapped));
  if (!slot || *slot >= store->columns().size()) return r;
  r.column = &store->columns()[*slot];
  r.kind = r.column->kind();
  if (const auto* c = std::get_if<TypedColumn::Int64Col>(&r.column->storage())) {
    r.rows = std::min(c->values.len(), c->null_flags.len());
    r.ints = c->values.as_slice().data();
    r.nulls = c->null_flags.as_slice().data();
  } else if (const auto* s = std::get_if<TypedColumn::StrCol>(&r.column->storage())) {
    const uint64_t ends = s->offsets.len();
    r.rows = std::min(s->null_flags.len(), ends == 0 ? 0 : ends - 1);
    r.offsets = s->offsets.as_slice().data();
    r.bytes = s->data.as_slice().data();
    r.nulls = s->null_flags.as_slice().data();
  }
  return r;
}

struct Stop {
  std::string message;
  bool fall_back = false;  // the row-by-row path has to answer (and report)
};

struct ChunkGroup {
  size_t first_at = 0;  // position in the node list of the group's first node
  uint32_t first_node = 0;
  std::vector<Accumulator> acc;
};

// The groups of the nodes one worker folded (runs of consecutive nodes,
// taken in any order), each with its key as its first node gives it.
struct Chunk {
  Chunk() = default;
  // Keys borrow from `kept`: a chunk is moved, never copied.
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  Chunk(Chunk&&) = default;
  Chunk& operator=(Chunk&&) = default;

  absl::flat_hash_map<CellKey, uint32_t> index;
  std::vector<std::pair<CellKey, ChunkGroup>> groups;
  std::deque<Value> kept;       // the values made by the lookup that keys borrow
  std::vector<uint32_t> kinds;  // per aggregate: a bit per value kind folded
  uint64_t matches = 0;
  uint64_t seen = 0;
  std::optional<Stop> stop;
};

class NodeFolder {
 public:
  NodeFolder(const CypherExecutor& ex, std::string var, std::optional<Predicate> where,
             std::vector<PropertyRead> reads, std::vector<int> key_reads, std::vector<int> arg_reads,
             const std::vector<AggregateSpec>& specs, const ColumnStoreCell* cell, const PropertySlots* slots,
             InternedKey type)
      : ex_(ex), g_(ex.graph()), var_(std::move(var)), where_(where ? std::optional<FastCondition>(FastCondition(std::move(*where))) : std::nullopt), reads_(std::move(reads)),
        key_reads_(std::move(key_reads)), arg_reads_(std::move(arg_reads)), specs_(specs), cell_(cell),
        store_(cell ? &*cell->store : nullptr), slots_(slots), type_(type) {}

  // Folds nodes[begin, end) into `c`.
  void fold(const std::vector<uint32_t>& nodes, size_t begin, size_t end, Chunk& c) const {
    if (c.stop) return;
    c.kinds.resize(specs_.size(), 0);
    BindingRow work;
    CellKey key;
    // The values the property lookup makes for one node.
    std::vector<Value> made(key_reads_.size() + 1);
    // What the key borrows from this node's reads, kept by the chunk.
    auto keep_key = [&]() {
      for (size_t k = 0; k < key.size(); ++k) {
        if (!key[k].made) continue;
        c.kept.push_back(std::move(made[k]));
        key[k] = Cell::of(c.kept.back(), false);
      }
    };
    for (size_t at = begin; at < end; ++at) {
      if (++c.seen % kDeadlineInterval == 0) {
        if (auto late = ex_.check_deadline()) {
          c.stop = Stop{std::move(*late), false};
          return;
        }
      }
      const uint32_t node = nodes[at];
      if (where_) {
        work.nodes.insert(var_, node);
        auto t = where_->evaluate(ex_, work);
        if (!t) {
          c.stop = Stop{std::move(t).error(), true};
          return;
        }
        if (*t != Truth::True) continue;
      }
      ++c.matches;
      // Counting rows alone reads nothing of the node.
      const NodeData* data = reads_.empty() ? nullptr : g_.node_weight(node);
      const Source src = source(data);
      key.clear();
      for (size_t k = 0; k < key_reads_.size(); ++k) {
        key.push_back(read(reads_[static_cast<size_t>(key_reads_[k])], node, data, src, made[k]));
        // A NaN key makes a group per row, interleaved with the others in
        // row order: only the row-by-row fold gives that order.
        if (key.back().form == Cell::Form::Other && value_holds_nan(*key.back().other)) {
          c.stop = Stop{std::string(), true};
          return;
        }
      }
      auto it = c.index.find(key);
      uint32_t pos = 0;
      if (it != c.index.end()) {
        pos = it->second;
        auto& [shown, grp] = c.groups[pos];
        if (at < grp.first_at) {
          // An earlier run than those seen so far: its key is the one shown
          // (equal keys may differ, as 0.0 and -0.0 do).
          keep_key();
          shown = key;
          grp.first_at = at;
          grp.first_node = node;
        }
      } else {
        pos = static_cast<uint32_t>(c.groups.size());
        keep_key();
        c.index.emplace(key, pos);
        ChunkGroup fresh;
        fresh.first_at = at;
        fresh.first_node = node;
        fresh.acc.resize(specs_.size());
        c.groups.emplace_back(key, std::move(fresh));
      }
      std::vector<Accumulator>& acc = c.groups[pos].second.acc;
      for (size_t s = 0; s < specs_.size(); ++s) {
        if (arg_reads_[s] < 0) {
          ++acc[s].count;  // count(*), or count of the node itself
          continue;
        }
        const Cell v = read(reads_[static_cast<size_t>(arg_reads_[s])], node, data, src, made.back());
        if (v.is_null()) continue;
        c.kinds[s] |= v.tag_bit();
        add(acc[s], specs_[s].kind, v);
      }
    }
  }

 private:
  static constexpr uint32_t kNoRow = 0xFFFFFFFFu;

  // Where a node of the scanned layout keeps its properties; neither for
  // every other node.
  struct Source {
    uint32_t row = kNoRow;                      // its row of the scanned store
    const std::vector<Value>* values = nullptr;  // its record in the scanned compact layout
  };

  Source source(const NodeData* data) const {
    Source src;
    if (!data || data->node_type != type_) return src;
    if (store_) {
      const auto* col = data->properties.as_columnar();
      if (col && col->cell.get() == cell_ && col->row < store_->row_count() && !store_->is_deleted(col->row))
        src.row = col->row;
    } else if (slots_) {
      const auto* c = data->properties.as_compact();
      if (c && &*c->layout == slots_) src.values = &c->values;
    }
    return src;
  }

  // The node's value of `r`; a value the lookup has to make is put in `made`.
  Cell read(const PropertyRead& r, uint32_t node, const NodeData* data, const Source& src, Value& made) const {
    if (src.values && r.slot && *r.slot < src.values->size()) {
      const Value& v = (*src.values)[*r.slot];
      if (!v.is_null()) return Cell::of(v, false);
    }
    const uint32_t row = src.row;
    if (row != kNoRow && r.column) {
      if (row < r.rows && r.nulls[row] == 0) {
        Cell c;
        if (r.ints) {
          c.form = Cell::Form::Int;
          c.i = r.ints[row];
        } else {
          c.form = Cell::Form::Text;
          c.text = std::string_view(reinterpret_cast<const char*>(r.bytes + r.offsets[row]),
                                    r.offsets[row + 1] - r.offsets[row]);
        }
        return c;
      }
      if (!r.ints && !r.offsets) {
        if (auto v = r.column->get(row)) {
          made = std::move(*v);
          return Cell::of(made, true);
        }
      }
    }
    made = data ? resolve_node_property(g_, node, *data, r.name) : Value::null();
    return Cell::of(made, true);
  }

  // Accumulator::add for a value read as a Cell, without building a Value
  // where the kind allows.
  static void add(Accumulator& a, AggregateKind kind, const Cell& v) {
    const bool min = kind == AggregateKind::Min;
    switch (kind) {
      case AggregateKind::CountRows:
      case AggregateKind::CountValues: ++a.count; return;
      case AggregateKind::Sum:
      case AggregateKind::Average:
        if (v.form == Cell::Form::Int) {
          a.total.integers += v.i;
          ++a.total.count;
        } else if (v.form == Cell::Form::Other) {
          a.total.add(*v.other);
        }
        return;  // texts are no numbers
      case AggregateKind::Min:
      case AggregateKind::Max:
        if (v.form == Cell::Form::Int && a.best && a.best->is(ValueTag::Int64)) {
          const int64_t best = a.best->as_int64();
          if (min ? v.i < best : v.i > best) a.best = Value::int64(v.i);
          return;
        }
        if (v.form == Cell::Form::Text && a.best && a.best->is(ValueTag::String)) {
          const int c = v.text.compare(a.best->as_string());
          if (min ? c < 0 : c > 0) a.best = v.to_value();
          return;
        }
        if (v.form == Cell::Form::Other) {
          a.add(*v.other, kind);
        } else {
          a.add(v.to_value(), kind);
        }
        return;
    }
  }

  const CypherExecutor& ex_;
  const DirGraph& g_;
  std::string var_;
  std::optional<FastCondition> where_;
  std::vector<PropertyRead> reads_;
  std::vector<int> key_reads_;
  std::vector<int> arg_reads_;  // -1: the aggregate counts rows
  const std::vector<AggregateSpec>& specs_;
  const ColumnStoreCell* cell_;
  const ColumnStore* store_;
  const PropertySlots* slots_;
  InternedKey type_;
};

// Whether an aggregate's answer may depend on the order its values are
// folded in: float totals round by order, and min/max keep the earlier of
// two values that tie or have no order between them (floats: NaN, 0.0 and
// -0.0; values of different kinds).
bool order_sensitive(AggregateKind kind, uint32_t kinds) {
  const auto bit = [](ValueTag t) { return uint32_t{1} << static_cast<uint32_t>(t); };
  if (kind == AggregateKind::Sum || kind == AggregateKind::Average) return (kinds & bit(ValueTag::Float64)) != 0;
  if (kind != AggregateKind::Min && kind != AggregateKind::Max) return false;
  const uint32_t total_order = bit(ValueTag::Int64) | bit(ValueTag::UniqueId) | bit(ValueTag::String) |
                               bit(ValueTag::Boolean) | bit(ValueTag::DateTime);
  return std::popcount(kinds) > 1 || (kinds & ~total_order) != 0;
}

struct MergedGroup {
  uint32_t first_node = 0;
  std::vector<Accumulator> acc;
};

}  // namespace

std::optional<ExecResult<CountedMatch>> group_match_nodes(const CypherExecutor& ex, const MatchClause& match,
                                                          const Predicate* where,
                                                          const std::vector<ReturnItem>& items, bool distinct,
                                                          const std::vector<size_t>& group_positions,
                                                          const std::vector<size_t>& aggregate_positions,
                                                          const std::vector<AggregateSpec>& specs) {
  using Out = ExecResult<CountedMatch>;
  // ---- the shape: one node, keys and arguments that are its properties ----
  if (match.patterns.size() != 1 || !match.path_assignments.empty() || match.limit_hint ||
      match.distinct_variable || has_shortest_path(match))
    return std::nullopt;
  const Pattern& pattern = match.patterns[0];
  if (pattern.elements.size() != 1 || pattern_refers_to_row(pattern)) return std::nullopt;
  const auto* node_pattern = std::get_if<NodePattern>(&pattern.elements[0]);
  if (!node_pattern || !node_pattern->variable) return std::nullopt;
  const std::string& var = *node_pattern->variable;

  std::vector<std::string> property_names;
  auto read_of = [&](const std::string& name) {
    auto it = std::find(property_names.begin(), property_names.end(), name);
    if (it != property_names.end()) return static_cast<int>(it - property_names.begin());
    property_names.push_back(name);
    return static_cast<int>(property_names.size() - 1);
  };
  std::vector<int> key_reads;
  for (size_t pos : group_positions) {
    const auto* p = items[pos].expression.as<expr::PropertyAccess>();
    if (!p || p->variable != var) return std::nullopt;
    key_reads.push_back(read_of(p->property));
  }
  std::vector<int> arg_reads;
  for (const AggregateSpec& s : specs) {
    if (s.distinct) return std::nullopt;
    if (s.kind == AggregateKind::CountRows) {
      arg_reads.push_back(-1);
      continue;
    }
    if (s.kind == AggregateKind::CountValues && s.node_variable == var) {
      arg_reads.push_back(-1);  // the matched node is never Null
      continue;
    }
    const auto* p = s.argument ? s.argument->as<expr::PropertyAccess>() : nullptr;
    if (!p || p->variable != var) return std::nullopt;
    arg_reads.push_back(read_of(p->property));
  }
  std::optional<Predicate> test;
  if (where) {
    absl::flat_hash_set<std::string> vars;
    if (!predicate_variables(*where, vars) || vars.size() != 1 || !vars.contains(var)) return std::nullopt;
    test = ex.fold_constant_predicate(*where);
  }

  // ---- the nodes, in the order the matcher gives them ----
  MatchContext ctx;
  ctx.graph = &ex.graph();
  ctx.params = &ex.params();
  ctx.deadline = ex.deadline();
  ctx.refs_only = true;
  auto starts = pattern_start_nodes(ctx, pattern.elements, std::nullopt);

  if (!starts) return Out(unexpected(std::move(starts).error()));
  const std::vector<uint32_t>& nodes = *starts;

  // The layout read directly: the store or compact layout of the first node.
  const DirGraph& g = ex.graph();
  const ColumnStoreCell* cell = nullptr;
  const PropertySlots* slots = nullptr;
  InternedKey type = 0;
  for (uint32_t n : nodes) {
    const NodeData* data = g.node_weight(n);
    if (!data) continue;
    if (const auto* col = data->properties.as_columnar()) cell = col->cell.get();
    if (const auto* c = data->properties.as_compact()) slots = &*c->layout;
    type = data->node_type;
    break;
  }
  const ColumnStore* store = cell ? &*cell->store : nullptr;
  const std::string type_name = cell || slots ? type_name_of(g, type) : std::string();
  std::vector<PropertyRead> reads;
  for (std::string& name : property_names)
    reads.push_back(property_read(g, store, slots, type_name, std::move(name)));
  const NodeFolder folder(ex, var, std::move(test), std::move(reads), key_reads, arg_reads, specs, cell, slots,
                          type);

  // ---- the fold: runs of nodes on the pool, or one pass in node order ----
  auto fold_all = [&](bool parallel) {
    std::vector<Chunk> chunks;
    if (!parallel) {
      chunks.emplace_back();
      folder.fold(nodes, 0, nodes.size(), chunks.back());
      return chunks;
    }
    // One chunk per worker; the pool hands out runs of nodes as workers
    // come free, so a worker held up elsewhere delays nobody.
    tbb::enumerable_thread_specific<Chunk> local;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes.size(), kRunNodes),
                      [&](const tbb::blocked_range<size_t>& r) { folder.fold(nodes, r.begin(), r.end(), local.local()); });
    chunks.reserve(local.size());
    for (Chunk& c : local) chunks.push_back(std::move(c));
    return chunks;
  };
  // A condition that failed (or a NaN key) anywhere hands the query back;
  // otherwise a timeout is reported.
  auto stopped = [](const std::vector<Chunk>& chunks) -> std::optional<Stop> {
    std::optional<Stop> stop;
    for (const Chunk& c : chunks)
      if (c.stop && (!stop || c.stop->fall_back)) stop = c.stop;
    return stop;
  };
  const bool parallel = nodes.size() >= 2 * kRunNodes;
  std::vector<Chunk> chunks = fold_all(parallel);
  if (!stopped(chunks) && parallel) {
    bool sensitive = false;
    for (size_t s = 0; s < specs.size(); ++s) {
      uint32_t kinds = 0;
      for (const Chunk& c : chunks) kinds |= c.kinds[s];
      sensitive = sensitive || order_sensitive(specs[s].kind, kinds);
    }
    if (sensitive) chunks = fold_all(false);
  }
  if (auto stop = stopped(chunks)) {
    if (stop->fall_back) return std::nullopt;
    return Out(unexpected(std::move(stop->message)));
  }

  // ---- the chunks merged by first appearance ----
  CountedMatch out;
  struct Entry {
    size_t first_at;
    uint32_t chunk;
    uint32_t group;
  };
  std::vector<Entry> order;
  for (size_t c = 0; c < chunks.size(); ++c) {
    out.matches += chunks[c].matches;
    for (size_t k = 0; k < chunks[c].groups.size(); ++k)
      order.push_back(Entry{chunks[c].groups[k].second.first_at, static_cast<uint32_t>(c), static_cast<uint32_t>(k)});
  }
  std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) { return a.first_at < b.first_at; });
  GroupTable<MergedGroup> table;
  for (const Entry& e : order) {
    auto& entry = chunks[e.chunk].groups[e.group];
    GroupKey key;
    for (const Cell& k : entry.first) key.push_back(KeyElem{false, k.to_value()});
    const size_t before = table.size();
    MergedGroup& m = table.groups()[static_cast<size_t>(table.find_or_add(std::move(key), true))].payload;
    if (table.size() != before) {
      m.first_node = entry.second.first_node;
      m.acc = std::move(entry.second.acc);
      continue;
    }
    for (size_t s = 0; s < specs.size(); ++s) m.acc[s].merge(std::move(entry.second.acc[s]), specs[s].kind);
  }
  chunks.clear();

  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ReturnItem& item : items) names.push_back(item_name(item));
  std::vector<BindingRow> rows;
  if (table.size() == 0 && group_positions.empty()) {
    // No grouping and no nodes: one row of empty results.
    BindingRow row;
    for (size_t s = 0; s < specs.size(); ++s) {
      ExecResult<Value> v = Accumulator{}.result(specs[s].kind);
      if (!v) return Out(unexpected(std::move(v).error()));
      row.values.insert(names[aggregate_positions[s]], std::move(*v));
    }
    rows.push_back(std::move(row));
  }
  rows.reserve(table.size());
  for (auto& grp : table.groups()) {
    BindingRow row;
    for (size_t k = 0; k < group_positions.size(); ++k)
      row.values.insert(names[group_positions[k]], std::move(grp.key[k].value));
    for (size_t s = 0; s < specs.size(); ++s) {
      ExecResult<Value> v = grp.payload.acc[s].result(specs[s].kind);
      if (!v) return Out(unexpected(std::move(v).error()));
      row.values.insert(names[aggregate_positions[s]], std::move(*v));
    }
    if (!group_positions.empty()) row.nodes.insert(var, grp.payload.first_node);
    drop_shadowed_bindings(row);
    rows.push_back(std::move(row));
  }
  if (distinct) keep_distinct_rows(rows, names);
  out.groups = RowStream(std::move(names), std::move(rows));
  return Out(std::move(out));
}

}  // namespace ombrix::cypher
