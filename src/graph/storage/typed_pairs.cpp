#include "graph/storage/typed_pairs.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"

namespace ombrix {

struct PeerOrder {
  // Far ends scanned one by one in runs long enough to be worth sorting.
  std::atomic<uint64_t> scanned{0};
  std::atomic<const std::vector<uint32_t>*> sorted{nullptr};
  std::mutex mu;
  std::unique_ptr<std::vector<uint32_t>> owned;
};

std::shared_ptr<PeerOrder> make_peer_order() { return std::make_shared<PeerOrder>(); }

namespace {

// Runs up to this long are scanned even when sorted ones exist.
constexpr size_t kScanRun = 32;
// Sorted once the long runs scanned add up to this share of all far ends.
constexpr uint64_t kScanShare = 4;

const std::vector<uint32_t>* sort_runs(const TypedAdjacency& lists, PeerOrder& order) {
  std::lock_guard lock(order.mu);
  if (const auto* done = order.sorted.load(std::memory_order_acquire)) return done;
  auto copy = std::make_unique<std::vector<uint32_t>>(lists.peers);
  const size_t nodes = lists.offsets.size() - 1;
  // Isolated: a worker waiting here for the pool must not pick up another
  // lookup that would wait for this lock.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes, 4096), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t n = r.begin(); n != r.end(); ++n) {
        auto* begin = copy->data() + lists.offsets[n];
        auto* end = copy->data() + lists.offsets[n + 1];
        if (end - begin > 1) std::sort(begin, end);
      }
    });
  });
  order.owned = std::move(copy);
  order.sorted.store(order.owned.get(), std::memory_order_release);
  return order.owned.get();
}

}  // namespace

uint32_t typed_pair_count(const TypedAdjacency& lists, uint32_t from, uint32_t to) {
  const std::span<const uint32_t> run = lists.of(from);
  if (run.size() > kScanRun && lists.order) {
    PeerOrder& order = *lists.order;
    const std::vector<uint32_t>* sorted = order.sorted.load(std::memory_order_acquire);
    if (!sorted && order.scanned.fetch_add(run.size(), std::memory_order_relaxed) + run.size() >=
                       lists.peers.size() / kScanShare)
      sorted = sort_runs(lists, order);
    if (sorted) {
      const uint32_t* begin = sorted->data() + lists.offsets[from];
      const uint32_t* end = sorted->data() + lists.offsets[size_t{from} + 1];
      auto [lo, hi] = std::equal_range(begin, end, to);
      return static_cast<uint32_t>(hi - lo);
    }
  }
  return static_cast<uint32_t>(std::count(run.begin(), run.end(), to));
}

}  // namespace ombrix
