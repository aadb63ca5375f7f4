#include "graph/storage/column_store.h"

#include <cassert>
#include <limits>

#include "common/fs.h"
#include "common/row_chunks.h"
#include "graph/mutation/subgraph_streaming_writer.h"
#include "graph/storage/mapped/column_store.h"

namespace ombrix {

ColumnStore::ColumnStore(const ColumnStore& o) = default;
ColumnStore& ColumnStore::operator=(const ColumnStore& o) = default;
ColumnStore::~ColumnStore() = default;

ColumnStore ColumnStore::create(SharedSlots layout, const ColumnTypeMap& column_types,
                                const StringInterner& interner) {
  ColumnStore s;
  s.columns_.reserve(layout->len());
  for (InternedKey key : layout->keys()) {
    const std::string& name = interner.resolve(key);  // reports an unknown key
    auto it = column_types.find(name);
    s.columns_.push_back(TypedColumn::new_for_type(it == column_types.end() ? "mixed" : it->second));
  }
  s.layout_ = std::move(layout);
  return s;
}

ColumnStore ColumnStore::from_mapped(std::shared_ptr<const MappedColumnStore> base) {
  ColumnStore s;
  s.row_count_ = base ? base->row_count() : 0;
  s.mapped_ = std::move(base);
  return s;
}

ColumnStore ColumnStore::from_parts(Parts p) {
  ColumnStore s;
  s.columns_ = std::move(p.columns);
  s.deleted_ = std::move(p.deleted);
  if (s.deleted_.empty()) s.deleted_.assign(p.row_count, 0);
  if (p.overflow_offsets && p.overflow_data) {
    s.overflow_offsets_ = std::move(p.overflow_offsets);
    s.overflow_data_ = std::move(p.overflow_data);
  }
  s.id_column_ = std::move(p.id_column);
  s.title_column_ = std::move(p.title_column);
  s.layout_ = std::move(p.layout);
  s.mapped_ = std::move(p.mapped);
  s.row_count_ = p.row_count;
  return s;
}

// ---- reads ------------------------------------------------------------------------

std::optional<std::span<const uint8_t>> ColumnStore::overflow_record(uint32_t row) const {
  if (!has_overflow()) return std::nullopt;
  const auto& offs = *overflow_offsets_;
  if (uint64_t(row) + 1 >= offs.len()) return std::nullopt;
  const uint64_t s = offs.get(row), e = offs.get(uint64_t(row) + 1);
  if (s >= e || e > overflow_data_->len()) return std::nullopt;
  return overflow_data_->as_slice().subspan(s, e - s);
}

std::optional<Value> ColumnStore::get_overflow(uint32_t row, InternedKey key) const {
  auto rec = overflow_record(row);
  if (!rec) return std::nullopt;
  return overflow_lookup(*rec, key);
}

std::optional<Value> ColumnStore::below_columns(uint32_t row, InternedKey key) const {
  if (mapped_) return mapped_->get(row, key);
  return get_overflow(row, key);
}

std::optional<Value> ColumnStore::get(uint32_t row, InternedKey key) const {
  if (row >= row_count_ || is_deleted(row)) return std::nullopt;
  if (auto slot = layout_->slot_of(key); slot && *slot < columns_.size()) {
    if (auto v = columns_[*slot].get(row)) return v;
    if (!removed_.empty() && is_removed(row, *slot)) return std::nullopt;
  }
  return below_columns(row, key);
}

std::optional<Value> ColumnStore::get_id(uint32_t row) const {
  // Rows appended after the base was opened keep their ids in the store's
  // own id column (padded over the base's rows).
  if (mapped_ && row < mapped_->row_count()) return mapped_->get_id(row);
  if (id_column_) return id_column_->get(row);
  return std::nullopt;
}

std::optional<Value> ColumnStore::get_title(uint32_t row) const {
  if (title_column_) return title_column_->get(row);
  if (mapped_) return mapped_->get_title(row);
  return std::nullopt;
}

std::vector<std::pair<InternedKey, Value>> ColumnStore::row_properties(uint32_t row) const {
  std::vector<std::pair<InternedKey, Value>> out;
  if (row >= row_count_ || is_deleted(row)) return out;
  const auto& keys = layout_->keys();
  // Keys the store's own columns answer for (a value, or a recorded removal):
  // the base and the overflow record do not list them again.
  absl::flat_hash_set<InternedKey> own;
  for (size_t i = 0; i < columns_.size() && i < keys.size(); ++i) {
    if (auto v = columns_[i].get(row)) {
      out.emplace_back(keys[i], std::move(*v));
      own.insert(keys[i]);
    } else if (!removed_.empty() && is_removed(row, uint16_t(i))) {
      own.insert(keys[i]);
    }
  }
  std::vector<std::pair<InternedKey, Value>> below;
  if (mapped_) {
    if (row < mapped_->row_count()) below = mapped_->row_entries(row);
  } else if (auto rec = overflow_record(row)) {
    below = overflow_entries(*rec);
  }
  for (auto& [k, v] : below)
    if (!own.contains(k)) out.emplace_back(k, std::move(v));
  return out;
}

uint8_t ColumnStore::str_prop_eq(uint32_t row, InternedKey key, std::string_view text) const {
  constexpr uint8_t kEqual = 1, kDiffers = 0, kAbsent = 2;
  if (row >= row_count_ || is_deleted(row)) return kAbsent;
  if (auto slot = layout_->slot_of(key); slot && *slot < columns_.size()) {
    const TypedColumn& col = columns_[*slot];
    if (!col.is_null(row)) {
      if (col.kind() == ColumnKind::Str) return *col.get_str(row) == text ? kEqual : kDiffers;
      if (col.kind() == ColumnKind::Mixed) {
        const Value& v = std::get<TypedColumn::MixedCol>(col.storage()).list[row];
        const std::string* s = v.if_string();
        return s && *s == text ? kEqual : kDiffers;
      }
      return kDiffers;
    }
    if (!removed_.empty() && is_removed(row, *slot)) return kAbsent;
  }
  if (mapped_) {
    const auto& cm = mapped_->col_map();
    if (auto it = cm.find(key); it != cm.end() && it->second.is_str) {
      if (auto s = mapped_->str_cell(row, it->second.index)) return *s == text ? kEqual : kDiffers;
    }
    auto v = mapped_->get(row, key);
    if (!v) return kAbsent;
    const std::string* s = v->if_string();
    return s && *s == text ? kEqual : kDiffers;
  }
  auto rec = overflow_record(row);
  if (!rec) return kAbsent;
  auto r = overflow_find(*rec, key);
  if (!r || r->kind == ValueRef::Kind::Null) return kAbsent;
  // Stored text is compared as the lookup would decode it.
  if (r->kind != ValueRef::Kind::Str) return kDiffers;
  if (is_valid_utf8(r->s)) return r->s == text ? kEqual : kDiffers;
  return lossy_utf8(r->s) == text ? kEqual : kDiffers;
}

Status ColumnStore::row_values(uint32_t row, TypeWriter& writer) const {
  if (row >= row_count_ || is_deleted(row)) return {};
  if (mapped_ && columns_.empty()) {
    if (row >= mapped_->row_count()) return {};
    OB_TRY(mapped_->visit_cells(row, [&writer](InternedKey k, const ValueRef& v) {
      return writer.push_row_borrowed(k, v);
    }));
    if (auto rec = mapped_->overflow_record(row); rec && rec->size() >= 2) {
      return overflow_visit(*rec, [&writer](InternedKey k, const ValueRef& v) {
        return writer.push_row_borrowed(k, v);
      });
    }
    return {};
  }
  for (const auto& [key, value] : row_properties(row)) {
    if (auto r = ValueRef::of(value)) OB_TRY(writer.push_row_borrowed(key, *r));
    else OB_TRY(writer.push_row_owned(key, value));
  }
  return {};
}

// ---- writes -------------------------------------------------------------------------

namespace {

// The column kind that holds `v` as it is; Mixed for the kinds no typed
// column holds.
ColumnKind column_kind_of(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: return ColumnKind::Int64;
    case ValueTag::Float64: return ColumnKind::Float64;
    case ValueTag::UniqueId: return ColumnKind::UniqueId;
    case ValueTag::Boolean: return ColumnKind::Bool;
    case ValueTag::String: return ColumnKind::Str;
    default: return ColumnKind::Mixed;
  }
}

}  // namespace

void ColumnStore::pad_to(TypedColumn& column, uint64_t rows) {
  while (column.len() < rows) column.push_null();  // every kind accepts Null
}

void ColumnStore::push_or_promote(TypedColumn& column, const Value& v) {
  if (column.push(v)) return;
  promote_to_mixed(column);
  column.push(v);
}

void ColumnStore::promote_to_mixed(TypedColumn& column) {
  const uint64_t n = column.len();
  std::vector<Value> list;
  list.reserve(n);
  for (uint64_t r = 0; r < n; ++r) list.push_back(column.get(uint32_t(r)).value_or(Value::null()));
  column = TypedColumn::mixed(std::move(list));
}

void ColumnStore::promote_to_mixed(std::vector<TypedColumn>& columns, size_t i) {
  assert(i < columns.size());
  promote_to_mixed(columns[i]);
}

Status ColumnStore::set(uint32_t row, InternedKey key, const Value& value) {
  if (row >= row_count_) return {};
  uint16_t slot;
  if (auto s = layout_->slot_of(key)) {
    slot = *s;
  } else {
    OB_ASSIGN_OR_RETURN(slot, layout_.make_mut().slot_or_insert(key));
  }
  // A new key, or layout keys without a column (a loaded pack): Mixed columns.
  while (columns_.size() <= slot) columns_.push_back(TypedColumn::mixed({}));
  TypedColumn& col = columns_[slot];
  // A column loaded without rows reads null everywhere; fill it so that the
  // cell lands on its own row.
  pad_to(col, row_count_);
  if (!col.set(row, value)) {
    promote_to_mixed(col);
    col.set(row, value);
  }
  if (value.is_null()) {
    // Hide what the base or the overflow record holds for the cell; a cell
    // with nothing below needs no record.
    if (below_columns(row, key)) {
      removed_.insert(removal_key(row, slot));
    } else {
      removed_.erase(removal_key(row, slot));
    }
  } else if (!removed_.empty()) {
    removed_.erase(removal_key(row, slot));
  }
  return {};
}

void ColumnStore::push_id(const Value& value) {
  // A column made for its first id takes that id's kind (an integer id costs
  // its integer); an id of another kind later turns it Mixed.
  if (!id_column_) id_column_ = TypedColumn::new_kind(value.is_null() ? ColumnKind::Mixed : column_kind_of(value));
  pad_to(*id_column_, row_count_);
  push_or_promote(*id_column_, value);
}

void ColumnStore::push_title(const Value& value) {
  if (!title_column_) {
    if (mapped_ && row_count_ > 0) {
      // The rows before the new one keep the base's titles.
      std::vector<Value> list;
      list.reserve(row_count_);
      for (uint32_t i = 0; i < mapped_->row_count() && i < row_count_; ++i)
        list.push_back(mapped_->get_title(i).value_or(Value::null()));
      title_column_ = TypedColumn::mixed(std::move(list));
    } else {
      title_column_ = TypedColumn::new_kind(ColumnKind::Str);
    }
  }
  pad_to(*title_column_, row_count_);
  push_or_promote(*title_column_, value);
}

uint32_t ColumnStore::push_row(const std::vector<std::pair<InternedKey, Value>>& pairs) {
  assert(row_count_ < std::numeric_limits<uint32_t>::max());
  const uint32_t n = row_count_;
  // A key the layout lacks gets a slot (and a new column) of its own: over a
  // mapped base the store's own layout starts empty, so every key of a row
  // added after a load is new to it.
  std::vector<std::pair<uint16_t, const Value*>> picks;
  picks.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    auto slot = layout_->slot_of(key);
    if (!slot) {
      if (value.is_null()) continue;
      auto added = layout_.make_mut().slot_or_insert(key);
      if (!added) continue;  // the layout is full: the caller sees no slot
      slot = *added;
    }
    picks.emplace_back(*slot, &value);
  }
  const size_t slots = layout_->len();
  while (columns_.size() < slots) columns_.push_back(TypedColumn::mixed({}));
  std::vector<const Value*> chosen(columns_.size(), nullptr);
  for (const auto& [slot, value] : picks)
    if (slot < chosen.size()) chosen[slot] = value;
  static const Value kNull;
  for (size_t i = 0; i < columns_.size(); ++i) {
    // A column that holds fewer rows (none, after loading a pack that lacked
    // it) is filled with nulls first, so the value lands on row n.
    pad_to(columns_[i], n);
    push_or_promote(columns_[i], chosen[i] ? *chosen[i] : kNull);
  }
  if (id_column_ && id_column_->len() <= n) pad_to(*id_column_, uint64_t(n) + 1);
  if (title_column_ && title_column_->len() <= n) pad_to(*title_column_, uint64_t(n) + 1);
  if (has_overflow()) {
    auto& offs = *overflow_offsets_;
    const uint64_t last = offs.len() ? offs.get(offs.len() - 1) : 0;
    while (offs.len() < uint64_t(n) + 2) offs.push(last);  // an empty record for the new row
  }
  if (deleted_.size() < n) deleted_.resize(n, 0);
  deleted_.push_back(0);
  row_count_ = n + 1;
  return n;
}


std::optional<uint32_t> ColumnStore::append_rows(uint32_t count, std::span<const InternedKey> keys,
                                                 absl::FunctionRef<Value(size_t, uint32_t)> value,
                                                 absl::FunctionRef<Value(uint32_t)> id,
                                                 absl::FunctionRef<Value(uint32_t)> title) {
  if (mapped_) return std::nullopt;
  assert(uint64_t(row_count_) + count < std::numeric_limits<uint32_t>::max());
  const uint32_t first = row_count_;
  std::vector<std::pair<size_t, uint16_t>> filled;  // (key position, slot)
  filled.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto slot = layout_->slot_of(keys[i]);
    if (!slot) {
      auto added = layout_.make_mut().slot_or_insert(keys[i]);
      if (!added) continue;  // the layout is full
      slot = *added;
    }
    filled.emplace_back(i, *slot);
  }
  while (columns_.size() < layout_->len()) columns_.push_back(TypedColumn::mixed({}));
  // Each column is filled from its own source, so the columns (and the id
  // and title) of a large load are filled side by side.
  const size_t jobs = filled.size() + 2;
  for_row_chunks(jobs, count < (1u << 15) ? jobs : 1, [&](size_t lo, size_t hi) {
    for (size_t j = lo; j < hi; ++j) {
      std::optional<TypedColumn>* own = j == filled.size() ? &id_column_ : j == filled.size() + 1 ? &title_column_ : nullptr;
      if (own && !*own) {
        ColumnKind kind = ColumnKind::Mixed;
        for (uint32_t r = 0; r < count; ++r) {
          const Value v = own == &id_column_ ? id(r) : title(r);
          if (!v.is_null()) {
            kind = column_kind_of(v);
            break;
          }
        }
        *own = TypedColumn::new_kind(kind);
      }
      TypedColumn& column = own ? **own : columns_[filled[j].second];
      pad_to(column, first);
      for (uint32_t r = 0; r < count; ++r) {
        const Value v = own == &id_column_ ? id(r) : own ? title(r) : value(filled[j].first, r);
        push_or_promote(column, v);
      }
    }
  });
  if (has_overflow()) {
    auto& offs = *overflow_offsets_;
    const uint64_t last = offs.len() ? offs.get(offs.len() - 1) : 0;
    while (offs.len() < uint64_t(first) + count + 1) offs.push(last);  // empty records for the new rows
  }
  deleted_.resize(uint64_t(first) + count, 0);
  row_count_ = first + count;
  return first;
}

void ColumnStore::set_title(uint32_t row, const Value& value) {
  if (row >= row_count_) return;
  if (!title_column_) {
    if (!mapped_) return;
    std::vector<Value> list;
    list.reserve(mapped_->row_count());
    for (uint32_t i = 0; i < mapped_->row_count(); ++i)
      list.push_back(mapped_->get_title(i).value_or(Value::null()));
    title_column_ = TypedColumn::mixed(std::move(list));
  }
  // Rows appended after the column was made (or a column loaded short) are
  // filled with nulls, so that every row below row_count can be titled.
  pad_to(*title_column_, row_count_);
  if (!title_column_->set(row, value)) {
    promote_to_mixed(*title_column_);
    title_column_->set(row, value);
  }
}

void ColumnStore::set_deleted(uint32_t row, bool deleted) {
  if (row >= row_count_) return;
  if (deleted_.size() < row_count_) deleted_.resize(row_count_, 0);
  if (deleted) {
    deleted_[row] |= 1;
  } else {
    deleted_[row] &= uint8_t(~1u);
  }
}

// ---- memory and files ----------------------------------------------------------------

uint64_t ColumnStore::heap_bytes() const {
  uint64_t total = 0;
  for (const auto& c : columns_) total += c.heap_bytes();
  if (id_column_) total += id_column_->heap_bytes();
  if (title_column_) total += title_column_->heap_bytes();
  total += deleted_.size();
  if (overflow_offsets_ && overflow_offsets_->is_heap()) total += 8 * overflow_offsets_->len();
  if (overflow_data_ && overflow_data_->is_heap()) total += overflow_data_->len();
  total += 8 * removed_.size();
  return total;
}

namespace {

// The smallest file of a spilled text-bytes part.
constexpr uint64_t kMinStrSpillBytes = 4096;

template <class T>
Status spill_part(MmapOrVec<T>& part, const fs::Path& dir, const std::string& stem, const char* ext) {
  return part.to_file(dir / (stem + ext));
}

Status spill_str_bytes(MmapOrVec<uint8_t>& data, const fs::Path& dir, const std::string& stem) {
  auto* heap = data.heap();
  if (!heap) return {};
  const size_t used = heap->size();
  // The file (and the mapped capacity) is at least 4096 bytes: pad the heap
  // list, convert it, then drop the padding from the used length again.
  if (used < kMinStrSpillBytes) heap->resize(kMinStrSpillBytes, 0);
  auto st = data.to_file(dir / (stem + ".str"));
  if (!st) {
    if (auto* h = data.heap()) h->resize(used);
    return st;
  }
  data.truncate(used);
  return {};
}

}  // namespace

Status ColumnStore::spill_to_disk(TypedColumn& column, const std::filesystem::path& dir,
                                  std::string_view name) {
  // Property names come from data: never a path component as they stand.
  const std::string stem = fs::encode_name_component(name);
  return std::visit(
      [&](auto& c) -> Status {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, TypedColumn::MixedCol>) {
          return {};
        } else if constexpr (std::is_same_v<C, TypedColumn::StrCol>) {
          OB_TRY(spill_part(c.offsets, dir, stem, ".off"));
          OB_TRY(spill_str_bytes(c.data, dir, stem));
          return spill_part(c.null_flags, dir, stem, ".null");
        } else {
          using T = typename decltype(c.values)::value_type;
          const char* ext = std::is_same_v<T, int64_t>    ? ".i64"
                            : std::is_same_v<T, double>   ? ".f64"
                            : std::is_same_v<T, uint32_t> ? ".u32"
                            : std::is_same_v<T, int32_t>  ? ".i32"
                                                          : ".bool";
          OB_TRY(spill_part(c.values, dir, stem, ext));
          return spill_part(c.null_flags, dir, stem, ".null");
        }
      },
      column.storage());
}

Status ColumnStore::spill_all(const std::filesystem::path& dir, const StringInterner& interner) {
  const auto& keys = layout_->keys();
  for (size_t i = 0; i < columns_.size(); ++i) {
    std::string_view name = i < keys.size() ? std::string_view(interner.resolve(keys[i])) : kUnknownKeyName;
    OB_TRY(spill_to_disk(columns_[i], dir, name));
  }
  if (id_column_) OB_TRY(spill_to_disk(*id_column_, dir, "__id__"));
  if (title_column_) OB_TRY(spill_to_disk(*title_column_, dir, "__title__"));
  return {};
}

Result<std::shared_ptr<fs::ScratchDir>> ColumnStore::spill_type(const std::filesystem::path& spill_root,
                                                                std::string_view type_name,
                                                                const StringInterner& interner) {
  // The root may be a directory the user named: only the per-type directory
  // made inside it belongs to us and is ever removed.
  const std::string prefix = fs::encode_name_component(type_name) + "_";
  OB_ASSIGN_OR_RETURN(auto dir, fs::ScratchDir::create(spill_root, prefix));
  auto shared = std::make_shared<fs::ScratchDir>(std::move(dir));
  OB_TRY(spill_all(shared->path(), interner));
  return shared;
}

}  // namespace ombrix
