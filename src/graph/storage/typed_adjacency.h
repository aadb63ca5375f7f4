// Per connection type and direction, every node's connections of that type
// in the order of its list (newest first), the far ends only: what a step
// over one connection type walks, without reading a connection record.
//
// Built on first use from one pass over the lists, kept by the backend and
// dropped by every change to its nodes or connections (see mutations.cpp),
// so an entry always describes the graph as it is. Entries are immutable
// and shared; a reader keeps its entry alive by its reference.
//
// The same cache keeps the planner's samples of the lists (ConnectionSample),
// dropped with the lists and also by every change to a node record, which
// may change the node type a sample saw at a far end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/interned_key.h"
#include "graph/storage/stable_graph.h"

namespace ombrix {

struct NodeData;
struct EdgeData;
struct EdgeRecord;
// Each node's far ends in ascending order, beside an entry (typed_pairs.h).
struct PeerOrder;
std::shared_ptr<PeerOrder> make_peer_order();

// When a build must stop (the query's deadline); none: never.
using AdjacencyDeadline = std::optional<std::chrono::steady_clock::time_point>;

// True once `deadline` is past: a build checks it between blocks of nodes.
inline bool adjacency_deadline_passed(const AdjacencyDeadline& deadline) {
  return deadline && std::chrono::steady_clock::now() > *deadline;
}

struct TypedAdjacency {
  std::vector<uint64_t> offsets{0};  // node n's peers are peers[offsets[n] .. offsets[n + 1])
  std::vector<uint32_t> peers;

  std::span<const uint32_t> of(uint32_t node) const {
    if (size_t{node} + 1 >= offsets.size()) return {};
    return {peers.data() + offsets[node], peers.data() + offsets[node + 1]};
  }
  // Made on first need by the pair lookups of typed_pairs.h and dropped
  // with the entry, so it always describes the same lists.
  std::shared_ptr<PeerOrder> order = make_peer_order();

  // None when the deadline passed before the lists were complete.
  static std::optional<TypedAdjacency> build(const StableDiGraph<NodeData, EdgeRecord>& g, InternedKey type,
                                             Direction dir, const AdjacencyDeadline& deadline = std::nullopt);
};

// What the planner read of one node type's lists in one direction: at a
// fixed set of the type's nodes, the connections by (connection type, far
// end's node type) and all records, per node on average (see
// languages/cypher/planner/walk_cost.h, which makes and reads it). `nodes`
// are the nodes it read: the type's list can be rebuilt in another order
// without a change to the storage, so a sample counts only for the same
// nodes.
struct ConnectionSample {
  std::vector<uint32_t> nodes;
  absl::flat_hash_map<std::pair<InternedKey, InternedKey>, double> per_node;
  double records = 0;
};

class TypedAdjacencyCache {
 public:
  // Null when the build stopped at the deadline; nothing is then kept, so a
  // later call builds the entry whole.
  std::shared_ptr<const TypedAdjacency> get_or_build(const StableDiGraph<NodeData, EdgeRecord>& g, InternedKey type,
                                                     Direction dir, const AdjacencyDeadline& deadline) const;
  // The same with the entry built by `build` (another storage form), which
  // gives none when it stopped at the deadline.
  template <class F>
  std::shared_ptr<const TypedAdjacency> get_or_build_with(InternedKey type, Direction dir, F&& build) const {
    const auto key = std::make_pair(type, static_cast<uint8_t>(dir));
    {
      std::lock_guard lock(mu_);
      auto it = map_.find(key);
      if (it != map_.end()) return it->second;
    }
    // Built with no lock held: two readers may build the same entry, the
    // first one stored wins.
    std::optional<TypedAdjacency> made = build();
    if (!made) return nullptr;
    auto built = std::make_shared<const TypedAdjacency>(std::move(*made));
    std::lock_guard lock(mu_);
    return map_.try_emplace(key, std::move(built)).first->second;
  }
  // The entry when one is kept; nothing is built.
  std::shared_ptr<const TypedAdjacency> find(InternedKey type, Direction dir) const;
  // Notes `walked` more connections read one by one by walks that an entry
  // would have served, and answers whether all such reads since the last
  // change reach `worth` (about what one build reads).
  bool walked_past(uint64_t walked, uint64_t worth) const {
    return walked_.fetch_add(walked, std::memory_order_relaxed) + walked >= worth;
  }
  void clear();

  // The kept sample of the type's lists in the direction, or null.
  std::shared_ptr<const ConnectionSample> find_sample(InternedKey type, Direction dir) const;
  // Keeps `sample` in place of any earlier one of the type and direction.
  void keep_sample(InternedKey type, Direction dir, std::shared_ptr<const ConnectionSample> sample) const;
  // Drops every sample (and leaves the lists).
  void clear_samples();

 private:
  mutable std::atomic<uint64_t> walked_{0};
  mutable std::atomic<bool> has_samples_{false};
  mutable absl::flat_hash_map<std::pair<InternedKey, uint8_t>, std::shared_ptr<const ConnectionSample>> samples_;
  mutable std::mutex mu_;
  mutable absl::flat_hash_map<std::pair<InternedKey, uint8_t>, std::shared_ptr<const TypedAdjacency>> map_;
};

}  // namespace ombrix
