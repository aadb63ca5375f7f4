// The adjacency lists of a graph built from its edge slots at once (a loader
// that has every slot): a counting sort by node range, in three passes on
// the worker pool, that keeps slot order within every list.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "graph/storage/stable_graph.h"

#include "common/prefault.h"

namespace ombrix::stable_graph_detail {

namespace {

// One list entry on its way to its node's list.
struct Entry {
  uint32_t node;
  Adj adj;
};

}  // namespace

void build_adjacency(std::span<const EdgeEnds> ends, std::vector<NodeAdj>& adj, const ParallelRanges& parallel_for) {
  const size_t nn = adj.size(), ne = ends.size();
  if (nn == 0 || ne == 0) return;
  // Parts of the node range, and blocks of the edge slots.
  constexpr size_t kParts = 64, kBlock = size_t(1) << 16;
  const size_t part_len = (nn + kParts - 1) / kParts;
  const size_t parts = (nn + part_len - 1) / part_len;
  const size_t blocks = (ne + kBlock - 1) / kBlock;

  // 1. Entries per (block, direction, part).
  std::vector<uint32_t> at(blocks * 2 * parts, 0);
  auto cell = [&](size_t b, int k, size_t p) -> uint32_t& { return at[(b * 2 + size_t(k)) * parts + p]; };
  parallel_for(blocks, [&](size_t lo, size_t hi) {
    for (size_t b = lo; b < hi; ++b)
      for (size_t e = b * kBlock, end = std::min(ne, e + kBlock); e < end; ++e) {
        if (!ends[e].occupied()) continue;
        for (int k = 0; k < 2; ++k) ++cell(b, k, ends[e].node[k] / part_len);
      }
  });
  // Where each block's entries of a part start: parts one after another,
  // blocks in slot order within a part.
  std::vector<size_t> part_start[2];
  for (int k = 0; k < 2; ++k) {
    part_start[k].assign(parts + 1, 0);
    size_t pos = 0;
    for (size_t p = 0; p < parts; ++p) {
      part_start[k][p] = pos;
      for (size_t b = 0; b < blocks; ++b) {
        const uint32_t c = cell(b, k, p);
        cell(b, k, p) = static_cast<uint32_t>(pos - part_start[k][p]);
        pos += c;
      }
    }
    part_start[k][parts] = pos;
  }

  // 2. Entries to their parts.
  std::vector<Entry> entries[2];
  for (int k = 0; k < 2; ++k) resize_prefaulted(entries[k], part_start[k][parts], parallel_for);
  parallel_for(blocks, [&](size_t lo, size_t hi) {
    for (size_t b = lo; b < hi; ++b)
      for (size_t e = b * kBlock, end = std::min(ne, e + kBlock); e < end; ++e) {
        if (!ends[e].occupied()) continue;
        for (int k = 0; k < 2; ++k) {
          const uint32_t n = ends[e].node[k];
          const size_t p = n / part_len;
          entries[k][part_start[k][p] + cell(b, k, p)++] = Entry{n, Adj{ends[e].node[1 - k], static_cast<uint32_t>(e)}};
        }
      }
  });

  // 3. Each part's lists, sized once and filled in slot order.
  parallel_for(2 * parts, [&](size_t lo, size_t hi) {
    std::vector<uint32_t> count;
    for (size_t task = lo; task < hi; ++task) {
      const int k = static_cast<int>(task / parts);
      const size_t p = task % parts;
      const size_t first = p * part_len;
      const size_t last = std::min(nn, first + part_len);
      count.assign(last - first, 0);
      const Entry* begin = entries[k].data() + part_start[k][p];
      const Entry* end = entries[k].data() + part_start[k][p + 1];
      for (const Entry* it = begin; it != end; ++it) ++count[it->node - first];
      for (size_t n = first; n < last; ++n)
        if (count[n - first]) adj[n].list[k].reserve(count[n - first]);
      for (const Entry* it = begin; it != end; ++it) adj[it->node].list[k].push_back(it->adj);
    }
  });
}

}  // namespace ombrix::stable_graph_detail
