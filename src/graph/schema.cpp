/*
 * Holds a record's properties behind a 16-byte handle whose tag selects an empty map, a map body,
 * a compact body, an inline store row, or a store row with a body for its own id and title. Reads
 * try the map, compact and columnar forms in turn. Writes follow the same order through the `_mut`
 * accessors, of which the map one turns an empty record into a heap map. Id and title live at the
 * head of the heap body, so replacing a layout means taking them out and putting them back. Node
 * records add a fallback to the store's id and title, and connection records keep their pairs in a
 * manually managed array.
 */
#include "graph/schema.h"

#include <algorithm>
#include <memory>
#include <span>

namespace ombrix {

// Cells are recognised by address: the first sight of a cell makes a new one around the same store
// handle, and later sights return that same new cell. Nodes that shared a cell before therefore
// share one afterwards.
const SharedStoreCell& StoreCellRemap::remap(const SharedStoreCell& cell) {
  auto [it, inserted] = cells_.try_emplace(cell.get());
  if (inserted) it->second = SharedStoreCell::make(cell->store);
  return it->second;
}

namespace {

// Lets as_map() answer for an empty record with a real pointer, so readers need no separate empty
// case and no body is allocated.
const PropertyStorage::MapLayout kEmptyMap{};
// own_id() and own_title() return references, so a record without a body needs a lasting Null to
// refer to.
const Value kNullValue{};

}  // namespace

// ---- the handle ----

PropertyStorage::CompactBody* PropertyStorage::new_compact(const SharedSlots& layout, size_t size, size_t cap) {
  // Header and values share one block. Only the first `size` values are constructed; the memory
  // from there to `cap` stays raw, and size_ marks the border that growing and destroying rely on.
  void* mem = ::operator new(sizeof(CompactBody) + cap * sizeof(Value));
  auto* body = new (mem) CompactBody();
  body->layout.layout = layout;
  Value* data = body->layout.values.data_mut();
  for (size_t i = 0; i < size; ++i) new (data + i) Value();
  body->layout.values.size_ = static_cast<uint32_t>(size);
  body->layout.values.cap_ = static_cast<uint32_t>(cap);
  return body;
}

// The capacity is raised to the source's value count if `cap` is smaller. The body starts with
// size 0 and size_ rises with each copied value.
PropertyStorage::CompactBody* PropertyStorage::copy_compact(const CompactBody& o, size_t cap) {
  CompactBody* body = new_compact(o.layout.layout, 0, std::max<size_t>(cap, o.layout.values.size()));
  body->id = o.id;
  body->title = o.title;
  Value* data = body->layout.values.data_mut();
  for (const Value& v : o.layout.values) new (data + body->layout.values.size_++) Value(v);
  return body;
}

// The values go first, because their count is stored in the body. The block came from plain
// operator new, so the destructor is called by hand and the memory is released separately.
void PropertyStorage::delete_compact(CompactBody* body) {
  std::destroy(body->layout.values.data_mut(), body->layout.values.data_mut() + body->layout.values.size_);
  body->~CompactBody();
  ::operator delete(body);
}

// The record must already be compact. With 2 values, capacity 2 and slot 4, a body for 5 values is
// made, the 2 values move over, and Nulls fill slots 2, 3 and 4. Growing frees the old body, so
// callers must go on with the returned layout.
PropertyStorage::CompactLayout& PropertyStorage::compact_with_slot(size_t slot) {
  auto* body = static_cast<CompactBody*>(u_.ref.body);
  CompactValues& vals = body->layout.values;
  if (slot < vals.size_) return body->layout;
  if (slot >= vals.cap_) {
    // The new capacity is exactly slot + 1, with no spare room. It starts at size 0 so that moved
    // values are constructed in raw memory.
    CompactBody* grown = new_compact(body->layout.layout, 0, slot + 1);
    grown->id = std::move(body->id);
    grown->title = std::move(body->title);
    Value* data = grown->layout.values.data_mut();
    for (Value& v : std::span<Value>(vals.data_mut(), vals.size_)) new (data + grown->layout.values.size_++) Value(std::move(v));
    delete_compact(body);
    u_.ref.body = body = grown;
  }
  // Fetched again, since `vals` may refer to the body just freed.
  CompactValues& v = body->layout.values;
  while (v.size_ <= slot) new (v.data_mut() + v.size_++) Value();
  return body->layout;
}

namespace {

// Assigns rather than constructs, so each slot must already hold a Value; both callers first build
// a body of layout->len() Nulls. Values are moved out of `pairs`.
template <class Pairs>
void fill_compact(Value* values, Pairs&& pairs, const SharedSlots& layout) {
  for (auto& [k, v] : pairs)
    if (auto slot = layout->slot_of(k)) values[*slot] = std::move(v);
}

}  // namespace

// Heap bodies are copied deeply, but a columnar copy takes only the cell handle and row number. It
// keeps using the source's cell until remap_cells() is called.
PropertyStorage::PropertyStorage(const PropertyStorage& o) {
  switch (o.tag()) {
    case kEmpty:
      break;
    case kMap:
      set_body(kMap, new MapBody(*static_cast<const MapBody*>(o.u_.ref.body)));
      break;
    case kCompact: {
      const auto* body = static_cast<const CompactBody*>(o.u_.ref.body);
      // The capacity is cut to the number of values, so spare room is not copied.
      set_body(kCompact, copy_compact(*body, body->layout.values.size()));
      break;
    }
    case kColumnar:
      u_.raw = RawBits{};
      new (&u_.col) ColumnarLayout(o.u_.col);
      break;
    case kColumnarKeyed:
      set_body(kColumnarKeyed, new ColumnarBody(*static_cast<const ColumnarBody*>(o.u_.ref.body)));
      break;
  }
}

// Zeroing the handle at the end makes it read as kEmpty. The object stays usable as an empty map,
// which shed_empty_keys() relies on, and a second call does nothing.
void PropertyStorage::destroy() {
  switch (tag()) {
    case kEmpty:
      break;
    case kMap:
      delete static_cast<MapBody*>(u_.ref.body);
      break;
    case kCompact:
      delete_compact(static_cast<CompactBody*>(u_.ref.body));
      break;
    case kColumnar:
      u_.col.~ColumnarLayout();
      break;
    case kColumnarKeyed:
      delete static_cast<ColumnarBody*>(u_.ref.body);
      break;
  }
  u_.raw = RawBits{};
}

PropertyStorage PropertyStorage::from_map(PropertyMap map) {
  PropertyStorage out;
  // An empty map stays the all-zero handle, without a heap body.
  if (map.empty()) return out;
  auto* body = new MapBody();
  body->layout.map = std::move(map);
  out.set_body(kMap, body);
  return out;
}

PropertyStorage PropertyStorage::columnar(SharedStoreCell cell, uint32_t row) {
  PropertyStorage out;
  // No set_body() is needed: the layout's own tag_ starts as 3, which is kColumnar. Changing that
  // enum value means changing the default too.
  new (&out.u_.col) ColumnarLayout(std::move(cell), row);
  return out;
}

// A Null stored in `map` becomes an absent property here, because compact reads treat Null as
// absent.
PropertyStorage PropertyStorage::compact_from_map(PropertyMap map, const SharedSlots& layout) {
  PropertyStorage out;
  CompactBody* body = new_compact(layout, layout->len(), layout->len());
  fill_compact(body->layout.values.data_mut(), map, layout);
  out.set_body(kCompact, body);
  return out;
}

PropertyStorage PropertyStorage::compact_from_pairs(PropertyPairs pairs, const SharedSlots& layout) {
  PropertyStorage out;
  CompactBody* body = new_compact(layout, layout->len(), layout->len());
  fill_compact(body->layout.values.data_mut(), pairs, layout);
  out.set_body(kCompact, body);
  return out;
}

// Non-null for an empty record too, but then it points to the shared kEmptyMap. Such a pointer
// won't show properties inserted later.
const PropertyStorage::MapLayout* PropertyStorage::as_map() const {
  if (tag() == kEmpty) return &kEmptyMap;
  if (tag() == kMap) return &static_cast<const MapBody*>(u_.ref.body)->layout;
  return nullptr;
}

const PropertyStorage::CompactLayout* PropertyStorage::as_compact() const {
  if (tag() == kCompact) return &static_cast<const CompactBody*>(u_.ref.body)->layout;
  return nullptr;
}

const PropertyStorage::ColumnarLayout* PropertyStorage::as_columnar() const {
  if (tag() == kColumnar) return &u_.col;
  if (tag() == kColumnarKeyed) return &static_cast<const ColumnarBody*>(u_.ref.body)->layout;
  return nullptr;
}

// Allocates a body for an empty record even if nothing is inserted afterwards. Callers that must
// not allocate test the tag first, as remove() and into_map() do.
PropertyStorage::MapLayout* PropertyStorage::map_mut() {
  if (tag() == kEmpty) set_body(kMap, new MapBody());
  if (tag() == kMap) return &static_cast<MapBody*>(u_.ref.body)->layout;
  return nullptr;
}

PropertyStorage::CompactLayout* PropertyStorage::compact_mut() {
  return tag() == kCompact ? &static_cast<CompactBody*>(u_.ref.body)->layout : nullptr;
}

PropertyStorage::ColumnarLayout* PropertyStorage::columnar_mut() {
  if (tag() == kColumnar) return &u_.col;
  if (tag() == kColumnarKeyed) return &static_cast<ColumnarBody*>(u_.ref.body)->layout;
  return nullptr;
}

// Null for an empty record and for an inline store row, the two forms without a heap body.
const PropertyStorage::Keys* PropertyStorage::keys() const {
  switch (tag()) {
    case kMap: return static_cast<const MapBody*>(u_.ref.body);
    case kCompact: return static_cast<const CompactBody*>(u_.ref.body);
    case kColumnarKeyed: return static_cast<const ColumnarBody*>(u_.ref.body);
    default: return nullptr;
  }
}

PropertyStorage::Keys& PropertyStorage::keys_mut() {
  if (tag() == kEmpty) set_body(kMap, new MapBody());
  if (tag() == kColumnar) {
    auto* body = new ColumnarBody();
    // The inline layout shares its bytes with the body pointer, so it is moved out and destroyed
    // before set_body() overwrites them.
    body->layout = std::move(u_.col);
    u_.col.~ColumnarLayout();
    set_body(kColumnarKeyed, body);
  }
  return const_cast<Keys&>(*keys());
}

// Never allocates for a record without a body. A body that ends up with Null keys stays in place
// until shed_empty_keys() is called.
PropertyStorage::Keys PropertyStorage::take_keys() {
  if (!keys()) return Keys{};
  Keys& k = keys_mut();
  return Keys{std::exchange(k.id, Value()), std::exchange(k.title, Value())};
}

// A keyed store row goes back to its inline form and an empty map to the zero handle. A compact
// body or a filled map stays, since it still holds the layout.
void PropertyStorage::shed_empty_keys() {
  const Keys* k = keys();
  if (!k || !k->empty()) return;
  if (tag() == kColumnarKeyed) {
    auto* body = static_cast<ColumnarBody*>(u_.ref.body);
    // Moved to a local first: the body is about to be freed, and its pointer occupies the space
    // the inline layout needs.
    ColumnarLayout col = std::move(body->layout);
    delete body;
    u_.raw = RawBits{};
    new (&u_.col) ColumnarLayout(std::move(col));
  } else if (tag() == kMap && static_cast<MapBody*>(u_.ref.body)->layout.map.empty()) {
    destroy();
  }
}

// After the swap, `other` owns the old layout and frees it on return. The incoming keys are
// dropped before this record's own are put back, which may need a new body for an empty map or
// inline row.
void PropertyStorage::replace_layout(PropertyStorage other) {
  Keys k = take_keys();
  swap(other);
  (void)take_keys();
  if (k.empty()) {
    shed_empty_keys();
    return;
  }
  Keys& mine = keys_mut();
  mine.id = std::move(k.id);
  mine.title = std::move(k.title);
}

// ---- properties ----

std::optional<ValueView> PropertyStorage::get(InternedKey key) const {
  if (const auto* m = as_map()) {
    auto it = m->map.find(key);
    if (it == m->map.end()) return std::nullopt;
    return ValueView::ref(it->second);
  }
  if (const auto* c = as_compact()) {
    auto slot = c->layout->slot_of(key);
    // Absent can mean no slot in the layout, a slot past this record's values, or a Null in the
    // slot.
    if (!slot || *slot >= c->values.size() || c->values[*slot].is_null()) return std::nullopt;
    return ValueView::ref(c->values[*slot]);
  }
  const auto* col = as_columnar();
  auto v = col->cell->store->get(col->row, key);
  if (!v) return std::nullopt;
  // The store hands out a value of its own, so the view must own it; map and compact views refer
  // to the record's storage.
  return ValueView::owned(std::move(*v));
}

std::optional<Value> PropertyStorage::get_owned(InternedKey key) const {
  auto v = get(key);
  if (!v) return std::nullopt;
  return v->to_owned();
}

Status PropertyStorage::insert(InternedKey key, Value value) {
  // Must come first, because it also takes empty records. The later branches assume that a record
  // is compact or columnar.
  if (auto* m = map_mut()) {
    m->map.insert_or_assign(key, std::move(value));
    return {};
  }
  if (auto* c = compact_mut()) {
    auto slot = c->layout->slot_of(key);
    if (!slot) {
      // The layout is shared, so a new key gets its slot through make_mut(). If that fails, the
      // record's values have not been touched.
      OB_ASSIGN_OR_RETURN(uint16_t s, c->layout.make_mut().slot_or_insert(key));
      slot = s;
    }
    // Uses the returned layout, because growing may have freed the body that `c` points into.
    compact_with_slot(*slot).values.data_mut()[*slot] = std::move(value);
    return {};
  }
  auto* col = columnar_mut();
  return col->cell->store.make_mut().set(col->row, key, value);
}

Result<std::optional<Value>> PropertyStorage::remove(InternedKey key) {
  // Checked before map_mut(), which would allocate a body just to find nothing.
  if (tag() == kEmpty) return std::optional<Value>();
  if (auto* m = map_mut()) {
    auto it = m->map.find(key);
    if (it == m->map.end()) return std::optional<Value>();
    std::optional<Value> out(std::move(it->second));
    m->map.erase(it);
    return out;
  }
  if (auto* c = compact_mut()) {
    auto slot = c->layout->slot_of(key);
    if (!slot || *slot >= c->values.size() || c->values[*slot].is_null())
      return std::optional<Value>();
    std::optional<Value> out(std::exchange(c->values.data_mut()[*slot], Value()));
    return out;
  }
  auto* col = columnar_mut();
  // Reading before make_mut() means that removing an absent property does not detach a shared
  // store.
  auto old = col->cell->store->get(col->row, key);
  if (!old) return std::optional<Value>();
  OB_TRY(col->cell->store.make_mut().set(col->row, key, Value()));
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

// A Null stored in a map is present and gives 0, while a Null compact slot counts as absent and
// gives 2.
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
  PropertyPairs out;
  // The tag test keeps map_mut() from allocating a body for an empty record.
  if (auto* m = tag() == kMap ? map_mut() : nullptr) {
    out.reserve(m->map.size());
    for (auto& [k, v] : m->map) out.emplace_back(k, std::move(v));
  } else if (auto* c = compact_mut()) {
    const auto& keys = c->layout->keys();
    // The shared layout may have more keys than this record has values, so the shorter length
    // limits the loop.
    size_t n = std::min(keys.size(), c->values.size());
    for (size_t i = 0; i < n; ++i)
      if (!c->values[i].is_null()) out.emplace_back(keys[i], std::move(c->values.data_mut()[i]));
  }
  // Frees the emptied layout but keeps id and title. For a columnar record this drops its link to
  // the row.
  replace_layout(PropertyStorage());
  return out;
}

// Call this once per record with a given remap. A second call would see the new cell as an unknown
// one and separate the node from the others of its type.
void PropertyStorage::remap_cells(StoreCellRemap& remap) {
  if (auto* col = columnar_mut()) col->cell = remap.remap(col->cell);
}

// ---- node records ----

NodeData::NodeData(InternedKey type, Value id_value, Value title_value, PropertyStorage props)
    : properties(std::move(props)), node_type(type) {
  (void)properties.take_keys();
  // Keys that came with `props` were dropped above, so only the arguments count. A Null argument
  // is skipped, and a columnar node then shows its store's value.
  if (!id_value.is_null()) set_id(std::move(id_value));
  if (!title_value.is_null()) set_title(std::move(title_value));
}

const Value& NodeData::own_id() const {
  const auto* k = properties.keys();
  return k ? k->id : kNullValue;
}

const Value& NodeData::own_title() const {
  const auto* k = properties.keys();
  return k ? k->title : kNullValue;
}

ValueView NodeData::id_view() const {
  // An id held by the record hides the store's; the store is asked only for a columnar record
  // whose own id is Null.
  if (const auto* col = properties.as_columnar(); col && own_id().is_null()) {
    if (auto v = col->cell->store->get_id(col->row)) return ValueView::owned(std::move(*v));
  }
  return ValueView::ref(own_id());
}

ValueView NodeData::title_view() const {
  if (const auto* col = properties.as_columnar(); col && own_title().is_null()) {
    if (auto v = col->cell->store->get_title(col->row)) return ValueView::owned(std::move(*v));
  }
  return ValueView::ref(own_title());
}

// Because "id" and "title" are tested first, a property stored under either name can't be reached
// here, though has_property() still finds it.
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
  // The target is raw memory, so pairs are constructed there, and size_ is set only once they
  // exist.
  std::uninitialized_move(pairs.begin(), pairs.end(), data_);
  size_ = static_cast<uint32_t>(pairs.size());
}

// `pos` must point to an existing pair. Erasing index 1 of 4 moves pairs 2 and 3 down, destroys
// the last place and returns index 1, now the next pair. Order and capacity are kept.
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

// A request below size_ is raised to it, so no pair is lost. Pointers into the old array become
// stale.
void EdgePairs::reallocate(size_t cap) {
  cap = std::max<size_t>(cap, size_);
  Pair* fresh = static_cast<Pair*>(::operator new(cap * sizeof(Pair)));
  std::uninitialized_move(begin(), end(), fresh);
  std::destroy(begin(), end());
  ::operator delete(data_);
  data_ = fresh;
  cap_ = static_cast<uint32_t>(cap);
}

// Overwrites data_ without freeing it, so the target must hold no array. An empty source leaves
// the target as it is.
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
  // Pairs follow the hash map's order, which is unspecified.
  for (auto& [name, v] : props) e.properties.emplace_back(interner.get_or_intern(name), std::move(v));
  return e;
}

// A linear scan that returns the first match. The pointer is valid only until the pairs change.
const Value* EdgeData::get(InternedKey key) const {
  for (const auto& [k, v] : properties)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace ombrix
