/*
 * Builds the lookup structures of a mapped graph on first request and keeps them for later reads.
 * One scan of the edge slots gives a connection type its edges and counts per source and per
 * target; one scan of the nodes gives a property a list of texts sorted for binary search. Entries
 * are shared and constant once stored, and they don't follow later changes to the graph: the
 * caches drop them through clear, all at once. The order of the sorted arrays is what makes the
 * searches here work.
 */
#include "graph/storage/mapped/caches.h"

#include <algorithm>
#include <mutex>

namespace ombrix {

namespace {

// Read-probe, build unlocked, store unless someone else stored first.
template <class Map, class K, class Build>
auto get_or_build_in(std::shared_mutex& mu, Map& map, const K& key, Build&& build)
    -> typename Map::mapped_type {
  {
    std::shared_lock lock(mu);
    auto it = map.find(key);
    if (it != map.end()) return it->second;
  }
  // No lock is held while building, so a long scan doesn't block readers of other entries. The
  // price is that two threads may build the same entry at once.
  typename Map::mapped_type built = build();
  std::unique_lock lock(mu);
  // try_emplace leaves an existing entry alone, so the thread that comes second drops its own
  // result and returns the stored one. The result is copied out before the lock is released.
  auto [it, inserted] = map.try_emplace(typename Map::key_type(key), std::move(built));
  return it->second;
}

}  // namespace

// ---- EdgeCsr / ConnTypeCache ----------------------------------------------------

std::span<const uint32_t> EdgeCsr::edges_of(uint32_t node) const {
  // lower_bound stops at the first node not below the one sought, which may be a larger one: in
  // {3, 8}, a search for 5 lands on 8. Hence the equality test, and an empty span for a node
  // without edges of the type.
  auto it = std::lower_bound(nodes.begin(), nodes.end(), node);
  if (it == nodes.end() || *it != node) return {};
  size_t i = static_cast<size_t>(it - nodes.begin());
  return std::span<const uint32_t>(edges).subspan(offsets[i], offsets[i + 1] - offsets[i]);
}

EdgeCsr ConnTypeCache::build_entry(absl::flat_hash_map<uint32_t, std::vector<uint32_t>> lists) {
  EdgeCsr csr;
  csr.nodes.reserve(lists.size());
  for (const auto& [n, l] : lists) csr.nodes.push_back(n);
  // A hash map has no useful order; edges_of needs the nodes ascending for its binary search.
  std::sort(csr.nodes.begin(), csr.nodes.end());
  csr.offsets.reserve(csr.nodes.size() + 1);
  // Follows the sorted nodes rather than the map, so that the edge lists lie in the same order as
  // their nodes.
  for (uint32_t n : csr.nodes) {
    std::vector<uint32_t>& l = lists[n];
    csr.edges.insert(csr.edges.end(), l.begin(), l.end());
    l = {};
    csr.offsets.push_back(static_cast<uint32_t>(csr.edges.size()));
  }
  return csr;
}

std::shared_ptr<const ConnTypeEntry> ConnTypeCache::get_or_build(const StableGraph& g,
                                                                 InternedKey type) const {
  return get_or_build_in(mu_, map_, type, [&]() -> std::shared_ptr<const ConnTypeEntry> {
    absl::flat_hash_map<uint32_t, std::vector<uint32_t>> by_source, by_target;
    auto entry = std::make_shared<ConnTypeEntry>();
    const auto& links = g.edge_ends();
    const auto& weights = g.edge_slots();
    for (size_t e = 0; e < links.size(); ++e) {
      if (!links[e].occupied() || weights[e].connection_type != type) continue;
      uint32_t s = links[e].source(), t = links[e].target();
      // The scan goes up the slot indexes, so each node's list ends up ascending. A self-loop
      // enters both maps under the same node.
      by_source[s].push_back(static_cast<uint32_t>(e));
      by_target[t].push_back(static_cast<uint32_t>(e));
      ++entry->in_counts[t];
      ++entry->out_counts[s];
    }
    entry->out_edges = build_entry(std::move(by_source));
    entry->in_edges = build_entry(std::move(by_target));
    return entry;
  });
}

// Drops the cache's own references. An entry a reader already holds lives on until that reader
// lets go of it.
void ConnTypeCache::clear() {
  std::unique_lock lock(mu_);
  map_.clear();
}

bool ConnTypeCache::contains(InternedKey type) const {
  std::shared_lock lock(mu_);
  return map_.contains(type);
}

// ---- SortedPropertyIndex ---------------------------------------------------------

SortedPropertyIndex SortedPropertyIndex::build(const StableGraph& g,
                                               std::optional<std::string_view> node_type,
                                               std::string_view property) {
  const InternedKey prop_key = intern_key(property);
  const std::optional<InternedKey> type_key =
      node_type ? std::optional<InternedKey>(intern_key(*node_type)) : std::nullopt;
  const bool title_fallback = property == "name" || property == "title" || property == "label";
  const bool id_fallback = property == "id" || property == "nid" || property == "qid";

  std::vector<std::pair<std::string, uint32_t>> entries;
  const auto& slots = g.node_records();
  for (size_t n = 0; n < slots.size(); ++n) {
    if (!g.contains_node(static_cast<uint32_t>(n))) continue;
    const NodeData& node = slots[n];
    if (type_key && node.node_type != *type_key) continue;
    std::optional<std::string> text;
    // A property that is missing or not a string is treated alike: the title stands in for it if
    // the property has one of the three title names. With "name" held as a number and the title
    // "Ada", the node is indexed under "Ada".
    if (auto v = node.properties.get(prop_key); v && (*v)->is(ValueTag::String)) {
      text = (*v)->as_string();
    } else if (title_fallback) {
      if (ValueView t = node.title_view(); t->is(ValueTag::String)) text = t->as_string();
    }
    if (!text && id_fallback) {
      if (ValueView i = node.id_view(); i->is(ValueTag::String)) text = i->as_string();
    }
    // Nodes left without a text get no entry, so a lookup can't tell them from nodes that don't
    // match.
    if (text) entries.emplace_back(std::move(*text), static_cast<uint32_t>(n));
  }
  // Pairs sort by text, then by node index, so nodes with equal texts come out in ascending order
  // and the index doesn't depend on how the sort treats ties.
  std::sort(entries.begin(), entries.end());
  SortedPropertyIndex idx;
  idx.keys.reserve(entries.size());
  idx.ids.reserve(entries.size());
  for (auto& [k, n] : entries) {
    idx.keys.push_back(std::move(k));
    idx.ids.push_back(n);
  }
  return idx;
}

size_t SortedPropertyIndex::lower_bound(std::string_view text) const {
  // std::string_view compares bytes as unsigned char, the shorter string
  // first on a common prefix.
  size_t lo = 0, hi = keys.size();
  // Everything before lo is below the text and everything from hi on is not. In {"ab", "abc",
  // "b"}, a search for "abc" tests index 1 (hi = 1), then index 0 (lo = 1), and returns 1. A text
  // above all keys returns keys.size().
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (std::string_view(keys[mid]) < text) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

std::vector<uint32_t> SortedPropertyIndex::lookup_eq(std::string_view text) const {
  std::vector<uint32_t> out;
  for (size_t i = lower_bound(text); i < keys.size() && keys[i] == text; ++i) out.push_back(ids[i]);
  return out;
}

std::vector<uint32_t> SortedPropertyIndex::lookup_prefix(std::string_view prefix, size_t limit) const {
  std::vector<uint32_t> out;
  if (limit == 0) return out;
  // Texts sharing a prefix lie side by side, starting at the first key not below the prefix, so
  // the loop can stop at the first mismatch. An empty prefix matches from index 0 on and gives the
  // first entries up to the limit.
  for (size_t i = lower_bound(prefix);
       i < keys.size() && out.size() < limit && std::string_view(keys[i]).starts_with(prefix); ++i)
    out.push_back(ids[i]);
  return out;
}

// ---- property-index caches ---------------------------------------------------------

std::shared_ptr<const SortedPropertyIndex> PropertyIndexCache::get_or_build(
    const StableGraph& g, std::string_view node_type, std::string_view property) const {
  {
    std::shared_lock lock(mu_);
    // Probes with views, so a hit needs no string copies; the owned key is made when an entry is
    // stored.
    auto it = map_.find(KeyView{node_type, property});
    if (it != map_.end()) return it->second;
  }
  auto built = std::make_shared<const SortedPropertyIndex>(
      SortedPropertyIndex::build(g, node_type, property));
  std::unique_lock lock(mu_);
  auto [it, inserted] =
      map_.try_emplace(Key{std::string(node_type), std::string(property)}, std::move(built));
  return it->second;
}

void PropertyIndexCache::clear() {
  std::unique_lock lock(mu_);
  map_.clear();
}

size_t PropertyIndexCache::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

std::shared_ptr<const SortedPropertyIndex> GlobalPropertyIndexCache::get_or_build(
    const StableGraph& g, std::string_view property) const {
  {
    std::shared_lock lock(mu_);
    auto it = map_.find(property);
    if (it != map_.end()) return it->second;
  }
  auto built = std::make_shared<const SortedPropertyIndex>(
      SortedPropertyIndex::build(g, std::nullopt, property));
  std::unique_lock lock(mu_);
  auto [it, inserted] = map_.try_emplace(std::string(property), std::move(built));
  return it->second;
}

void GlobalPropertyIndexCache::clear() {
  std::unique_lock lock(mu_);
  map_.clear();
}

size_t GlobalPropertyIndexCache::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

}  // namespace ombrix
