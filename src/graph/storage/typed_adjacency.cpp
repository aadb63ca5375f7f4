/*
 * Gathers the far ends of one connection type in one direction into a single flat array with an
 * offset per node, and keeps finished entries and planner samples in maps behind one mutex. The
 * build collects peers and counts per block of nodes in parallel, then joins the blocks in node
 * order, so the result does not depend on which worker ran first. An atomic flag lets sample
 * lookups and drops return without the lock while no sample is kept.
 */
#include "graph/storage/typed_adjacency.h"

#include <algorithm>
#include <atomic>

#include "graph/schema.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix {

std::optional<TypedAdjacency> TypedAdjacency::build(const StableDiGraph<NodeData, EdgeRecord>& g, InternedKey type,
                                                    Direction dir, const AdjacencyDeadline& deadline) {
  const size_t bound = g.node_bound();
  const auto& slots = g.edge_slots();
  // Slots are compared by code: no slot holds a type the table lacks.
  const std::optional<uint32_t> code = slots.find_code(EdgeRecord{type});
  // Blocks of nodes on the worker pool, each into its own lists, joined in
  // node order.
  constexpr size_t kBlock = 4096;
  // Rounded up so a last partial block counts: a bound of 5000 gives 2 blocks, the second covering
  // nodes 4096 to 4999. A bound of 0 gives none, and offsets stays {0}.
  const size_t blocks = (bound + kBlock - 1) / kBlock;
  std::vector<std::vector<uint32_t>> part_peers(blocks);
  std::vector<std::vector<uint32_t>> part_sizes(blocks);
  std::atomic<bool> stopped{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t b = r.begin(); b < r.end(); ++b) {
      // Relaxed is enough, since the flag only tells workers to quit early; the answer that counts
      // is read after parallel_for has joined them.
      if (stopped.load(std::memory_order_relaxed)) return;
      if (adjacency_deadline_passed(deadline)) {
        stopped = true;
        return;
      }
      for (size_t n = b * kBlock; n < std::min(bound, (b + 1) * kBlock); ++n) {
        const auto list = g.adjacency(static_cast<uint32_t>(n), dir);
        uint32_t taken = 0;
        for (auto it = list.rbegin(); it != list.rend() && code; ++it) {
          if (slots.code(it->edge) != *code) continue;
          part_peers[b].push_back(it->peer);
          ++taken;
        }
        // Recorded for nodes without a match too: offsets is indexed by node number, so a left-out
        // 0 would shift every later node.
        part_sizes[b].push_back(taken);
      }
    }
  });
  // A stopped block has no sizes, so joining what is there would give later nodes the wrong peers.
  if (stopped) return std::nullopt;
  TypedAdjacency out;
  out.offsets.reserve(bound + 1);
  size_t total = 0;
  for (const auto& p : part_peers) total += p.size();
  out.peers.reserve(total);
  for (size_t b = 0; b < blocks; ++b) {
    out.peers.insert(out.peers.end(), part_peers[b].begin(), part_peers[b].end());
    // Sizes 2, 0, 3 turn offsets into 0, 2, 2, 5; the node with no peers gets an empty range.
    for (uint32_t n : part_sizes[b]) out.offsets.push_back(out.offsets.back() + n);
  }
  return out;
}

std::shared_ptr<const TypedAdjacency> TypedAdjacencyCache::get_or_build(const StableDiGraph<NodeData, EdgeRecord>& g,
                                                                        InternedKey type, Direction dir,
                                                                        const AdjacencyDeadline& deadline) const {
  return get_or_build_with(type, dir, [&] { return TypedAdjacency::build(g, type, dir, deadline); });
}

std::shared_ptr<const TypedAdjacency> TypedAdjacencyCache::find(InternedKey type, Direction dir) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(std::make_pair(type, static_cast<uint8_t>(dir)));
  return it == map_.end() ? nullptr : it->second;
}

void TypedAdjacencyCache::clear() {
  std::lock_guard lock(mu_);
  map_.clear();
  samples_.clear();
  has_samples_.store(false, std::memory_order_relaxed);
  // The count of reads walked_past compares with the cost of a build starts again for the changed
  // graph.
  walked_.store(0, std::memory_order_relaxed);
}

std::shared_ptr<const ConnectionSample> TypedAdjacencyCache::find_sample(InternedKey type, Direction dir) const {
  if (!has_samples_.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard lock(mu_);
  auto it = samples_.find(std::make_pair(type, static_cast<uint8_t>(dir)));
  return it == samples_.end() ? nullptr : it->second;
}

void TypedAdjacencyCache::keep_sample(InternedKey type, Direction dir,
                                      std::shared_ptr<const ConnectionSample> sample) const {
  std::lock_guard lock(mu_);
  samples_[std::make_pair(type, static_cast<uint8_t>(dir))] = std::move(sample);
  // Set under the same lock as the insert, so clear_samples cannot come between the two and leave
  // the flag at odds with the map.
  has_samples_.store(true, std::memory_order_relaxed);
}

void TypedAdjacencyCache::clear_samples() {
  // A change to a node record comes once per node of a batch: most find
  // nothing kept and take no lock.
  if (!has_samples_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  samples_.clear();
  has_samples_.store(false, std::memory_order_relaxed);
}

}  // namespace ombrix
