#include "graph/schema.h"

namespace ombrix {

const SharedStoreCell& StoreCellRemap::remap(const SharedStoreCell& cell) {
  auto [it, inserted] = cells_.try_emplace(cell.get());
  if (inserted) it->second = std::make_shared<ColumnStoreCell>(ColumnStoreCell{cell->store});
  return it->second;
}

namespace {

template <class Pairs>
PropertyStorage::CompactLayout compact_from(Pairs&& pairs, const SharedSlots& layout) {
  PropertyStorage::CompactLayout c{layout, std::vector<Value>(layout->len())};
  for (auto& [k, v] : pairs)
    if (auto slot = layout->slot_of(k)) c.values[*slot] = std::move(v);
  return c;
}

}  // namespace

PropertyStorage PropertyStorage::compact_from_map(PropertyMap map, const SharedSlots& layout) {
  return PropertyStorage(compact_from(map, layout));
}

PropertyStorage PropertyStorage::compact_from_pairs(PropertyPairs pairs, const SharedSlots& layout) {
  return PropertyStorage(compact_from(pairs, layout));
}

std::optional<ValueView> PropertyStorage::get(InternedKey key) const {
  if (const auto* m = as_map()) {
    auto it = m->map.find(key);
    if (it == m->map.end()) return std::nullopt;
    return ValueView::ref(it->second);
  }
  if (const auto* c = as_compact()) {
    auto slot = c->layout->slot_of(key);
    if (!slot || *slot >= c->values.size() || c->values[*slot].is_null()) return std::nullopt;
    return ValueView::ref(c->values[*slot]);
  }
  const auto* col = as_columnar();
  auto v = col->cell->store->get(col->row, key);
  if (!v) return std::nullopt;
  return ValueView::owned(std::move(*v));
}

std::optional<Value> PropertyStorage::get_owned(InternedKey key) const {
  auto v = get(key);
  if (!v) return std::nullopt;
  return v->to_owned();
}

Status PropertyStorage::insert(InternedKey key, Value value) {
  if (auto* m = std::get_if<MapLayout>(&v_)) {
    m->map.insert_or_assign(key, std::move(value));
    return {};
  }
  if (auto* c = std::get_if<CompactLayout>(&v_)) {
    auto slot = c->layout->slot_of(key);
    if (!slot) {
      OB_ASSIGN_OR_RETURN(uint16_t s, c->layout.make_mut().slot_or_insert(key));
      slot = s;
    }
    if (*slot >= c->values.size()) c->values.resize(size_t(*slot) + 1);
    c->values[*slot] = std::move(value);
    return {};
  }
  auto& col = std::get<ColumnarLayout>(v_);
  return col.cell->store.make_mut().set(col.row, key, value);
}

Result<std::optional<Value>> PropertyStorage::remove(InternedKey key) {
  if (auto* m = std::get_if<MapLayout>(&v_)) {
    auto it = m->map.find(key);
    if (it == m->map.end()) return std::optional<Value>();
    std::optional<Value> out(std::move(it->second));
    m->map.erase(it);
    return out;
  }
  if (auto* c = std::get_if<CompactLayout>(&v_)) {
    auto slot = c->layout->slot_of(key);
    if (!slot || *slot >= c->values.size() || c->values[*slot].is_null())
      return std::optional<Value>();
    std::optional<Value> out(std::exchange(c->values[*slot], Value()));
    return out;
  }
  auto& col = std::get<ColumnarLayout>(v_);
  auto old = col.cell->store->get(col.row, key);
  if (!old) return std::optional<Value>();
  OB_TRY(col.cell->store.make_mut().set(col.row, key, Value()));
  return old;
}

size_t PropertyStorage::len() const {
  if (const auto* m = as_map()) return m->map.size();
  if (const auto* c = as_compact()) {
    size_t n = 0;
    for (const auto& v : c->values) n += !v.is_null();
    return n;
  }
  const auto* col = as_columnar();
  return col->cell->store->row_properties(col->row).size();
}

uint8_t PropertyStorage::str_prop_eq(InternedKey key, std::string_view text) const {
  if (const auto* col = as_columnar()) return col->cell->store->str_prop_eq(col->row, key, text);
  auto v = get(key);
  if (!v) return 2;
  const std::string* s = v->get().if_string();
  return s && *s == text ? 1 : 0;
}

std::vector<std::string> PropertyStorage::names(const StringInterner& interner) const {
  std::vector<std::string> out;
  for_each_name(interner, [&](const std::string& n) { out.push_back(n); });
  return out;
}

PropertyPairs PropertyStorage::into_map() {
  auto old = std::exchange(v_, MapLayout{});
  PropertyPairs out;
  if (auto* m = std::get_if<MapLayout>(&old)) {
    out.reserve(m->map.size());
    for (auto& [k, v] : m->map) out.emplace_back(k, std::move(v));
  } else if (auto* c = std::get_if<CompactLayout>(&old)) {
    const auto& keys = c->layout->keys();
    size_t n = std::min(keys.size(), c->values.size());
    for (size_t i = 0; i < n; ++i)
      if (!c->values[i].is_null()) out.emplace_back(keys[i], std::move(c->values[i]));
  }
  return out;
}

void PropertyStorage::remap_cells(StoreCellRemap& remap) {
  if (auto* col = std::get_if<ColumnarLayout>(&v_)) col->cell = remap.remap(col->cell);
}

ValueView NodeData::id_view() const {
  if (const auto* col = properties.as_columnar(); col && id.is_null()) {
    if (auto v = col->cell->store->get_id(col->row)) return ValueView::owned(std::move(*v));
  }
  return ValueView::ref(id);
}

ValueView NodeData::title_view() const {
  if (const auto* col = properties.as_columnar(); col && title.is_null()) {
    if (auto v = col->cell->store->get_title(col->row)) return ValueView::owned(std::move(*v));
  }
  return ValueView::ref(title);
}

std::optional<ValueView> NodeData::get_field(std::string_view name) const {
  if (name == "id") return id_view();
  if (name == "title") return title_view();
  return properties.get(intern_key(name));
}

bool NodeData::has_property(std::string_view name) const {
  return properties.get(intern_key(name)).has_value();
}

absl::flat_hash_map<std::string, Value> NodeData::properties_map(const StringInterner& interner) const {
  absl::flat_hash_map<std::string, Value> out;
  if (const auto* col = properties.as_columnar()) {
    for (auto& [k, v] : col->cell->store->row_properties(col->row))
      if (const std::string* name = interner.try_resolve(k)) out.insert_or_assign(*name, std::move(v));
    return out;
  }
  properties.for_each_entry(interner, [&](const std::string& name, const Value& v) {
    out.insert_or_assign(name, v);
  });
  return out;
}

NodeSnapshot NodeData::to_node_info(const StringInterner& interner) const {
  return NodeSnapshot{interner.resolve(node_type), id_view().to_owned(), title_view().to_owned(),
                      properties_map(interner)};
}

EdgePairs::EdgePairs(PropertyPairs pairs) {
  if (pairs.empty()) return;
  reallocate(pairs.size());
  std::uninitialized_move(pairs.begin(), pairs.end(), data_);
  size_ = static_cast<uint32_t>(pairs.size());
}

EdgePairs::Pair* EdgePairs::erase(const Pair* pos) {
  Pair* at = data_ + (pos - data_);
  std::move(at + 1, end(), at);
  std::destroy_at(end() - 1);
  --size_;
  return at;
}

PropertyPairs EdgePairs::take() {
  PropertyPairs out(std::make_move_iterator(begin()), std::make_move_iterator(end()));
  release();
  return out;
}

void EdgePairs::reallocate(size_t cap) {
  cap = std::max<size_t>(cap, size_);
  Pair* fresh = static_cast<Pair*>(::operator new(cap * sizeof(Pair)));
  std::uninitialized_move(begin(), end(), fresh);
  std::destroy(begin(), end());
  ::operator delete(data_);
  data_ = fresh;
  cap_ = static_cast<uint32_t>(cap);
}

void EdgePairs::copy_from(const EdgePairs& o) {
  if (o.empty()) return;
  data_ = static_cast<Pair*>(::operator new(o.size_ * sizeof(Pair)));
  std::uninitialized_copy(o.begin(), o.end(), data_);
  size_ = cap_ = o.size_;
}

void EdgePairs::release() {
  std::destroy(begin(), end());
  ::operator delete(data_);
  data_ = nullptr;
  size_ = cap_ = 0;
}

EdgeData EdgeData::make(std::string connection_type,
                        absl::flat_hash_map<std::string, Value> props, StringInterner& interner) {
  EdgeData e;
  e.connection_type = interner.get_or_intern(connection_type);
  e.properties.reserve(props.size());
  for (auto& [name, v] : props) e.properties.emplace_back(interner.get_or_intern(name), std::move(v));
  return e;
}

const Value* EdgeData::get(InternedKey key) const {
  for (const auto& [k, v] : properties)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace ombrix
