#include "graph/languages/cypher/executor/stream/group_nodes.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <bit>
#include <cstring>
#include <tuple>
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
#include "graph/core/pattern_matching/column_matchers.h"
#include "graph/dir_graph.h"
#include "graph/interned_key.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/unavailable.h"
#include "graph/languages/cypher/executor/where_clause.h"
#include "graph/languages/cypher/executor/where_fast_paths.h"
#include "graph/languages/cypher/planner/decided.h"
#include "graph/languages/cypher/planner/predicate_parts.h"
#include "graph/storage/node_columns.h"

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
  static Cell int_cell(int64_t v) {
    Cell c;
    c.form = Form::Int;
    c.i = v;
    return c;
  }
  static Cell text_cell(std::string_view v) {
    Cell c;
    c.form = Form::Text;
    c.text = v;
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

// Groups by one text. A text of up to 16 bytes is keyed by its bytes held
// in two words (the first and last 8, or 4, or three single bytes, which
// between them cover every byte), so a look-up neither hashes nor compares
// bytes through the text; longer texts are keyed by the text itself.
class TextIndex {
 public:
  // The group of `text`, or `pos` (entered) when it has none yet; whether it
  // was entered.
  std::pair<uint32_t, bool> try_emplace(std::string_view text, uint32_t pos) {
    if (text.size() > 16) {
      auto [it, added] = long_.try_emplace(text, pos);
      return {it->second, added};
    }
    auto [it, added] = short_.try_emplace(words(text), pos);
    return {it->second, added};
  }
  const uint32_t* find(std::string_view text) const {
    if (text.size() > 16) {
      auto it = long_.find(text);
      return it == long_.end() ? nullptr : &it->second;
    }
    auto it = short_.find(words(text));
    return it == short_.end() ? nullptr : &it->second;
  }

 private:
  struct Words {
    uint64_t a = 0, b = 0;
    uint64_t len = 0;
    friend bool operator==(const Words& x, const Words& y) { return x.a == y.a && x.b == y.b && x.len == y.len; }
    template <class H>
    friend H AbslHashValue(H h, const Words& w) {
      return H::combine(std::move(h), w.a, w.b, w.len);
    }
  };
  static Words words(std::string_view t) {
    Words w;
    const size_t n = t.size();
    const char* p = t.data();
    w.len = n;
    if (n >= 8) {
      std::memcpy(&w.a, p, 8);
      std::memcpy(&w.b, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t x = 0, y = 0;
      std::memcpy(&x, p, 4);
      std::memcpy(&y, p + n - 4, 4);
      w.a = x;
      w.b = y;
    } else if (n > 0) {
      const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
      w.a = byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
    }
    return w;
  }

  absl::flat_hash_map<Words, uint32_t> short_;
  absl::flat_hash_map<std::string_view, uint32_t> long_;
};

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

  // Groups by key: a key of one text or one integer is looked up by that
  // value alone (whichever read made it), every other key by its cells.
  absl::flat_hash_map<CellKey, uint32_t> index;
  TextIndex text_index;
  absl::flat_hash_map<int64_t, uint32_t> int_index;
  std::vector<std::pair<CellKey, ChunkGroup>> groups;
  std::deque<Value> kept;       // the values made by the lookup that keys borrow
  std::vector<uint32_t> kinds;  // per aggregate: a bit per value kind folded
  uint64_t matches = 0;
  uint64_t seen = 0;
  std::optional<Stop> stop;
  // The column fold: per text code of the key column, its group (kNoGroup
  // until met); whether a node list of a column differed from the scanned one.
  std::vector<uint32_t> code_groups;
  bool stale = false;
  // The dense column fold (NodeFolder::dense_): per text code, the rows
  // folded and the first of them (position, node); per code and aggregate,
  // the integer total. Made into groups once the chunk is complete.
  std::vector<uint64_t> dense_rows;
  std::vector<size_t> dense_first_at;
  std::vector<uint32_t> dense_first_node;
  std::vector<__int128> dense_totals;
};

constexpr uint32_t kNoGroup = ~uint32_t{0};

class NodeFolder {
 public:
  NodeFolder(const CypherExecutor& ex, std::string var, std::optional<Predicate> where,
             std::vector<PropertyRead> reads, std::vector<int> key_reads, std::vector<int> arg_reads,
             const std::vector<AggregateSpec>& specs, const ColumnStoreCell* cell, const PropertySlots* slots,
             InternedKey type)
      : ex_(ex), g_(ex.graph()), var_(std::move(var)), where_(where ? std::optional<FastCondition>(FastCondition(std::move(*where))) : std::nullopt), reads_(std::move(reads)),
        key_reads_(std::move(key_reads)), arg_reads_(std::move(arg_reads)), specs_(specs), cell_(cell),
        store_(cell ? &*cell->store : nullptr), slots_(slots), type_(type), direct_(direct()) {
    plan_slots();
  }

  // Whether the fold can read its key and arguments from property columns
  // (use_columns): what the direct fold takes, whatever the layout.
  bool takes_columns() const {
    return !where_ && key_reads_.size() <= 1 && !reads_.empty() && !store_;
  }
  // Whether `columns` (one per read, none for a property no node holds as
  // an integer, a text or a float) answer the fold: every argument summed or
  // compared is an integer column.
  bool columns_answer(const std::vector<std::shared_ptr<const NodePropertyColumn>>& columns) const {
    // The fold reads integers and text codes; a float column is left to
    // the records.
    for (const auto& col : columns)
      if (!col || col->kind == NodePropertyColumn::Kind::Float) return false;
    for (size_t i = 0; i < specs_.size(); ++i) {
      const int a = arg_reads_[i];
      if (a >= 0 && specs_[i].kind != AggregateKind::CountValues &&
          columns[static_cast<size_t>(a)]->kind != NodePropertyColumn::Kind::Int)
        return false;
    }
    return true;
  }
  // Makes the fold read `columns` (columns_answer), which outlive it.
  void use_columns(const std::vector<std::shared_ptr<const NodePropertyColumn>>& columns) {
    cols_.clear();
    for (const auto& col : columns) cols_.push_back(col.get());
    // A text key of not too many codes, with counts and integer sums only:
    // the fold adds into small arrays indexed by the code, which stay in
    // the cache, instead of finding each row's group record.
    const NodePropertyColumn* key_col = key_reads_.empty() ? nullptr : cols_[static_cast<size_t>(key_reads_[0])];
    dense_ = key_col && key_col->kind == NodePropertyColumn::Kind::Text && key_col->texts.size() <= kDenseCodes;
    for (size_t i = 0; i < specs_.size() && dense_; ++i)
      dense_ = counts_rows(i) || specs_[i].kind == AggregateKind::Sum || specs_[i].kind == AggregateKind::Average;
  }

  // Makes the dense totals of a complete chunk into its groups.
  void finish(Chunk& c) const {
    if (c.dense_rows.empty() || c.stop) return;
    const NodePropertyColumn& key_col = *cols_[static_cast<size_t>(key_reads_[0])];
    Scratch s(key_reads_.size());
    std::optional<uint32_t> lone_group;
    const size_t per_code = specs_.size();
    for (size_t code = 0; code < c.dense_rows.size(); ++code) {
      const uint64_t rows = c.dense_rows[code];
      if (rows == 0) continue;
      uint32_t& known = c.code_groups[code];
      if (known == kNoGroup) {
        known = place(c, s, lone_group, Cell::text_cell(key_col.texts[code]), c.dense_first_at[code],
                      c.dense_first_node[code]);
        c.matches += rows - 1;
      } else {
        c.matches += rows;
        seen_at(c.groups[known].second, c.dense_first_at[code], c.dense_first_node[code]);
      }
      Accumulator* acc = c.groups[known].second.acc.data();
      for (size_t i = 0; i < specs_.size(); ++i) {
        if (counts_rows(i)) {
          acc[i].count += rows;
          continue;
        }
        c.kinds[i] |= kIntBit;
        acc[i].total.note_first(true, c.dense_first_at[code]);
        acc[i].total.integers += c.dense_totals[code * per_code + i];
        acc[i].total.count += rows;
      }
    }
    c.dense_rows.clear();
  }

  // Folds nodes[begin, end) into `c`.
  void fold(const std::vector<uint32_t>& nodes, size_t begin, size_t end, Chunk& c) const {
    if (c.stop) return;
    c.kinds.resize(specs_.size(), 0);
    Scratch s(key_reads_.size());
    if (!cols_.empty()) {
      fold_columns(nodes, begin, end, c, s);
      return;
    }
    if (!direct_) {
      for (size_t at = begin; at < end; ++at)
        if (!fold_node(nodes, at, c, s)) return;
      return;
    }
    fold_direct(nodes, begin, end, c, s);
  }

 private:
  static constexpr uint32_t kNoRow = 0xFFFFFFFFu;

  // What one run's fold reuses from node to node.
  struct Scratch {
    explicit Scratch(size_t keys) : made(keys + 1) {}
    BindingRow work;
    CellKey key;
    // The values the property lookup makes for one node.
    std::vector<Value> made;
  };

  // Where a node of the scanned layout keeps its properties; neither for
  // every other node.
  struct Source {
    uint32_t row = kNoRow;                      // its row of the scanned store
    const PropertyStorage::CompactValues* values = nullptr;  // its record in the scanned compact layout
  };

  // The deadline, checked every kDeadlineInterval nodes; false once it passed.
  bool on_time(Chunk& c) const {
    if (++c.seen % kDeadlineInterval != 0) return true;
    if (auto late = ex_.check_deadline()) {
      c.stop = Stop{std::move(*late), false};
      return false;
    }
    return true;
  }

  // The group of `key` (its cells kept by the chunk when they borrow the
  // node's reads), created when new; the group shows the key of its first
  // node in the node list.
  uint32_t group_of(Chunk& c, CellKey& key, std::vector<Value>& made, size_t at, uint32_t node) const {
    auto keep_key = [&]() {
      for (size_t k = 0; k < key.size(); ++k) {
        if (!key[k].made) continue;
        c.kept.push_back(std::move(made[k]));
        key[k] = Cell::of(c.kept.back(), false);
      }
    };
    const auto fresh_pos = static_cast<uint32_t>(c.groups.size());
    std::optional<uint32_t> found;
    const bool lone = key.size() == 1 && key[0].form != Cell::Form::Other;
    if (!lone) {
      auto it = c.index.find(key);
      if (it != c.index.end()) found = it->second;
    } else if (key[0].form == Cell::Form::Text) {
      if (const uint32_t* pos = c.text_index.find(key[0].text)) found = *pos;
    } else if (auto it = c.int_index.find(key[0].i); it != c.int_index.end()) {
      found = it->second;
    }
    if (found) {
      auto& [shown, grp] = c.groups[*found];
      if (at < grp.first_at) {
        // An earlier run than those seen so far: its key is the one shown
        // (equal keys may differ, as 0.0 and -0.0 do).
        keep_key();
        shown = key;
        grp.first_at = at;
        grp.first_node = node;
      }
      return *found;
    }
    keep_key();
    if (!lone) c.index.emplace(key, fresh_pos);
    else if (key[0].form == Cell::Form::Text) c.text_index.try_emplace(key[0].text, fresh_pos);
    else c.int_index.emplace(key[0].i, fresh_pos);
    ChunkGroup grp;
    grp.first_at = at;
    grp.first_node = node;
    grp.acc.resize(specs_.size());
    c.groups.emplace_back(key, std::move(grp));
    return fresh_pos;
  }

  // Folds the node at nodes[at] through the general reads; false when the
  // fold has to stop.
  bool fold_node(const std::vector<uint32_t>& nodes, size_t at, Chunk& c, Scratch& s) const {
    if (!on_time(c)) return false;
    const uint32_t node = nodes[at];
    if (where_) {
      s.work.nodes.insert(var_, node);
      auto t = where_->evaluate(ex_, s.work);
      if (!t) {
        c.stop = Stop{std::move(t).error(), true};
        return false;
      }
      if (*t != Truth::True) return true;
    }
    // Counting rows alone reads nothing of the node.
    const NodeData* data = reads_.empty() ? nullptr : g_.node_weight(node);
    return fold_read(at, node, data, source(data), c, s);
  }

  // Folds a node that passed the condition.
  bool fold_read(size_t at, uint32_t node, const NodeData* data, const Source& src, Chunk& c, Scratch& s) const {
    ++c.matches;
    CellKey& key = s.key;
    key.clear();
    for (size_t k = 0; k < key_reads_.size(); ++k) {
      key.push_back(read(reads_[static_cast<size_t>(key_reads_[k])], node, data, src, s.made[k]));
      // A NaN key makes a group per row, interleaved with the others in
      // row order: only the row-by-row fold gives that order.
      if (key.back().form == Cell::Form::Other && value_holds_nan(*key.back().other)) {
        c.stop = Stop{std::string(), true};
        return false;
      }
    }
    const uint32_t pos = group_of(c, key, s.made, at, node);
    std::vector<Accumulator>& acc = c.groups[pos].second.acc;
    for (size_t i = 0; i < specs_.size(); ++i) {
      if (arg_reads_[i] < 0) {
        ++acc[i].count;  // count(*), or count of the node itself
        continue;
      }
      const Cell v = read(reads_[static_cast<size_t>(arg_reads_[i])], node, data, src, s.made.back());
      // A sum's kind follows the value of the group's first node, Null too.
      if (specs_[i].kind == AggregateKind::Sum)
        acc[i].total.note_first(v.form == Cell::Form::Int ||
                                    (v.form == Cell::Form::Other && (v.other->is(ValueTag::Int64) ||
                                                                     v.other->is(ValueTag::UniqueId))),
                                at);
      if (v.is_null()) continue;
      c.kinds[i] |= v.tag_bit();
      add(acc[i], specs_[i].kind, v);
    }
    return true;
  }

  // The cells of one node as the direct fold reads them: the key (none
  // without keys) and the integer argument of each aggregate that sums or
  // compares; false when some cell is not one the direct fold takes (the
  // node then takes the general reads).
  bool direct_cells(const Source& src, Cell& key, int64_t* args) const {
    if (src.values) {
      // Slots the layout lacks are kNoSlot, beyond every record.
      const Value* values = src.values->data();
      const size_t n = src.values->size();
      if (key_slot_ != kNoKey) {
        if (key_slot_ >= n) return false;
        const Value& v = values[key_slot_];
        if (v.is(ValueTag::String)) key = Cell::text_cell(v.as_string());
        else if (v.is(ValueTag::Int64)) key = Cell::int_cell(v.as_int64());
        else return false;
      }
      for (size_t i = 0; i < arg_slots_.size(); ++i) {
        const auto [slot, op] = arg_slots_[i];
        if (op == ArgOp::Count) continue;
        if (slot >= n) return false;
        const Value& v = values[slot];
        if (op == ArgOp::CountPresent) {
          if (v.is_null()) return false;
          continue;
        }
        if (!v.is(ValueTag::Int64)) return false;
        args[i] = v.as_int64();
      }
      return true;
    }
    const uint32_t row = src.row;
    if (row == kNoRow) return false;
    for (const PropertyRead& r : reads_)
      if (row >= r.rows || r.nulls[row] != 0) return false;
    if (!key_reads_.empty()) {
      const PropertyRead& r = reads_[static_cast<size_t>(key_reads_[0])];
      key = r.ints ? Cell::int_cell(r.ints[row])
                   : Cell::text_cell(std::string_view(reinterpret_cast<const char*>(r.bytes + r.offsets[row]),
                                                      r.offsets[row + 1] - r.offsets[row]));
    }
    for (size_t i = 0; i < specs_.size(); ++i) {
      const int a = arg_reads_[i];
      if (a >= 0 && specs_[i].kind != AggregateKind::CountValues) args[i] = reads_[static_cast<size_t>(a)].ints[row];
    }
    return true;
  }

  // The fold without a condition when every key and argument is a text or
  // integer property (at most one key): a node whose cells are held as
  // such in its record or its row of the scanned store is folded from them
  // directly, into the groups and totals its general reads would give; any
  // other node takes the general reads.
  void fold_direct(const std::vector<uint32_t>& nodes, size_t begin, size_t end, Chunk& c, Scratch& s) const {
    std::optional<uint32_t> lone_group;  // the one group of a clause without keys
    absl::InlinedVector<int64_t, 4> args(specs_.size(), 0);
    Cell key;
    for (size_t at = begin; at < end; ++at) {
      if (!on_time(c)) return;
      const uint32_t node = nodes[at];
      const NodeData* data = g_.node_weight(node);
      const Source src = source(data);
      if (!direct_cells(src, key, args.data())) {
        if (!fold_read(at, node, data, src, c, s)) return;
        continue;
      }
      fold_args(c, place(c, s, lone_group, key, at, node), args.data(), at);
    }
  }

  // The group of a node whose key (none without keys) was read directly,
  // created when new: the one group of a clause without keys, else by the
  // key's value.
  uint32_t place(Chunk& c, Scratch& s, std::optional<uint32_t>& lone_group, const Cell& key, size_t at,
                 uint32_t node) const {
    ++c.matches;
    uint32_t pos = 0;
    bool added = false;
    const auto fresh_pos = static_cast<uint32_t>(c.groups.size());
    if (key_reads_.empty()) {
      if (!lone_group) {
        s.key.clear();
        lone_group = group_of(c, s.key, s.made, at, node);
      }
      pos = *lone_group;
    } else if (key.form == Cell::Form::Int) {
      auto [it, fresh] = c.int_index.try_emplace(key.i, fresh_pos);
      pos = it->second;
      added = fresh;
    } else {
      std::tie(pos, added) = c.text_index.try_emplace(key.text, fresh_pos);
    }
    if (added) add_group(c, key, at, node);
    else seen_at(c.groups[pos].second, at, node);
    return pos;
  }

  // A node of the group at nodes[at]: the group shows the first one's key.
  static void seen_at(ChunkGroup& grp, size_t at, uint32_t node) {
    if (at >= grp.first_at) return;
    grp.first_at = at;
    grp.first_node = node;
  }

  // Whether aggregate i counts the rows the column fold takes (count(*),
  // or count() of the node or of a column that holds a value for them).
  bool counts_rows(size_t i) const {
    return arg_reads_[i] < 0 || specs_[i].kind == AggregateKind::CountValues;
  }

  // Folds the arguments read directly (integers where summed or compared)
  // into the group at `pos`.
  void fold_args(Chunk& c, uint32_t pos, const int64_t* args, size_t at) const {
    Accumulator* acc = c.groups[pos].second.acc.data();
    for (size_t i = 0; i < specs_.size(); ++i) {
      if (counts_rows(i)) {
        ++acc[i].count;
        continue;
      }
      c.kinds[i] |= kIntBit;
      acc[i].total.note_first(true, at);
      add_int(acc[i], specs_[i].kind, args[i]);
    }
  }

  // The fold over property columns: a node whose key and arguments its
  // columns hold is folded from them; a text key by its code, so the text
  // is looked up once per code and chunk. Any other node (a null or a value
  // of another kind, a node the column's list does not have at that place)
  // takes the general reads, into the same groups.
  void fold_columns(const std::vector<uint32_t>& nodes, size_t begin, size_t end, Chunk& c, Scratch& s) const {
    std::optional<uint32_t> lone_group;
    absl::InlinedVector<int64_t, 4> args(specs_.size(), 0);
    const NodePropertyColumn* key_col = key_reads_.empty() ? nullptr : cols_[static_cast<size_t>(key_reads_[0])];
    const bool text_key = key_col && key_col->kind == NodePropertyColumn::Kind::Text;
    if (text_key && c.code_groups.empty()) c.code_groups.assign(key_col->texts.size(), kNoGroup);
    if (dense_ && c.dense_rows.empty()) {
      const size_t codes = key_col->texts.size();
      c.dense_rows.assign(codes, 0);
      c.dense_first_at.assign(codes, SIZE_MAX);
      c.dense_first_node.assign(codes, 0);
      c.dense_totals.assign(codes * specs_.size(), 0);
    }
    // Each column's parts for this run, read once: the loop below keeps
    // them in locals, not behind the column's pointers. A column whose node
    // list equals the scanned one over the run needs no check per node.
    struct View {
      const uint32_t* list = nullptr;  // null: the lists agree over the run
      size_t list_size = 0;
      const uint8_t* present = nullptr;  // Int columns
      const int64_t* ints = nullptr;
      const uint32_t* codes = nullptr;  // Text columns
    };
    auto view_of = [&](const NodePropertyColumn& col) {
      View v;
      const std::vector<uint32_t>& list = *col.nodes;
      if (&list != &nodes && !(list.size() >= end && std::equal(nodes.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                nodes.begin() + static_cast<std::ptrdiff_t>(end),
                                                                list.begin() + static_cast<std::ptrdiff_t>(begin)))) {
        v.list = list.data();
        v.list_size = list.size();
      }
      if (col.kind == NodePropertyColumn::Kind::Int) {
        v.present = col.present.data();
        v.ints = col.ints.data();
      } else {
        v.codes = col.codes.data();
      }
      return v;
    };
    const View key_view = key_col ? view_of(*key_col) : View{};
    absl::InlinedVector<View, 4> arg_views(specs_.size());
    for (size_t i = 0; i < specs_.size(); ++i)
      if (arg_reads_[i] >= 0) arg_views[i] = view_of(*cols_[static_cast<size_t>(arg_reads_[i])]);
    auto held = [&](const View& v, size_t at, uint32_t node) {
      if (v.list && (at >= v.list_size || v.list[at] != node)) {
        c.stale = true;
        return false;
      }
      return v.present ? v.present[at] != 0 : v.codes[at] != NodePropertyColumn::kAbsent;
    };
    uint64_t* const dense_rows = c.dense_rows.data();
    size_t* const dense_first_at = c.dense_first_at.data();
    uint32_t* const dense_first_node = c.dense_first_node.data();
    __int128* const dense_totals = c.dense_totals.data();
    const size_t aggregates = specs_.size();
    for (size_t at = begin; at < end; ++at) {
      if (!on_time(c)) return;
      const uint32_t node = nodes[at];
      bool held_all = !key_col || held(key_view, at, node);
      for (size_t i = 0; held_all && i < aggregates; ++i) {
        if (arg_reads_[i] < 0) continue;
        held_all = held(arg_views[i], at, node);
        if (held_all && specs_[i].kind != AggregateKind::CountValues) args[i] = arg_views[i].ints[at];
      }
      if (!held_all) {
        const NodeData* data = g_.node_weight(node);
        if (!fold_read(at, node, data, source(data), c, s)) return;
        continue;
      }
      if (dense_) {
        const uint32_t code = key_view.codes[at];
        ++dense_rows[code];
        if (at < dense_first_at[code]) {
          dense_first_at[code] = at;
          dense_first_node[code] = node;
        }
        __int128* totals = dense_totals + code * aggregates;
        for (size_t i = 0; i < aggregates; ++i)
          if (!counts_rows(i)) totals[i] += args[i];
        continue;
      }
      uint32_t pos = 0;
      if (!text_key) {
        pos = place(c, s, lone_group, key_col ? Cell::int_cell(key_col->ints[at]) : Cell(), at, node);
      } else if (uint32_t& known = c.code_groups[key_col->codes[at]]; known != kNoGroup) {
        ++c.matches;
        pos = known;
        seen_at(c.groups[pos].second, at, node);
      } else {
        known = place(c, s, lone_group, Cell::text_cell(key_col->texts[key_col->codes[at]]), at, node);
        pos = known;
      }
      fold_args(c, pos, args.data(), at);
    }
  }

  void add_group(Chunk& c, const Cell& key, size_t at, uint32_t node) const {
    ChunkGroup grp;
    grp.first_at = at;
    grp.first_node = node;
    grp.acc.resize(specs_.size());
    c.groups.emplace_back(CellKey{key}, std::move(grp));
  }

  static constexpr uint32_t kIntBit = uint32_t{1} << (static_cast<uint32_t>(ValueTag::Int64) & 31);

  // add() for an integer.
  static void add_int(Accumulator& a, AggregateKind kind, int64_t v) {
    switch (kind) {
      case AggregateKind::CountRows:
      case AggregateKind::CountValues: ++a.count; return;
      case AggregateKind::Sum:
      case AggregateKind::Average:
        a.total.integers += v;
        ++a.total.count;
        return;
      case AggregateKind::Min:
      case AggregateKind::Max:
        if (a.best && a.best->is(ValueTag::Int64)) {
          const int64_t best = a.best->as_int64();
          if (kind == AggregateKind::Min ? v < best : v > best) a.best = Value::int64(v);
          return;
        }
        a.add(Value::int64(v), kind);
        return;
    }
  }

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
  bool direct_;
  std::vector<const NodePropertyColumn*> cols_;  // per read, when the fold reads columns
  bool dense_ = false;                           // the column fold adds by text code (use_columns)
  // The most codes a text key may have for the dense fold (its arrays per
  // chunk are about 40 bytes a code).
  static constexpr size_t kDenseCodes = size_t{1} << 16;
  // The compact-record slots fold_direct reads: the key's (kNoKey without
  // keys) and per aggregate its argument's with what is done with it.
  static constexpr size_t kNoKey = ~size_t{0};
  static constexpr size_t kNoSlot = ~size_t{0} - 1;
  enum class ArgOp : uint8_t { Count, CountPresent, Integer };
  size_t key_slot_ = kNoKey;
  std::vector<std::pair<size_t, ArgOp>> arg_slots_;

  void plan_slots() {
    auto slot_of = [&](int read) {
      const PropertyRead& r = reads_[static_cast<size_t>(read)];
      return r.slot ? size_t{*r.slot} : kNoSlot;
    };
    if (!key_reads_.empty()) key_slot_ = slot_of(key_reads_[0]);
    for (size_t i = 0; i < specs_.size(); ++i) {
      const int a = arg_reads_[i];
      if (a < 0) arg_slots_.emplace_back(kNoSlot, ArgOp::Count);
      else if (specs_[i].kind == AggregateKind::CountValues) arg_slots_.emplace_back(slot_of(a), ArgOp::CountPresent);
      else arg_slots_.emplace_back(slot_of(a), ArgOp::Integer);
    }
  }

  // Whether fold_direct applies: no condition, at most one key, and the
  // scanned layout is a store whose columns are integer or text ones (a
  // compact layout is checked node by node).
  bool direct() const {
    if (where_ || (!store_ && !slots_) || key_reads_.size() > 1 || reads_.empty()) return false;
    if (!store_) return true;
    for (const PropertyRead& r : reads_)
      if (!r.column || (!r.ints && !r.offsets)) return false;
    for (size_t i = 0; i < specs_.size(); ++i) {
      const int a = arg_reads_[i];
      if (a >= 0 && specs_[i].kind != AggregateKind::CountValues && !reads_[static_cast<size_t>(a)].ints) return false;
    }
    return true;
  }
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

// The column of stored property `key` over `nodes` (build_node_column); a
// timeout once the deadline passed.
ExecResult<std::shared_ptr<const NodePropertyColumn>> build_column(
    const CypherExecutor& ex, const std::shared_ptr<const std::vector<uint32_t>>& list, InternedKey type,
    InternedKey key) {
  auto built = build_node_column(ex.graph(), list, type, key, ex.deadline());
  if (built) return std::move(*built);
  if (auto late = ex.check_deadline()) return unexpected(std::move(*late));
  return unexpected(std::string(kQueryTimedOut));
}

// The columns of `names` (stored properties of `type`, after the field
// aliases) over `nodes`, one per name: those the graph keeps for this node
// list, the others built together (sharing one copy of the list) and kept,
// from the second scan that asks for them since the last change. Nothing
// when the graph keeps no columns or a column is not due yet.
ExecResult<std::vector<std::shared_ptr<const NodePropertyColumn>>> node_columns(
    const CypherExecutor& ex, const std::vector<uint32_t>& nodes, InternedKey type,
    const std::vector<std::string>& names) {
  using Columns = std::vector<std::shared_ptr<const NodePropertyColumn>>;
  const DirGraph& g = ex.graph();
  const NodeColumnCache* cache = g.graph.node_columns();
  if (!cache) return Columns();
  const std::string& type_name = type_name_of(g, type);
  const uint64_t stamp = cache->stamp();
  Columns out;
  std::vector<NodeColumnCache::Key> keys;
  bool asked = true;  // every missing column asked for before, since the last change
  std::vector<bool> virtual_name;
  for (const std::string& name : names) {
    const std::string mapped = g.resolve_field_alias(type_name, name);
    // A name the lookup answers before the stored properties has no column.
    virtual_name.push_back(is_virtual_name(mapped));
    if (virtual_name.back()) {
      keys.emplace_back();
      out.emplace_back();
      continue;
    }
    const NodeColumnCache::Key key{type, intern_key(mapped)};
    auto col = cache->find(key);
    if (col && col->nodes->size() != nodes.size()) {
      cache->forget(key);
      col = nullptr;
    }
    if (!col && !cache->asked_before(key, stamp)) asked = false;
    keys.push_back(key);
    out.push_back(std::move(col));
  }
  if (!asked) return Columns();
  std::shared_ptr<const std::vector<uint32_t>> list;
  if (std::all_of(virtual_name.begin(), virtual_name.end(), [](bool v) { return v; })) return Columns();
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] || virtual_name[i]) continue;
    if (!list) list = std::make_shared<const std::vector<uint32_t>>(nodes);
    auto built = build_column(ex, list, type, keys[i].second);
    if (!built) return unexpected(std::move(built).error());
    if (!*built) return Columns();
    out[i] = std::move(*built);
    cache->keep(keys[i], stamp, out[i]);
  }
  return out;
}

// Drops the kept columns of `names` (their node lists differ from the type's).
void forget_columns(const CypherExecutor& ex, InternedKey type, const std::vector<std::string>& names) {
  const DirGraph& g = ex.graph();
  const NodeColumnCache* cache = g.graph.node_columns();
  if (!cache) return;
  for (const std::string& name : names)
    cache->forget({type, intern_key(g.resolve_field_alias(type_name_of(g, type), name))});
}

// The nodes of a one-node pattern, in the order the matcher gives them.
MatchResult<std::vector<uint32_t>> scanned_nodes(const CypherExecutor& ex, const Pattern& pattern) {
  MatchContext ctx;
  ctx.graph = &ex.graph();
  ctx.params = &ex.params();
  ctx.deadline = ex.deadline();
  ctx.refs_only = true;
  return pattern_start_nodes(ctx, pattern.elements, std::nullopt);
}

// Nodes whose rows are worth making on the worker pool.
constexpr size_t kPooledRows = 4096;

// The groups of a one-node MATCH whose keys tell its nodes apart (the node
// itself, or its id over one node type, beside any other keys of the node)
// and whose aggregates count the node's row (count(*), count of the node):
// each node that passes `test` is a group of its own, counted once, its row
// made straight from the scan in the matcher's order, as the row-by-row
// fold makes them. Nothing when the shape is another one, or a condition
// or key fails (the row-by-row path reports it).
std::optional<ExecResult<CountedMatch>> group_per_node(const CypherExecutor& ex, const NodePattern& node_pattern,
                                                       const Pattern& pattern, const std::optional<Predicate>& test,
                                                       const std::vector<ReturnItem>& items, bool distinct,
                                                       const std::vector<size_t>& group_positions,
                                                       const std::vector<size_t>& aggregate_positions,
                                                       const std::vector<AggregateSpec>& specs) {
  using Out = ExecResult<CountedMatch>;
  const std::string& var = *node_pattern.variable;
  if (group_positions.empty()) return std::nullopt;
  for (const AggregateSpec& s : specs)
    if (s.distinct || !(s.kind == AggregateKind::CountRows ||
                        (s.kind == AggregateKind::CountValues && s.node_variable == var)))
      return std::nullopt;
  std::vector<Expression> keys;
  for (size_t pos : group_positions) keys.push_back(ex.fold_constant_expression(items[pos].expression));
  if (!keys_identify_node(keys, var, node_pattern.node_type.has_value())) return std::nullopt;
  if (ex.planning) return Out(CountedMatch{});

  auto starts = scanned_nodes(ex, pattern);
  if (!starts) return Out(unexpected(std::move(starts).error()));
  const std::vector<uint32_t>& nodes = *starts;
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ReturnItem& item : items) names.push_back(item_name(item));
  std::optional<FastCondition> condition;
  if (test) condition.emplace(*test);

  // Per node: its row, none for a node the condition drops, or a stop.
  enum class Made : uint8_t { Row, Dropped, Stopped };
  std::vector<BindingRow> made(nodes.size());
  std::vector<Made> how(nodes.size(), Made::Dropped);
  std::atomic<bool> late{false};
  auto make_rows = [&](size_t begin, size_t end) {
    BindingRow work;
    for (size_t i = begin; i < end; ++i) {
      if ((i - begin) % kDeadlineInterval == 0 && ex.check_deadline()) {
        late.store(true, std::memory_order_relaxed);
        return;
      }
      work.nodes.insert(var, nodes[i]);
      if (condition) {
        ExecResult<Truth> t = condition->evaluate(ex, work);
        if (!t) {
          how[i] = Made::Stopped;
          return;
        }
        if (*t != Truth::True) continue;
      }
      BindingRow& row = made[i];
      row.values = VarMap<Value>::with_capacity(names.size());
      for (size_t k = 0; k < keys.size(); ++k) {
        ExecResult<Value> v = ex.evaluate_expression(keys[k], work);
        if (!v) {
          how[i] = Made::Stopped;
          return;
        }
        row.values.insert(names[group_positions[k]], std::move(*v));
      }
      for (size_t pos : aggregate_positions) row.values.insert(names[pos], Value::int64(1));
      row.nodes.insert(var, nodes[i]);
      drop_shadowed_bindings(row);
      how[i] = Made::Row;
    }
  };
  if (nodes.size() < kPooledRows || ex.graph().graph.form() == GraphBackend::Form::Recording) {
    make_rows(0, nodes.size());
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes.size(), 1024),
                      [&](const tbb::blocked_range<size_t>& r) { make_rows(r.begin(), r.end()); });
  }
  if (late.load()) return Out(unexpected(std::string(kQueryTimedOut)));
  CountedMatch out;
  size_t kept = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (how[i] == Made::Stopped) return std::nullopt;
    if (how[i] != Made::Row) continue;
    if (kept != i) made[kept] = std::move(made[i]);
    ++kept;
  }
  made.resize(kept);
  out.matches = kept;
  if (distinct) keep_distinct_rows(made, names);
  out.groups = RowStream(std::move(names), std::move(made));
  return Out(std::move(out));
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

  std::optional<Predicate> test;
  if (where) {
    absl::flat_hash_set<std::string> vars;
    if (!predicate_variables(*where, vars) || vars.size() != 1 || !vars.contains(var)) return std::nullopt;
    // The conjuncts the node's matchers decide hold on every node the
    // matcher gives: only the others are tested again.
    std::vector<const Predicate*> parts;
    split_conjuncts(*where, parts);
    for (const Predicate* part : parts) {
      if (matcher_decides(*part, pattern, ex.params())) continue;
      test = test ? Predicate(pred::And{PredBox(std::move(*test)), PredBox(*part)}) : *part;
    }
    if (test) test = ex.fold_constant_predicate(*test);
  }
  if (auto per_node = group_per_node(ex, *node_pattern, pattern, test, items, distinct, group_positions,
                                     aggregate_positions, specs))
    return per_node;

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
  // Deciding only: the shape is this path's; nothing is counted.
  if (ex.planning) return ExecResult<CountedMatch>(CountedMatch{});

  // ---- the nodes, in the order the matcher gives them ----
  // (A large type scan that tests stored properties asks for their columns
  // itself: the scan then settles most nodes from the column.)
  auto starts = scanned_nodes(ex, pattern);

  if (!starts) return Out(unexpected(std::move(starts).error()));
  const std::vector<uint32_t>& nodes = *starts;

  // Only counted (no keys, no condition left to test, every aggregate a
  // count of the rows or of the node): the number of nodes the matcher gave.
  if (!test && group_positions.empty() && std::all_of(arg_reads.begin(), arg_reads.end(), [](int a) { return a < 0; })) {
    CountedMatch out;
    out.matches = nodes.size();
    std::vector<std::string> names;
    for (const ReturnItem& item : items) names.push_back(item_name(item));
    BindingRow row;
    Accumulator counted;
    counted.count = nodes.size();
    for (size_t s = 0; s < specs.size(); ++s) {
      ExecResult<Value> v = counted.result(specs[s].kind);
      if (!v) return Out(unexpected(std::move(v).error()));
      row.values.insert(names[aggregate_positions[s]], std::move(*v));
    }
    std::vector<BindingRow> rows;
    rows.push_back(std::move(row));
    if (distinct) keep_distinct_rows(rows, names);
    out.groups = RowStream(std::move(names), std::move(rows));
    return Out(std::move(out));
  }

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
  for (const std::string& name : property_names) reads.push_back(property_read(g, store, slots, type_name, name));
  NodeFolder folder(ex, var, std::move(test), std::move(reads), key_reads, arg_reads, specs, cell, slots, type);
  const bool parallel = nodes.size() >= 2 * kRunNodes;
  // A scan large enough for the pool reads the type's property columns when
  // it can: a few bytes a node instead of its record.
  std::vector<std::shared_ptr<const NodePropertyColumn>> columns;
  if (parallel && folder.takes_columns()) {
    auto got = node_columns(ex, nodes, type, property_names);
    if (!got) return Out(unexpected(std::move(got).error()));
    columns = std::move(*got);
    if (!columns.empty() && folder.columns_answer(columns)) folder.use_columns(columns);
  }

  // ---- the fold: runs of nodes on the pool, or one pass in node order ----
  auto fold_all = [&](bool parallel) {
    std::vector<Chunk> chunks;
    if (!parallel) {
      chunks.emplace_back();
      folder.fold(nodes, 0, nodes.size(), chunks.back());
      folder.finish(chunks.back());
      return chunks;
    }
    // One chunk per worker; the pool hands out runs of nodes as workers
    // come free, so a worker held up elsewhere delays nobody.
    tbb::enumerable_thread_specific<Chunk> local;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes.size(), kRunNodes),
                      [&](const tbb::blocked_range<size_t>& r) { folder.fold(nodes, r.begin(), r.end(), local.local()); });
    chunks.reserve(local.size());
    for (Chunk& c : local) chunks.push_back(std::move(c));
    for (Chunk& c : chunks) folder.finish(c);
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
  std::vector<Chunk> chunks = fold_all(parallel);
  for (const Chunk& c : chunks)
    if (c.stale) {
      forget_columns(ex, type, property_names);
      break;
    }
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

ExecResult<std::vector<std::shared_ptr<const NodePropertyColumn>>> kept_node_columns(
    const CypherExecutor& ex, const std::vector<uint32_t>& nodes, InternedKey type,
    const std::vector<std::string>& names) {
  return node_columns(ex, nodes, type, names);
}

}  // namespace ombrix::cypher
