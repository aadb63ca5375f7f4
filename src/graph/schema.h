// Node and connection records and their property storage.
//
// A node's properties live in one of three layouts:
// - Map: the node's own hash map from key to value (a stored Null included);
// - Compact: the type's shared PropertySlots plus the node's values by slot
//   (Null means absent; slots past the end of `values` are absent);
// - Columnar: a row of the type's ColumnStore; the node holds no values.
// Property names are never stored in records: keys are InternedKeys and names
// are resolved through the graph's StringInterner only when asked for.
//
// A record's own id and title share the heap body of its Map or Compact
// layout; a Columnar record holds them in a small body only when it has its
// own (a store row without them costs the record nothing beyond its slot).
// A layout is therefore replaced with PropertyStorage::replace_layout, which
// keeps the record's id and title; whole records are assigned as NodeData.
//
// Columnar nodes share their type's store through one ColumnStoreCell: every
// node of the type and the graph's column-store entry hold the same cell, and
// the cell holds the store through a Cow handle. A write therefore copies the
// store at most once per graph copy (when another graph copy still shares
// it), never once per node. A copy of node records made for another graph
// must give that graph its own cells: see StoreCellRemap (graph/store_cell.h).
//
// Reads may run on many threads at once; writes need exclusive access to the
// graph that holds the record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/cow.h"
#include "datatypes/values.h"
#include "graph/error.h"
#include "graph/interned_key.h"
#include "graph/property_pairs.h"
#include "graph/property_slots.h"
#include "graph/storage/column_store.h"
#include "graph/store_cell.h"
#include "graph/value_view.h"

namespace ombrix {

class PropertyStorage {
 public:
  struct MapLayout {
    PropertyMap map;
  };
  // A compact record's values by slot, stored in the record's body right
  // after this header (one allocation per record).
  class CompactValues {
   public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Value* data() const { return std::launder(reinterpret_cast<const Value*>(this + 1)); }
    const Value* begin() const { return data(); }
    const Value* end() const { return data() + size_; }
    const Value& operator[](size_t i) const { return data()[i]; }

   private:
    friend class PropertyStorage;
    Value* data_mut() { return std::launder(reinterpret_cast<Value*>(this + 1)); }
    uint32_t size_ = 0;
    uint32_t cap_ = 0;
  };
  struct CompactLayout {
    SharedSlots layout;
    CompactValues values;
  };
  struct ColumnarLayout {
    ColumnarLayout() = default;
    ColumnarLayout(SharedStoreCell c, uint32_t r) : row(r), cell(std::move(c)) {}
    // The handle's own tag: a columnar record without an id or title of its
    // own is this struct itself, held inline in the handle.
    uint32_t tag_ = 3;
    uint32_t row = 0;
    SharedStoreCell cell;
  };

  PropertyStorage() = default;
  PropertyStorage(const PropertyStorage& o);
  PropertyStorage(PropertyStorage&& o) noexcept : u_(o.u_.raw) { o.u_.raw = RawBits{}; }
  // A layout is replaced with replace_layout (which keeps a record's own id
  // and title); whole records are assigned through NodeData.
  PropertyStorage& operator=(const PropertyStorage&) = delete;
  PropertyStorage& operator=(PropertyStorage&&) = delete;
  ~PropertyStorage() { destroy(); }

  static PropertyStorage from_map(PropertyMap map);
  static PropertyStorage columnar(SharedStoreCell cell, uint32_t row);
  // Compact storage over `layout`: one value per slot; pairs whose key has no
  // slot are dropped (the layout is not extended); among repeated keys the
  // last one wins.
  static PropertyStorage compact_from_map(PropertyMap map, const SharedSlots& layout);
  static PropertyStorage compact_from_pairs(PropertyPairs pairs, const SharedSlots& layout);

  bool is_map() const { return tag() == kEmpty || tag() == kMap; }
  bool is_compact() const { return tag() == kCompact; }
  bool is_columnar() const { return tag() == kColumnar || tag() == kColumnarKeyed; }
  const MapLayout* as_map() const;
  const CompactLayout* as_compact() const;
  const ColumnarLayout* as_columnar() const;

  std::optional<ValueView> get(InternedKey key) const;
  std::optional<Value> get_owned(InternedKey key) const;
  // Sets a property, replacing an old value. Fails only when a compact
  // layout is full or the column store refuses the write.
  Status insert(InternedKey key, Value value);
  // Removes and returns a property; none if absent. A compact slot is left
  // Null; a columnar node is changed only when it holds the property.
  Result<std::optional<Value>> remove(InternedKey key);
  // Number of properties (a Map counts stored Nulls; Compact does not).
  size_t len() const;
  // 1: a String equal to `text`; 0: present but not equal or not a String;
  // 2: absent. Column-store cells are compared in place.
  uint8_t str_prop_eq(InternedKey key, std::string_view text) const;

  // Property names: Map in hash order, Compact in slot order (skipping Null),
  // Columnar in the store's order, leaving out keys the interner lacks.
  // Unknown keys of Map/Compact print the interner's BUG line and come out as
  // "<unknown>".
  template <class F>  // F(const std::string& name)
  void for_each_name(const StringInterner& interner, F&& f) const;
  std::vector<std::string> names(const StringInterner& interner) const;
  // (name, value) of Map (Null included) and Compact (slot order, Null
  // skipped); nothing for Columnar (use NodeData::properties_map).
  template <class F>  // F(const std::string& name, const Value& value)
  void for_each_entry(const StringInterner& interner, F&& f) const;
  // (key, value) pairs stored in the record itself (Map or Compact).
  template <class F>  // F(InternedKey key, const Value& value)
  void for_each_pair(F&& f) const;

  // Leaves an empty Map and returns the old pairs (none for Columnar).
  PropertyPairs into_map();
  // Takes the layout and values of `other`; the record's own id and title
  // stay (those of `other` are dropped).
  void replace_layout(PropertyStorage other);

  // Gives a columnar node the cell of its graph copy.
  void remap_cells(StoreCellRemap& remap);

 private:
  friend struct NodeData;
  enum Tag : uint32_t { kEmpty = 0, kMap = 1, kCompact = 2, kColumnar = 3, kColumnarKeyed = 4 };
  // The id and title a record holds itself; the heap bodies start with them.
  struct Keys {
    Value id;
    Value title;
    bool empty() const { return id.is_null() && title.is_null(); }
  };
  struct MapBody : Keys {
    MapLayout layout;
  };
  struct CompactBody : Keys {
    CompactLayout layout;
  };
  static_assert(sizeof(CompactBody) == sizeof(Keys) + sizeof(SharedSlots) + sizeof(CompactValues),
                "the values follow the body without padding");
  // A body with room for `cap` values, the first `size` of them Null.
  static CompactBody* new_compact(const SharedSlots& layout, size_t size, size_t cap);
  static CompactBody* copy_compact(const CompactBody& o, size_t cap);
  static void delete_compact(CompactBody* body);
  // Grows the body of this compact record to hold slot `slot`.
  CompactLayout& compact_with_slot(size_t slot);
  struct ColumnarBody : Keys {
    ColumnarLayout layout;
  };
  struct BodyRef {
    uint32_t tag_;
    uint32_t unused_;
    void* body;
  };
  struct RawBits {
    uint64_t a = 0, b = 0;
  };
  // Either an inline columnar layout or a tagged pointer to a heap body; both
  // start with the tag (a common initial sequence). An empty map without an
  // id or title is all zero and holds no heap.
  union U {
    ColumnarLayout col;
    BodyRef ref;
    RawBits raw;
    U() : raw() {}
    explicit U(RawBits r) : raw(r) {}
    ~U() {}
  } u_;
  static_assert(sizeof(ColumnarLayout) == 16 && sizeof(BodyRef) == 16 && sizeof(RawBits) == 16);

  Tag tag() const { return static_cast<Tag>(u_.ref.tag_); }
  void set_body(Tag t, void* body) {
    u_.raw = RawBits{};
    u_.ref.tag_ = t;
    u_.ref.body = body;
  }
  void destroy();
  void swap(PropertyStorage& o) noexcept { std::swap(u_.raw, o.u_.raw); }
  MapLayout* map_mut();
  CompactLayout* compact_mut();
  ColumnarLayout* columnar_mut();
  const Keys* keys() const;
  // The record's keys, making room for them (a heap body) when needed.
  Keys& keys_mut();
  // Takes the keys out, leaving Null ones.
  Keys take_keys();
  // Drops a body that holds no keys and that the layout does not need.
  void shed_empty_keys();
};

// The owned picture of a node that Python results return.
struct NodeSnapshot {
  std::string node_type;
  Value id;
  Value title;
  absl::flat_hash_map<std::string, Value> properties;
};

struct NodeData {
  PropertyStorage properties;
  InternedKey node_type = 0;

  NodeData() = default;
  NodeData(InternedKey type, Value id_value, Value title_value, PropertyStorage props);
  NodeData(const NodeData&) = default;
  NodeData(NodeData&&) noexcept = default;
  NodeData& operator=(const NodeData& o) {
    if (this != &o) NodeData(o).swap(*this);
    return *this;
  }
  NodeData& operator=(NodeData&& o) noexcept {
    NodeData(std::move(o)).swap(*this);
    return *this;
  }

  // The stored id, or for a columnar node with a Null id the store's id for
  // the row (a reference to the stored Null when the store has none).
  ValueView id_view() const;
  ValueView title_view() const;
  // The id and title the record holds itself: Null when a columnar node
  // keeps them in its store (or the node has none).
  const Value& own_id() const;
  const Value& own_title() const;
  // Setting Null on a record that holds neither allocates nothing. Setting a
  // value on a columnar record without keys moves its layout into a heap
  // body: a pointer from properties.as_columnar() taken before is then stale.
  // A record left with neither gives its heap body back where the layout
  // needs none (a columnar row, an empty map).
  void set_id(Value v) {
    if (!v.is_null() || properties.keys()) properties.keys_mut().id = std::move(v);
    if (v.is_null()) properties.shed_empty_keys();
  }
  void set_title(Value v) {
    if (!v.is_null() || properties.keys()) properties.keys_mut().title = std::move(v);
    if (v.is_null()) properties.shed_empty_keys();
  }
  // "id" and "title" give the id and title (never none); any other name is a
  // property read.
  std::optional<ValueView> get_field(std::string_view name) const;
  // A property of that name exists ("id" and "title" are not special here).
  bool has_property(std::string_view name) const;
  absl::flat_hash_map<std::string, Value> properties_map(const StringInterner& interner) const;
  NodeSnapshot to_node_info(const StringInterner& interner) const;

 private:
  void swap(NodeData& o) noexcept {
    properties.swap(o.properties);
    std::swap(node_type, o.node_type);
  }
};

// What a graph keeps per connection beside its endpoints: its type. The
// memory forms keep the properties in columns by connection slot; readers
// ask the backend for them (GraphBackend::edge_property and the rest).
struct EdgeRecord {
  InternedKey connection_type = 0;
  // Records of one type are one: the slot graph keeps a small code per
  // connection instead of the 8-byte key (CodedSlots).
  uint64_t slot_key() const { return connection_type; }
};

// A connection record with its properties, as it is handed to a graph and
// back (adding, removing, loading) and as the disk form reads it.
struct EdgeData : EdgeRecord {
  EdgePairs properties;

  EdgeData() = default;
  EdgeData(InternedKey type, PropertyPairs props) : EdgeRecord{type}, properties(std::move(props)) {}
  // Interns the type and every property name.
  static EdgeData make(std::string connection_type,
                       absl::flat_hash_map<std::string, Value> props, StringInterner& interner);
  const Value* get(InternedKey key) const;
};

// ---- templates -------------------------------------------------------------

template <class F>
void PropertyStorage::for_each_pair(F&& f) const {
  if (const auto* m = as_map()) {
    for (const auto& [k, v] : m->map) f(k, v);
  } else if (const auto* c = as_compact()) {
    const auto& keys = c->layout->keys();
    size_t n = std::min(keys.size(), c->values.size());
    for (size_t i = 0; i < n; ++i)
      if (!c->values[i].is_null()) f(keys[i], c->values[i]);
  }
}

template <class F>
void PropertyStorage::for_each_entry(const StringInterner& interner, F&& f) const {
  for_each_pair([&](InternedKey k, const Value& v) { f(interner.resolve(k), v); });
}

template <class F>
void PropertyStorage::for_each_name(const StringInterner& interner, F&& f) const {
  if (const auto* col = as_columnar()) {
    for (const auto& [k, v] : col->cell->store->row_properties(col->row))
      if (const std::string* name = interner.try_resolve(k)) f(*name);
    return;
  }
  for_each_pair([&](InternedKey k, const Value&) { f(interner.resolve(k)); });
}

}  // namespace ombrix
