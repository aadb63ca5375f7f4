// Secondary indexes over the nodes of one node type.
//
// Three kinds, each a map from a key to the list of node indices that hold it:
// - equality index of one property: Value -> nodes, hashed; keys match by
//   Value equality (same variant, equal payload, floats by IEEE equality), so
//   Int64 5 and Float64 5.0 are different keys and 0.0 / -0.0 are one key;
// - range index of one property: the same pairs in the total Value order
//   (variant rank first, so Int64 and Float64 never compare numerically; all
//   NaNs are one key above every other Float64);
// - composite index of an ordered list of properties: tuple of Values -> nodes
//   (a missing property stands as Null; a tuple of Nulls only is not kept).
//
// Keys that are not equal to themselves (a Float64 NaN, or a point, list, map
// or record holding one) can never be found by an equality or composite
// lookup, so those two kinds leave such nodes out; the range index keeps them
// (its order treats every NaN as equal).
//
// Every index also knows, per node, the entry the node is filed under. That is
// what lets DirGraph::index_nodes_changed (the upkeep hook of every write path,
// declared in dir_graph.h) move a node after any change without being told its
// old values, and remove nodes whose slot is gone.
//
// The index maps of DirGraph are keyed by (node type, property) and (node
// type, property list) and accept string views for lookups.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/container/node_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "datatypes/values.h"

namespace ombrix {

// Most keys of a property index are held by few nodes: up to four are kept
// inline, next to the key.
using IndexNodeList = absl::InlinedVector<uint32_t, 4>;
using ValueTuple = std::vector<Value>;

// Value::eq(v, v), with a fast answer for the scalar variants: false exactly
// for values that no hashed lookup can find.
bool value_is_self_equal(const Value& v);
bool tuple_is_self_equal(std::span<const Value> t);

// Hash and equality of composite tuples: element by element with the Value
// hash and Value equality; lookups may pass a span.
struct ValueTupleHash {
  using is_transparent = void;
  size_t operator()(std::span<const Value> t) const {
    return absl::Hash<absl::Span<const Value>>{}(absl::Span<const Value>(t.data(), t.size()));
  }
};
struct ValueTupleEq {
  using is_transparent = void;
  bool operator()(std::span<const Value> a, std::span<const Value> b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!Value::eq(a[i], b[i])) return false;
    return true;
  }
};

// One index: a map from key to node list, plus the node -> entry link. Lists
// keep the order in which nodes were filed (a build files them in type-list
// order).
//
// With kStableEntries the map's elements never move (node-based maps) and a
// link is a pointer to the node's entry; otherwise (the B-tree of the range
// index, kept for its fast ordered scans) a link is a copy of the key and is
// looked up again when used.
template <class Map, bool kStableEntries>
class NodeListIndex {
 public:
  using Key = typename Map::key_type;
  using Entry = typename Map::value_type;  // std::pair<const Key, IndexNodeList>
  using const_iterator = typename Map::const_iterator;

  NodeListIndex() = default;
  NodeListIndex(const NodeListIndex& o) : entries_(o.entries_) { link_copy_of(o); }
  NodeListIndex& operator=(const NodeListIndex& o) {
    if (this != &o) {
      entries_ = o.entries_;
      link_copy_of(o);
    }
    return *this;
  }
  // Moving keeps the elements where they are, so the links stay valid.
  NodeListIndex(NodeListIndex&&) noexcept = default;
  NodeListIndex& operator=(NodeListIndex&&) noexcept = default;

  // Distinct keys.
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Sum of the lengths of all node lists.
  size_t total_entries() const {
    size_t n = 0;
    for (const auto& [k, list] : entries_) n += list.size();
    return n;
  }
  const Map& entries() const { return entries_; }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The node list of an (equal / equivalent) key, or nullptr. Hashed maps must
  // not be asked for a key that is not equal to itself.
  template <class K>
  const IndexNodeList* find(const K& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // The key a node is filed under, or nullptr.
  const Key* key_of(uint32_t node) const {
    auto it = filed_.find(node);
    if (it == filed_.end()) return nullptr;
    if constexpr (kStableEntries) return &it->second->first;
    else return &it->second;
  }
  bool is_filed(uint32_t node) const { return filed_.contains(node); }
  // The node is filed under the key (or one equivalent to it).
  bool is_filed_under(uint32_t node, const Key& key) const {
    auto it = filed_.find(node);
    if (it == filed_.end()) return false;
    if constexpr (kStableEntries) {
      auto e = entries_.find(key);
      return e != entries_.end() && &*e == it->second;
    } else {
      const auto& less = entries_.key_comp();
      return !less(it->second, key) && !less(key, it->second);
    }
  }

  // Appends the node to the key's list, adding the key when new (the key is
  // copied only then). The node must not be filed under another key.
  void append(const Key& key, uint32_t node) {
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(key, IndexNodeList{}).first;
    link(*it, node);
  }
  void append(Key&& key, uint32_t node) {
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(std::move(key), IndexNodeList{}).first;
    link(*it, node);
  }

  // Takes the node out of its list (every occurrence), dropping the key when
  // its list becomes empty. False when the node was not filed.
  bool unfile(uint32_t node) {
    auto it = filed_.find(node);
    if (it == filed_.end()) return false;
    Link l = std::move(it->second);
    filed_.erase(it);
    auto e = entries_.find(key_of_link(l));
    if (e != entries_.end()) {
      e->second.erase(std::remove(e->second.begin(), e->second.end(), node), e->second.end());
      if (e->second.empty()) entries_.erase(e);
    }
    return true;
  }
  // The same for many nodes, with one pass over each list they touch.
  // Returns how many of them were filed.
  size_t unfile_all(const absl::flat_hash_set<uint32_t>& nodes) {
    std::vector<Link> touched;
    for (uint32_t n : nodes) {
      auto it = filed_.find(n);
      if (it == filed_.end()) continue;
      touched.push_back(std::move(it->second));
      filed_.erase(it);
    }
    const size_t count = touched.size();
    if constexpr (kStableEntries) {
      std::sort(touched.begin(), touched.end());
      touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    }
    for (const Link& l : touched) {
      // A key link whose entry went with an earlier one of the same key finds
      // nothing.
      auto it = entries_.find(key_of_link(l));
      if (it == entries_.end()) continue;
      auto& list = it->second;
      list.erase(std::remove_if(list.begin(), list.end(), [&](uint32_t n) { return nodes.contains(n); }),
                 list.end());
      if (it->second.empty()) entries_.erase(it);
    }
    return count;
  }

 private:
  using Link = std::conditional_t<kStableEntries, Entry*, Key>;

  static const Key& key_of_link(const Link& l) {
    if constexpr (kStableEntries) return l->first;
    else return l;
  }
  void link(Entry& e, uint32_t node) {
    e.second.push_back(node);
    if constexpr (kStableEntries) filed_[node] = &e;
    else filed_.insert_or_assign(node, e.first);
  }
  // After entries_ was copied from o's: pointer links must point at our own
  // elements; key links are right as copied.
  void link_copy_of(const NodeListIndex& o) {
    if constexpr (kStableEntries) {
      filed_.clear();
      filed_.reserve(o.filed_.size());
      for (auto& e : entries_)
        for (uint32_t n : e.second) filed_[n] = &e;
    } else {
      filed_ = o.filed_;
    }
  }

  Map entries_;
  absl::flat_hash_map<uint32_t, Link> filed_;
};

using EqualityIndex = NodeListIndex<absl::node_hash_map<Value, IndexNodeList>, true>;
using RangeIndex = NodeListIndex<absl::btree_map<Value, IndexNodeList, ValueLess>, false>;
using CompositeIndex = NodeListIndex<
    absl::node_hash_map<ValueTuple, IndexNodeList, ValueTupleHash, ValueTupleEq>, true>;

// ---- the index maps of a graph ----------------------------------------------

// (node type, property) of an equality or range index.
using PropertyIndexKey = std::pair<std::string, std::string>;
using PropertyIndexKeyView = std::pair<std::string_view, std::string_view>;
// (node type, properties in the order given at creation) of a composite index.
using CompositeIndexKey = std::pair<std::string, std::vector<std::string>>;
using CompositeIndexKeyView = std::pair<std::string_view, std::span<const std::string>>;

struct PropertyIndexKeyHash {
  using is_transparent = void;
  size_t operator()(PropertyIndexKeyView k) const {
    return absl::HashOf(absl::string_view(k.first.data(), k.first.size()),
                        absl::string_view(k.second.data(), k.second.size()));
  }
};
struct PropertyIndexKeyEq {
  using is_transparent = void;
  bool operator()(PropertyIndexKeyView a, PropertyIndexKeyView b) const { return a == b; }
};
struct CompositeIndexKeyHash {
  using is_transparent = void;
  size_t operator()(CompositeIndexKeyView k) const {
    absl::InlinedVector<absl::string_view, 4> names;
    for (const auto& p : k.second) names.emplace_back(p.data(), p.size());
    return absl::HashOf(absl::string_view(k.first.data(), k.first.size()),
                        absl::Span<const absl::string_view>(names));
  }
};
struct CompositeIndexKeyEq {
  using is_transparent = void;
  bool operator()(CompositeIndexKeyView a, CompositeIndexKeyView b) const {
    return a.first == b.first && std::equal(a.second.begin(), a.second.end(), b.second.begin(),
                                            b.second.end());
  }
};

using PropertyIndexMap =
    absl::flat_hash_map<PropertyIndexKey, EqualityIndex, PropertyIndexKeyHash, PropertyIndexKeyEq>;
using RangeIndexMap =
    absl::flat_hash_map<PropertyIndexKey, RangeIndex, PropertyIndexKeyHash, PropertyIndexKeyEq>;
using CompositeIndexMap =
    absl::flat_hash_map<CompositeIndexKey, CompositeIndex, CompositeIndexKeyHash, CompositeIndexKeyEq>;

// One end of a range query: open, or a value that is included or excluded.
struct RangeBound {
  enum class Kind : uint8_t { Open, Inclusive, Exclusive };
  Kind kind = Kind::Open;
  Value value;  // unused when open

  static RangeBound open() { return {}; }
  static RangeBound inclusive(Value v) { return {Kind::Inclusive, std::move(v)}; }
  static RangeBound exclusive(Value v) { return {Kind::Exclusive, std::move(v)}; }
  bool is_open() const { return kind == Kind::Open; }
};

// The keys of the live maps, copied, in the maps' (unspecified) order.
std::vector<PropertyIndexKey> collect_property_index_keys(const PropertyIndexMap& map);
std::vector<PropertyIndexKey> collect_range_index_keys(const RangeIndexMap& map);
std::vector<CompositeIndexKey> collect_composite_index_keys(const CompositeIndexMap& map);

}  // namespace ombrix
