// Property, range and composite indexes of DirGraph: builds, lookups, range
// queries, the rebuild from saved key lists and the upkeep after writes.
#include "graph/indexes.h"

#include <cmath>

#include "graph/dir_graph.h"

namespace ombrix {

// Container variants go through Value::eq, which looks inside them for a NaN. A new variant that
// can hold a float needs its own case here, because the default answers true.
bool value_is_self_equal(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Float64: return !std::isnan(v.as_float64());
    case ValueTag::Point: return !std::isnan(v.as_point().lat) && !std::isnan(v.as_point().lon);
    case ValueTag::List:
    case ValueTag::Map:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path: return Value::eq(v, v);
    default: return true;
  }
}

bool tuple_is_self_equal(std::span<const Value> t) {
  for (const Value& v : t)
    if (!value_is_self_equal(v)) return false;
  return true;
}

std::vector<PropertyIndexKey> collect_property_index_keys(const PropertyIndexMap& map) {
  std::vector<PropertyIndexKey> out;
  out.reserve(map.size());
  for (const auto& [key, index] : map) out.push_back(key);
  return out;
}

std::vector<PropertyIndexKey> collect_range_index_keys(const RangeIndexMap& map) {
  std::vector<PropertyIndexKey> out;
  out.reserve(map.size());
  for (const auto& [key, index] : map) out.push_back(key);
  return out;
}

std::vector<CompositeIndexKey> collect_composite_index_keys(const CompositeIndexMap& map) {
  std::vector<CompositeIndexKey> out;
  out.reserve(map.size());
  for (const auto& [key, index] : map) out.push_back(key);
  return out;
}

namespace {

// Calls f(node, record) for every live node of the type's list, in order.
template <class F>
void for_each_type_node(const DirGraph& g, std::string_view type, F&& f) {
  // A type without a list visits nothing, so an index built for it is empty rather than an error.
  auto list = g.type_indices.get(type);
  if (!list) return;
  for (uint32_t n : *list) {
    const NodeData* d = g.graph.node_weight(n);
    if (d) f(n, *d);
  }
}

// The key of a node in an equality index: its value when it has one that a
// lookup can find.
struct EqualityKeyOf {
  InternedKey property;
  std::optional<Value> operator()(const NodeData& d) const {
    // A property stored as Null is filed under the Null key, while a node lacking the property is
    // left out.
    auto v = d.properties.get(property);
    if (!v || !value_is_self_equal(v->get())) return std::nullopt;
    return v->to_owned();
  }
};

// In a range index every value is a key: the order is total.
struct RangeKeyOf {
  InternedKey property;
  std::optional<Value> operator()(const NodeData& d) const {
    auto v = d.properties.get(property);
    if (!v) return std::nullopt;
    return v->to_owned();
  }
};

struct CompositeKeyOf {
  std::vector<InternedKey> properties;
  // The order of the names fixes the order of the tuple, so a lookup must pass its values in that
  // same order.
  explicit CompositeKeyOf(std::span<const std::string> names) {
    properties.reserve(names.size());
    for (const auto& p : names) properties.push_back(intern_key(p));
  }
  std::optional<ValueTuple> operator()(const NodeData& d) const {
    ValueTuple t;
    t.reserve(properties.size());
    bool all_null = true;
    for (InternedKey k : properties) {
      auto v = d.properties.get(k);
      t.push_back(v ? v->to_owned() : Value());
      all_null = all_null && t.back().is_null();
    }
    // With properties (a, b), a node holding only a = 5 gets the key (5, Null), and a node holding
    // neither gets none. An empty property list leaves all_null true, so it yields no key for any
    // node.
    if (all_null || !tuple_is_self_equal(t)) return std::nullopt;
    return t;
  }
};

// Nodes are appended in type-list order, and a node for which key_of returns nothing is skipped
// without a trace in the index.
template <class Index, class KeyOf>
Index build(const DirGraph& g, std::string_view type, const KeyOf& key_of) {
  Index index;
  for_each_type_node(g, type, [&](uint32_t n, const NodeData& d) {
    if (auto key = key_of(d)) index.append(std::move(*key), n);
  });
  return index;
}

// Re-reads each node and moves it to where its current state belongs in one
// index of node type `type`: nowhere for a vacant slot, a node of another
// type or a node without a key.
template <class Index, class KeyOf>
void refile(const GraphBackend& graph, Index& index, InternedKey type,
            std::span<const uint32_t> nodes, const KeyOf& key_of) {
  using Key = typename Index::Key;
  // The key is read from the graph as it stands now, so the write must already be applied when
  // refile runs.
  auto fresh_key = [&](uint32_t n) -> std::optional<Key> {
    const NodeData* d = graph.node_weight(n);
    if (!d || d->node_type != type) return std::nullopt;
    return key_of(*d);
  };
  // The common one-node write needs none of the containers that the batch path below sets up.
  if (nodes.size() == 1) {
    const uint32_t n = nodes[0];
    std::optional<Key> fresh = fresh_key(n);
    if (index.is_filed(n)) {
      // An unchanged key leaves the node in its place. Taking 7 out of {3, 7, 9} and appending it
      // again would give {3, 9, 7}.
      if (fresh && index.is_filed_under(n, *fresh)) return;
      // This has to come before the append: link() overwrites the node's only link, and its old
      // list would then keep a node that no later unfile could reach.
      index.unfile(n);
    }
    if (fresh) index.append(std::move(*fresh), n);
    return;
  }
  std::vector<std::pair<uint32_t, Key>> additions;
  absl::flat_hash_set<uint32_t> removals;
  absl::flat_hash_set<uint32_t> seen;
  for (uint32_t n : nodes) {
    // A node given twice would otherwise be queued twice and end up twice in the list of its new
    // key.
    if (!seen.insert(n).second) continue;
    std::optional<Key> fresh = fresh_key(n);
    const bool filed = index.is_filed(n);
    if (filed && fresh && index.is_filed_under(n, *fresh)) continue;
    // A changed key puts the node in both collections, a lost key or vacant slot only in removals,
    // and a first key only in additions.
    if (filed) removals.insert(n);
    if (fresh) additions.emplace_back(n, std::move(*fresh));
  }
  // All removals first: an addition may land in a list that loses nodes.
  if (!removals.empty()) index.unfile_all(removals);
  // Say node 4 moves from key A to B while 5 leaves B. unfile_all strips both nodes from the lists
  // of A and B, so 4 would vanish again had it been appended to B earlier.
  for (auto& [n, key] : additions) index.append(std::move(key), n);
}

}  // namespace

// ---- builds -----------------------------------------------------------------

size_t DirGraph::create_index(std::string_view type, std::string_view property) {
  // The index is built completely before it replaces one already stored under the same key. The
  // result counts distinct keys, not nodes: values 1, 1, 2 give 2.
  auto index = build<EqualityIndex>(*this, type, EqualityKeyOf{intern_key(property)});
  size_t keys = index.size();
  property_indices.insert_or_assign(PropertyIndexKey(type, property), std::move(index));
  return keys;
}

// Nodes holding NaN are filed here, so values 1.0 and NaN give 2 keys where create_index gives 1.
size_t DirGraph::create_range_index(std::string_view type, std::string_view property) {
  auto index = build<RangeIndex>(*this, type, RangeKeyOf{intern_key(property)});
  size_t keys = index.size();
  range_indices.insert_or_assign(PropertyIndexKey(type, property), std::move(index));
  return keys;
}

size_t DirGraph::create_composite_index(std::string_view type,
                                        std::span<const std::string> properties) {
  // The property order is part of the key: (a, b) and (b, a) name two separate indexes.
  CompositeIndexKey key(std::string(type), std::vector<std::string>(properties.begin(), properties.end()));
  CompositeIndex index;
  // An empty property list still registers an index, which stays empty, and the call returns 0.
  if (!properties.empty()) index = build<CompositeIndex>(*this, type, CompositeKeyOf(properties));
  size_t keys = index.size();
  composite_indices.insert_or_assign(std::move(key), std::move(index));
  return keys;
}

// Reads the graph's current nodes and type lists, so those must be in place first. An index whose
// key is listed is replaced, and one that is not listed stays as it is.
void DirGraph::rebuild_indexes_from_keys() {
  for (const auto& [type, property] : property_index_keys) create_index(type, property);
  for (const auto& [type, properties] : composite_index_keys) create_composite_index(type, properties);
  for (const auto& [type, property] : range_index_keys) create_range_index(type, property);
}

// ---- lookups ----------------------------------------------------------------

std::optional<std::vector<uint32_t>> DirGraph::lookup_property_index(std::string_view type,
                                                                     std::string_view property,
                                                                     const Value& value) const {
  // A missing index, an empty one and a value held by no node all give nullopt, so the result
  // alone does not tell them apart. A hit is a copy and stays usable after later writes to the
  // index.
  auto it = property_indices.find(PropertyIndexKeyView(type, property));
  if (it == property_indices.end() || it->second.empty()) return std::nullopt;
  if (!value_is_self_equal(value)) return std::nullopt;
  const IndexNodeList* list = it->second.find(value);
  if (!list) return std::nullopt;
  return std::vector<uint32_t>(list->begin(), list->end());
}

std::optional<std::vector<uint32_t>> DirGraph::lookup_composite_index(
    std::string_view type, std::span<const std::string> properties,
    std::span<const Value> values) const {
  // The names must come in creation order to find the index. A values span of another length
  // matches no tuple, and neither does one made up of Nulls only.
  auto it = composite_indices.find(CompositeIndexKeyView(type, properties));
  if (it == composite_indices.end() || it->second.empty()) return std::nullopt;
  if (!tuple_is_self_equal(values)) return std::nullopt;
  const IndexNodeList* list = it->second.find(values);
  if (!list) return std::nullopt;
  return std::vector<uint32_t>(list->begin(), list->end());
}

std::optional<std::vector<uint32_t>> DirGraph::range_index_query(std::string_view type,
                                                                 std::string_view property,
                                                                 const RangeBound& lower,
                                                                 const RangeBound& upper) const {
  auto it = range_indices.find(PropertyIndexKeyView(type, property));
  // Here nullopt means only that there is no index; a range without matches gives an empty vector.
  if (it == range_indices.end()) return std::nullopt;
  std::vector<uint32_t> out;
  if (!lower.is_open() && !upper.is_open()) {
    int c = Value::cmp(lower.value, upper.value);
    // With bounds such as 9 to 3, `first` could lie after `last`, and the loops below would run
    // past the end of the map.
    if (c > 0) return out;
    // For 5 to 5 with both ends excluded, upper_bound(5) would lie after lower_bound(5) if 5 is a
    // key. With one end excluded both calls agree, so that range comes out empty by itself.
    if (c == 0 && lower.kind == RangeBound::Kind::Exclusive &&
        upper.kind == RangeBound::Kind::Exclusive)
      return out;
  }
  const auto& map = it->second.entries();
  // With keys 1, 3, 5, 7, the range above 3 up to and including 7 starts at 5 and stops at the end
  // of the map. An open end is not limited to the bound's variant: it also takes in the keys of
  // variants ranked beyond it.
  auto first = lower.is_open() ? map.begin()
               : lower.kind == RangeBound::Kind::Inclusive ? map.lower_bound(lower.value)
                                                           : map.upper_bound(lower.value);
  auto last = upper.is_open() ? map.end()
              : upper.kind == RangeBound::Kind::Inclusive ? map.upper_bound(upper.value)
                                                          : map.lower_bound(upper.value);
  // With the empty ranges answered above, `first` never lies after `last`.
  size_t total = 0;
  // The first pass only sums the list lengths, so that the output is allocated once. Nodes come
  // out by ascending key, and within a key in filing order.
  for (auto i = first; i != last; ++i) total += i->second.size();
  out.reserve(total);
  for (auto i = first; i != last; ++i) out.insert(out.end(), i->second.begin(), i->second.end());
  return out;
}

// True for an index without entries too, although a lookup in it gives nullopt.
bool DirGraph::has_property_index(std::string_view type, std::string_view property) const {
  return property_indices.contains(PropertyIndexKeyView(type, property));
}

bool DirGraph::has_any_property_index(std::string_view type, std::string_view property) const {
  if (has_property_index(type, property)) return true;
  // A disk graph will answer here from its cache of opened persistent
  // indexes (an entry decides: opened or known absent), else from whether the
  // index's meta file "property_index_<type>_<property>_meta.bin" (names
  // escaped as the disk graph escapes file names) exists. That storage form
  // is not part of this build: every form here has no persistent index.
  return false;
}

// ---- upkeep -----------------------------------------------------------------

void DirGraph::update_composite_indices_for_node(std::string_view type, uint32_t node,
                                                 std::string_view property) {
  // The pointers stay valid through the loop below, because refile changes the contents of an
  // index but never adds to or removes from composite_indices.
  std::vector<CompositeIndex*> covering;
  std::vector<const std::vector<std::string>*> names;
  for (auto& [key, index] : composite_indices) {
    if (key.first != type) continue;
    if (std::find(key.second.begin(), key.second.end(), property) == key.second.end()) continue;
    covering.push_back(&index);
    names.push_back(&key.second);
  }
  // A vacant slot is left alone here; index_nodes_changed is the one that unfiles such nodes.
  if (covering.empty() || !graph.node_weight(node)) return;
  const InternedKey type_key = intern_key(type);
  const std::span<const uint32_t> one(&node, 1);
  for (size_t i = 0; i < covering.size(); ++i)
    refile(graph, *covering[i], type_key, one, CompositeKeyOf(*names[i]));
}

// Goes through the indexes of every type, not just the nodes' current one: a node that changed
// type must leave its old type's indexes, and a vacant slot no longer tells its type.
void DirGraph::index_nodes_changed(std::span<const uint32_t> nodes) {
  if (nodes.empty()) return;
  for (auto& [key, index] : property_indices)
    refile(graph, index, intern_key(key.first), nodes, EqualityKeyOf{intern_key(key.second)});
  for (auto& [key, index] : range_indices)
    refile(graph, index, intern_key(key.first), nodes, RangeKeyOf{intern_key(key.second)});
  for (auto& [key, index] : composite_indices) {
    if (key.second.empty()) continue;  // indexes no node
    refile(graph, index, intern_key(key.first), nodes, CompositeKeyOf(key.second));
  }
}

}  // namespace ombrix
