// Derived structures of the mapped storage form, built on first use and
// thrown away when the graph changes:
//
// - ConnTypeCache: per connection type, its edges grouped by source and by
//   target (EdgeCsr) with per-node edge counts; answers typed edge counts,
//   grouped counts, peer counts and source lists without walking adjacency.
// - PropertyIndexCache: per (node type name, property name), a sorted index
//   of the string values of that property (equality and prefix lookups).
// - GlobalPropertyIndexCache: per property name, the same over all types.
//
// Each cache is its own read-write lock around a hash map of shared,
// immutable entries. A lookup holds the read lock only for the probe; a miss
// builds the entry with no lock held (two threads may build the same entry;
// the first one stored wins), so a reader keeps its entry alive by its
// reference even after the cache has been emptied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "graph/interned_key.h"
#include "graph/schema.h"
#include "graph/storage/memory_graph.h"
#include "graph/storage/stable_graph.h"

namespace ombrix {

// Node index -> number of edges.
using NodeCountMap = absl::flat_hash_map<uint32_t, uint64_t>;

// Edges grouped by node, compressed-sparse-row style: `nodes` ascending, each
// once; the edges of nodes[i] are edges[offsets[i] .. offsets[i+1]), in
// ascending edge index.
struct EdgeCsr {
  std::vector<uint32_t> nodes;
  std::vector<uint32_t> offsets{0};
  std::vector<uint32_t> edges;

  // The edges of `node` (binary search in `nodes`); empty when it has none.
  std::span<const uint32_t> edges_of(uint32_t node) const;
};

struct ConnTypeEntry {
  EdgeCsr out_edges;       // by source node
  EdgeCsr in_edges;        // by target node
  NodeCountMap in_counts;  // target node -> edges of the type ending there
  NodeCountMap out_counts; // source node -> edges of the type starting there
};

class ConnTypeCache {
 public:
  ConnTypeCache() = default;
  ConnTypeCache(const ConnTypeCache&) = delete;
  ConnTypeCache& operator=(const ConnTypeCache&) = delete;

  // The entry of the type, built from one pass over the graph's edge slots
  // when absent.
  std::shared_ptr<const ConnTypeEntry> get_or_build(const StableGraph& g, InternedKey type) const;
  void clear();
  bool contains(InternedKey type) const;
  static EdgeCsr build_entry(absl::flat_hash_map<uint32_t, std::vector<uint32_t>> lists);

 private:
  mutable std::shared_mutex mu_;
  mutable absl::flat_hash_map<InternedKey, std::shared_ptr<const ConnTypeEntry>> map_;
};

// The string values of one property: keys sorted by bytes (a proper prefix
// first), equal keys by node index; a node occurs at most once.
struct SortedPropertyIndex {
  std::vector<std::string> keys;
  std::vector<uint32_t> ids;

  // Every live node (of `node_type` when given) whose property is a String
  // is entered under it. Fall-backs when the property is absent or not a
  // String: the title for "name", "title" and "label", the id for "id",
  // "nid" and "qid" (each only when it is a String).
  static SortedPropertyIndex build(const StableGraph& g, std::optional<std::string_view> node_type,
                                   std::string_view property);
  // Nodes whose value equals `text`, ascending (possibly none).
  std::vector<uint32_t> lookup_eq(std::string_view text) const;
  // The first `limit` nodes, in key order, whose value begins with `prefix`.
  std::vector<uint32_t> lookup_prefix(std::string_view prefix, size_t limit) const;
  bool empty() const { return keys.empty(); }

 private:
  size_t lower_bound(std::string_view text) const;
};

class PropertyIndexCache {
 public:
  PropertyIndexCache() = default;
  PropertyIndexCache(const PropertyIndexCache&) = delete;
  PropertyIndexCache& operator=(const PropertyIndexCache&) = delete;

  std::shared_ptr<const SortedPropertyIndex> get_or_build(const StableGraph& g,
                                                          std::string_view node_type,
                                                          std::string_view property) const;
  void clear();
  size_t size() const;

 private:
  struct Key {
    std::string node_type, property;
  };
  struct KeyView {
    std::string_view node_type, property;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const KeyView& k) const { return absl::HashOf(k.node_type, k.property); }
    size_t operator()(const Key& k) const { return (*this)(KeyView{k.node_type, k.property}); }
  };
  struct Eq {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.node_type, k.property}; }
    static KeyView view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      KeyView x = view(a), y = view(b);
      return x.node_type == y.node_type && x.property == y.property;
    }
  };
  mutable std::shared_mutex mu_;
  mutable absl::flat_hash_map<Key, std::shared_ptr<const SortedPropertyIndex>, Hash, Eq> map_;
};

class GlobalPropertyIndexCache {
 public:
  GlobalPropertyIndexCache() = default;
  GlobalPropertyIndexCache(const GlobalPropertyIndexCache&) = delete;
  GlobalPropertyIndexCache& operator=(const GlobalPropertyIndexCache&) = delete;

  std::shared_ptr<const SortedPropertyIndex> get_or_build(const StableGraph& g,
                                                          std::string_view property) const;
  void clear();
  size_t size() const;

 private:
  // Probed with a string_view, so a lookup allocates nothing.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  mutable std::shared_mutex mu_;
  mutable absl::flat_hash_map<std::string, std::shared_ptr<const SortedPropertyIndex>, Hash, Eq> map_;
};

// The payload of the mapped form: the graph plus its three caches. A copy
// gets the graph slot for slot and three new, empty caches.
struct MappedGraph {
  StableGraph graph;
  ConnTypeCache conn_type_cache;
  PropertyIndexCache property_index_cache;
  GlobalPropertyIndexCache global_property_index_cache;

  MappedGraph() = default;
  explicit MappedGraph(StableGraph g) : graph(std::move(g)) {}

  // Empties both property-index caches, one after the other (never both
  // locks at once).
  void clear_node_type_cache() {
    property_index_cache.clear();
    global_property_index_cache.clear();
  }
};

}  // namespace ombrix
