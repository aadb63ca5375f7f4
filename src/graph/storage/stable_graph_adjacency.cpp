// The node blocks of the adjacency store (see AdjStore), and the lists of a
// graph built from its edge slots at once (a loader that has every slot): a
// counting sort by node range, in three passes on the worker pool, that
// keeps slot order within every list.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <new>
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

// ---- AdjStore -------------------------------------------------------------------

namespace {

// Room for a block of its own, filling the allocator's size class: above 64
// bytes the classes run four to a doubling (80, 96, 112, 128, 160, ...), so
// the bytes up to the class boundary become entries of the growing list.
void round_to_size_class(uint32_t& grown, uint32_t other) {
  const size_t bytes = sizeof(BlockCaps) + (uint64_t{grown} + other) * sizeof(Adj);
  if (bytes <= 64) return;
  const size_t step = size_t{1} << (std::bit_width(bytes - 1) - 3);
  const size_t extra = ((bytes + step - 1) / step * step - bytes) / sizeof(Adj);
  grown = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{grown} + extra, 0xFFFFFFFFu));
}

// Arenas smaller than this are kept until they are empty, not repacked: a
// repack walks every head.
constexpr size_t kRepackBytes = size_t{1} << 20;
// A placement of fewer blocks gives each its own allocation.
constexpr size_t kArenaBlocks = 64;

}  // namespace

AdjStore::AdjStore(const AdjStore& o) : heads_(o.heads_.size()) {
  // The copy packs every list exactly into one arena.
  const size_t n = heads_.size();
  std::vector<uint32_t> len[2] = {std::vector<uint32_t>(n), std::vector<uint32_t>(n)};
  for (size_t u = 0; u < n; ++u)
    for (int k = 0; k < 2; ++k) len[k][u] = o.heads_[u].count[k];
  place_empty(len[0], len[1], nullptr);
  for (size_t u = 0; u < n; ++u) {
    NodeAdj& h = heads_[u];
    Adj* p = entries(h);
    if (!p) continue;
    const uint32_t in = caps(p).cap[0];
    for (int k = 0; k < 2; ++k) {
      const auto from = o.list(u, k);
      std::copy(from.begin(), from.end(), p + (k ? in : 0));
      h.count[k] = len[k][u];
    }
    retag(h, in);
  }
}

AdjStore::~AdjStore() {
  for (const NodeAdj& h : heads_)
    if (entries(h) && !(h.bits & kInArena)) ::operator delete(&caps(entries(h)));
  for (const Arena& a : arenas_) ::operator delete(a.base);
}

Adj* AdjStore::relocate(NodeAdj& h, uint32_t cap0, uint32_t cap1) {
  auto* block = static_cast<BlockCaps*>(::operator new(block_size(cap0, cap1)));
  block->cap[0] = cap0;
  block->cap[1] = cap1;
  Adj* p = reinterpret_cast<Adj*>(block + 1);
  if (const Adj* old = entries(h)) {
    const uint32_t old_in = caps(old).cap[0];
    std::memcpy(p, old, h.count[0] * sizeof(Adj));
    std::memcpy(p + cap0, old + old_in, h.count[1] * sizeof(Adj));
    drop_block(h);
  }
  h.bits = reinterpret_cast<uintptr_t>(p);
  retag(h, cap0);
  return p;
}

Adj* AdjStore::grow(NodeAdj& h, int k) {
  const Adj* p = entries(h);
  uint32_t cap[2] = {p ? caps(p).cap[0] : 0u, p ? caps(p).cap[1] : 0u};
  cap[k] = cap[k] ? static_cast<uint32_t>(std::min<uint64_t>(uint64_t{cap[k]} * 2, 0xFFFFFFFFu)) : 2u;
  round_to_size_class(cap[k], cap[1 - k]);
  return relocate(h, cap[0], cap[1]);
}

void AdjStore::reserve_more(size_t n, uint32_t add_out, uint32_t add_in) {
  NodeAdj& h = heads_[n];
  const Adj* p = entries(h);
  const uint64_t want[2] = {uint64_t{h.count[0]} + add_out, uint64_t{h.count[1]} + add_in};
  uint32_t cap[2] = {p ? caps(p).cap[0] : 0u, p ? caps(p).cap[1] : 0u};
  if (cap[0] >= want[0] && cap[1] >= want[1]) return;
  for (int k = 0; k < 2; ++k) cap[k] = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(cap[k], want[k]), 0xFFFFFFFFu));
  // The slack goes to a list that lacked room: given to the other one, it
  // would be kept and grow with every reserve.
  const int short_of = want[0] > (p ? caps(p).cap[0] : 0u) ? 0 : 1;
  round_to_size_class(cap[short_of], cap[1 - short_of]);
  relocate(h, cap[0], cap[1]);
}

void AdjStore::erase_at(size_t n, int k, size_t i) {
  NodeAdj& h = heads_[n];
  Adj* p = entries(h);
  const uint32_t cap0 = caps(p).cap[0];
  Adj* list = p + (k ? cap0 : 0);
  std::memmove(list + i, list + i + 1, (h.count[k] - i - 1) * sizeof(Adj));
  --h.count[k];
  if (k == 0) retag(h, cap0);
}

void AdjStore::release(size_t n) {
  NodeAdj& h = heads_[n];
  if (entries(h)) drop_block(h);
  h = NodeAdj{};
}

void AdjStore::drop_block(const NodeAdj& h) {
  const Adj* p = entries(h);
  if (!(h.bits & kInArena)) {
    ::operator delete(&caps(p));
    return;
  }
  const char* at = reinterpret_cast<const char*>(&caps(p));
  auto it = std::upper_bound(arenas_.begin(), arenas_.end(), at,
                             [](const char* x, const Arena& a) { return x < a.base; });
  --it;  // the arena holding the block
  // Several threads may let go of blocks of one arena at once.
  std::atomic_ref<size_t>(it->live).fetch_sub(block_size(caps(p).cap[0], caps(p).cap[1]), std::memory_order_relaxed);
}

void AdjStore::place_empty(std::span<const uint32_t> caps_out, std::span<const uint32_t> caps_in,
                           const ParallelRanges* parallel_for) {
  const size_t n = heads_.size();
  auto wants = [&](size_t u) { return !entries(heads_[u]) && (caps_out[u] || caps_in[u]); };
  // Parts of the node range: the bytes of each, then the blocks of each
  // from its own start, at once when a pool is given.
  const size_t parts = parallel_for ? std::min<size_t>(64, std::max<size_t>(1, n / 4096)) : 1;
  auto part_lo = [&](size_t q) { return n * q / parts; };
  std::vector<size_t> start(parts + 1, 0), blocks(parts, 0);
  auto each_part = [&](auto&& body) {
    if (parallel_for) {
      (*parallel_for)(parts, [&](size_t lo, size_t hi) {
        for (size_t q = lo; q < hi; ++q) body(q);
      });
    } else {
      for (size_t q = 0; q < parts; ++q) body(q);
    }
  };
  each_part([&](size_t q) {
    size_t bytes = 0;
    for (size_t u = part_lo(q), end = part_lo(q + 1); u < end; ++u)
      if (wants(u)) {
        bytes += block_size(caps_out[u], caps_in[u]);
        ++blocks[q];
      }
    start[q + 1] = bytes;
  });
  size_t total_blocks = 0;
  for (size_t q = 0; q < parts; ++q) {
    start[q + 1] += start[q];
    total_blocks += blocks[q];
  }
  if (total_blocks == 0) return;
  if (total_blocks < kArenaBlocks) {
    for (size_t u = 0; u < n; ++u)
      if (wants(u)) {
        uint32_t cap[2] = {caps_out[u], caps_in[u]};
        round_to_size_class(cap[1], cap[0]);
        relocate(heads_[u], cap[0], cap[1]);
      }
    return;
  }
  char* base = static_cast<char*>(::operator new(start[parts]));
  const auto at = std::upper_bound(arenas_.begin(), arenas_.end(), base,
                                   [](const char* x, const Arena& a) { return x < a.base; });
  arenas_.insert(at, Arena{base, start[parts], start[parts]});
  each_part([&](size_t q) {
    char* next = base + start[q];
    for (size_t u = part_lo(q), end = part_lo(q + 1); u < end; ++u) {
      if (!wants(u)) continue;
      auto* block = reinterpret_cast<BlockCaps*>(next);
      block->cap[0] = caps_out[u];
      block->cap[1] = caps_in[u];
      NodeAdj& h = heads_[u];
      h.bits = reinterpret_cast<uintptr_t>(block + 1) | kInArena;
      retag(h, caps_out[u]);
      next += block_size(caps_out[u], caps_in[u]);
    }
  });
}

void AdjStore::settle_arenas() {
  for (size_t a = 0; a < arenas_.size();) {
    if (arenas_[a].live == 0) {
      ::operator delete(arenas_[a].base);
      arenas_.erase(arenas_.begin() + static_cast<std::ptrdiff_t>(a));
    } else if (arenas_[a].bytes >= kRepackBytes && arenas_[a].live * 2 < arenas_[a].bytes) {
      repack(a);
      a = 0;  // the fresh arena sits anywhere in the order, and is full
    } else {
      ++a;
    }
  }
}

void AdjStore::repack(size_t a) {
  const Arena old = arenas_[a];
  auto in_old = [&](const NodeAdj& h) {
    const char* at = reinterpret_cast<const char*>(entries(h));
    return (h.bits & kInArena) && at > old.base && at < old.base + old.bytes;
  };
  // The lists of the old arena's nodes, exactly, in a fresh one (or in
  // blocks of their own when only a few remain).
  const size_t n = heads_.size();
  std::vector<uint32_t> len[2] = {std::vector<uint32_t>(n, 0), std::vector<uint32_t>(n, 0)};
  std::vector<NodeAdj> moving;
  std::vector<uint32_t> who;
  for (size_t u = 0; u < n; ++u) {
    if (!in_old(heads_[u])) continue;
    who.push_back(static_cast<uint32_t>(u));
    moving.push_back(heads_[u]);
    for (int k = 0; k < 2; ++k) len[k][u] = heads_[u].count[k];
    heads_[u] = NodeAdj{};
  }
  place_empty(len[0], len[1], nullptr);
  for (size_t i = 0; i < who.size(); ++i) {
    NodeAdj& h = heads_[who[i]];
    const NodeAdj& was = moving[i];
    Adj* p = entries(h);
    if (!p) continue;  // both lists had emptied
    const Adj* from = entries(was);
    const uint32_t from_in = caps(from).cap[0];
    const uint32_t in = caps(p).cap[0];
    std::memcpy(p, from, was.count[0] * sizeof(Adj));
    std::memcpy(p + in, from + from_in, was.count[1] * sizeof(Adj));
    h.count[0] = was.count[0];
    h.count[1] = was.count[1];
    retag(h, in);
  }
  const auto it = std::find_if(arenas_.begin(), arenas_.end(), [&](const Arena& x) { return x.base == old.base; });
  ::operator delete(it->base);
  arenas_.erase(it);
}

size_t AdjStore::block_bytes() const {
  size_t bytes = 0;
  for (const Arena& a : arenas_) bytes += a.bytes;
  for (const NodeAdj& h : heads_)
    if (entries(h) && !(h.bits & kInArena)) bytes += block_size(caps(entries(h)).cap[0], caps(entries(h)).cap[1]);
  return bytes;
}

// ---- bulk build -----------------------------------------------------------------

void build_adjacency(std::span<const EdgeEnds> ends, AdjStore& adj, const ParallelRanges& parallel_for) {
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

  // 3. Each part's list lengths, every block in one arena, then the lists
  // filled in slot order.
  std::vector<uint32_t> count[2] = {std::vector<uint32_t>(nn, 0), std::vector<uint32_t>(nn, 0)};
  parallel_for(parts, [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p)
      for (int k = 0; k < 2; ++k)
        for (const Entry* it = entries[k].data() + part_start[k][p], *end = entries[k].data() + part_start[k][p + 1];
             it != end; ++it)
          ++count[k][it->node];
  });
  adj.place_empty(count[0], count[1], &parallel_for);
  parallel_for(parts, [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p)
      for (int k = 0; k < 2; ++k)
        for (const Entry* it = entries[k].data() + part_start[k][p], *end = entries[k].data() + part_start[k][p + 1];
             it != end; ++it)
          adj.push(it->node, k, it->adj);
  });
}

}  // namespace ombrix::stable_graph_detail
