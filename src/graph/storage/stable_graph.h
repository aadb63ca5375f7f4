// StableDiGraph<N, E>: a directed multigraph whose node and edge indices never
// change while the graph lives.
//
// Indices are unsigned 32-bit slot positions. Removing a node or an edge
// vacates its slot and moves nothing else, so every other index stays valid;
// the all-ones value (kNoIndex) names no node and no edge and is never handed
// out. The memory and mapped storage backends keep their records here, and
// query results depend on the exact behaviour below:
//
// - Slot reuse: adding a node fills the most recently vacated node slot when
//   there is one, else appends a slot; edges likewise with edge slots.
// - Adjacency: every node has two lists, outgoing and incoming. A new edge
//   goes to the head of its source's outgoing list and its target's incoming
//   list, so both lists run newest edge first; a self-loop is at the head of
//   both lists of its node.
// - Enumerations of nodes and edges run in ascending slot order, vacant slots
//   skipped.
// - node_bound() is the highest occupied node index + 1; trailing vacant
//   slots do not count.
//
// Layout: each node keeps its two lists as arrays of (far end, edge) pairs,
// stored oldest first and walked from the back, both in one block: the
// outgoing entries, then the incoming ones. A node's head is 16 bytes (the
// block and the two lengths). A bulk build (from_slots, from_parts, a copy,
// reserve_lists or append_edges onto nodes without lists) places its blocks
// side by side in one shared allocation; a block that outgrows its room
// moves into an allocation of its own, and the shared one is freed once no
// node points into it (packed anew while most of it is unused). A
// neighbour walk therefore
// reads one contiguous array per node and never the edge slots or records,
// whatever order the edges were added in (a linked list threaded through the
// edge slots would take one dependent cache miss per edge). Endpoints live in
// an array of their own beside the records. A vacant edge slot has the source
// kNoIndex; a vacant node slot has no record and empty lists.
//
// Preconditions whose violation would corrupt memory are checked: an edge
// whose endpoint is not a live node and an index space that is full are
// refused with an error; reads of indices out of range or vacant answer none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/storage/coded_slots.h"

namespace ombrix {

using NodeIndex = uint32_t;
using EdgeIndex = uint32_t;

// No node / no edge; also the end of every adjacency list.
inline constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

enum class Direction : uint8_t { Outgoing = 0, Incoming = 1 };

inline constexpr Direction opposite(Direction d) {
  return d == Direction::Outgoing ? Direction::Incoming : Direction::Outgoing;
}

// Gives a class with `std::optional<T> next()` a single-pass begin()/end()
// so it can drive a range-for loop.
template <class Derived, class T>
class IterRange {
 public:
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(Derived* it) : it_(it) { advance(); }
    const T& operator*() const { return *cur_; }
    const T* operator->() const { return &*cur_; }
    iterator& operator++() { advance(); return *this; }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& a, std::default_sentinel_t) { return !a.cur_; }

   private:
    void advance() { cur_ = it_->next(); }
    Derived* it_ = nullptr;
    std::optional<T> cur_;
  };
  iterator begin() { return iterator(static_cast<Derived*>(this)); }
  std::default_sentinel_t end() { return {}; }
};

namespace stable_graph_detail {

// One entry of a node's adjacency: the far end and the edge.
struct Adj {
  uint32_t peer;
  uint32_t edge;
  friend bool operator==(const Adj&, const Adj&) = default;
};
// Endpoints of an edge slot; a vacant slot has both kNoIndex.
struct EdgeEnds {
  uint32_t node[2] = {kNoIndex, kNoIndex};  // source, target
  bool occupied() const { return node[0] != kNoIndex; }
  uint32_t source() const { return node[0]; }
  uint32_t target() const { return node[1]; }
  friend bool operator==(const EdgeEnds&, const EdgeEnds&) = default;
};
// One node's head: its block and the length of each list, 16 bytes. The
// block is [BlockCaps][outgoing: cap[0] entries][incoming: cap[1] entries],
// and `bits` points at its first entry. Two low bits of the pointer say
// more: kGapped, the outgoing part has room to spare, so the incoming list
// starts cap[0] entries in (read from the block); without it the incoming
// list follows the outgoing one directly and a walk never reads the caps.
// kInArena: the block is one of many in a shared arena and is not freed on
// its own. A node without lists has no block.
struct NodeAdj {
  uintptr_t bits = 0;
  uint32_t count[2] = {0, 0};  // outgoing, incoming
};
static_assert(sizeof(NodeAdj) == 16);
struct BlockCaps {
  uint32_t cap[2];
};

// `parallel_for(count, body)`: body(lo, hi) over disjoint ranges covering
// [0, count), possibly at once.
using ParallelRanges = std::function<void(size_t, const std::function<void(size_t, size_t)>&)>;

// The lists of every node slot. A bulk placement (place_empty) puts the
// blocks of all the nodes it is given in one arena, one allocation with no
// per-block overhead; a block that has to grow moves into an allocation of
// its own, sized with room (doubling). An arena is freed when no node points
// into it any more, and repacked into a fresh exact one when less than half
// of it is still in use, so the memory a changed graph keeps for it is
// bounded. Changes to distinct nodes may run at once (push, reserve_more):
// they share only the arenas' counters; settle() afterwards, on one thread,
// frees and repacks.
class AdjStore {
 public:
  AdjStore() = default;
  AdjStore(const AdjStore& o);
  AdjStore(AdjStore&& o) noexcept { swap(o); }
  AdjStore& operator=(const AdjStore& o) {
    if (this != &o) {
      AdjStore copy(o);
      swap(copy);
    }
    return *this;
  }
  AdjStore& operator=(AdjStore&& o) noexcept {
    if (this != &o) {
      AdjStore gone(std::move(o));
      swap(gone);
    }
    return *this;
  }
  ~AdjStore();

  size_t size() const { return heads_.size(); }
  size_t capacity() const { return heads_.capacity(); }
  void reserve(size_t n) { heads_.reserve(n); }
  // More node slots without lists (the store never shrinks).
  void grow_to(size_t n) {
    if (n > heads_.size()) heads_.resize(n);
  }
  void emplace_back() { heads_.emplace_back(); }
  const void* head_address(size_t n) const { return &heads_[n]; }

  // List k (0 outgoing, 1 incoming) of node n, oldest first.
  std::span<const Adj> list(size_t n, int k) const {
    const NodeAdj& h = heads_[n];
    const Adj* p = entries(h);
    if (k == 0) return {p, h.count[0]};
    const size_t in = (h.bits & kGapped) ? caps(p).cap[0] : h.count[0];
    return {p + in, h.count[1]};
  }

  // Appends to list k, moving the block when it is full.
  void push(size_t n, int k, Adj a) {
    NodeAdj& h = heads_[n];
    Adj* p = entries(h);
    if (!p || h.count[k] == caps(p).cap[k]) p = grow(h, k);
    const uint32_t cap0 = caps(p).cap[0];
    p[(k ? cap0 : 0) + h.count[k]] = a;
    ++h.count[k];
    if (k == 0) retag(h, cap0);
  }
  void erase_at(size_t n, int k, size_t i);
  // Room for `add_out` and `add_in` more entries, exactly (none when the
  // block has it).
  void reserve_more(size_t n, uint32_t add_out, uint32_t add_in);
  // Empties both lists of n and gives their memory back.
  void release(size_t n);
  // Blocks of room caps_out[n] + caps_in[n] for every node n that has no
  // block and wants one, all in one arena (a handful get their own
  // allocations instead); nodes with a block are left as they are.
  void place_empty(std::span<const uint32_t> caps_out, std::span<const uint32_t> caps_in,
                   const ParallelRanges* parallel_for);
  // Frees the arenas nobody points into and repacks the mostly unused ones.
  void settle() {
    if (!arenas_.empty()) settle_arenas();
  }

  // Bytes held beside the heads: the arenas and the blocks of their own
  // (without the allocator's overhead).
  size_t block_bytes() const;

 private:
  static constexpr uintptr_t kGapped = 1, kInArena = 2, kTags = 3;
  struct Arena {
    char* base;
    size_t bytes;
    size_t live;  // bytes of the blocks still in it
  };

  static Adj* entries(const NodeAdj& h) { return reinterpret_cast<Adj*>(h.bits & ~kTags); }
  static BlockCaps& caps(const Adj* p) {
    return reinterpret_cast<BlockCaps*>(const_cast<Adj*>(p))[-1];
  }
  static size_t block_size(uint64_t cap0, uint64_t cap1) { return sizeof(BlockCaps) + (cap0 + cap1) * sizeof(Adj); }
  static void retag(NodeAdj& h, uint32_t cap0) {
    h.bits = (h.bits & ~kGapped) | (h.count[0] != cap0 ? kGapped : 0);
  }
  // Moves the block of h into one of its own with the given room.
  Adj* relocate(NodeAdj& h, uint32_t cap0, uint32_t cap1);
  Adj* grow(NodeAdj& h, int k);
  // Lets go of h's block (its lists are already copied or dropped).
  void drop_block(const NodeAdj& h);
  void settle_arenas();
  void repack(size_t arena);
  void swap(AdjStore& o) noexcept {
    heads_.swap(o.heads_);
    arenas_.swap(o.arenas_);
  }

  std::vector<NodeAdj> heads_;  // one per node slot
  std::vector<Arena> arenas_;   // ascending base
};

// Gives `adj` (one entry per node slot, lists empty) every occupied slot of
// `ends` in both lists of its endpoints, each list in slot order and
// reserved to its exact length.
void build_adjacency(std::span<const EdgeEnds> ends, AdjStore& adj, const ParallelRanges& parallel_for);

}  // namespace stable_graph_detail

template <class N, class E>
class StableDiGraph {
 public:
  using Adj = stable_graph_detail::Adj;
  using EdgeEnds = stable_graph_detail::EdgeEnds;

  // The raw state, for writers and readers of saved graphs. Slot i of
  // `node_weights` / `edge_weights` is vacant when it holds no record. The
  // lists of a node hold edge indices oldest first (the newest edge last);
  // the free lists are in vacating order (the last entry is reused first).
  struct Parts {
    std::vector<std::optional<N>> node_weights;
    std::vector<std::optional<E>> edge_weights;
    std::vector<EdgeEnds> edge_ends;
    std::vector<std::vector<uint32_t>> out_lists, in_lists;  // one per node slot
    std::vector<uint32_t> free_nodes;
    std::vector<uint32_t> free_edges;
  };

  StableDiGraph() = default;

  // ---- counts -----------------------------------------------------------------

  size_t node_count() const { return node_count_; }
  size_t edge_count() const { return edge_count_; }
  // Highest occupied node index + 1 (0 when no node is occupied).
  size_t node_bound() const { return node_bound_; }
  // Slot list lengths, vacant slots included.
  size_t node_slot_count() const { return node_weights_.size(); }
  size_t edge_slot_count() const { return edge_ends_.size(); }

  bool contains_node(uint32_t n) const {
    return n < node_weights_.size() && ((node_live_[n >> 6] >> (n & 63)) & 1);
  }
  bool contains_edge(uint32_t e) const {
    return e < edge_ends_.size() && edge_ends_[e].occupied();
  }

  // ---- records ------------------------------------------------------------------

  const N* node_weight(uint32_t n) const { return contains_node(n) ? &node_weights_[n] : nullptr; }
  N* node_weight_mut(uint32_t n) { return contains_node(n) ? &node_weights_[n] : nullptr; }
  const E* edge_weight(uint32_t e) const { return contains_edge(e) ? &edge_weights_[e] : nullptr; }
  // Replaces a live edge's record; false (nothing changed) when it is not live.
  bool set_edge_weight(uint32_t e, E weight) {
    if (!contains_edge(e)) return false;
    put_edge(e, std::move(weight));
    return true;
  }

  std::optional<std::pair<uint32_t, uint32_t>> edge_endpoints(uint32_t e) const {
    if (!contains_edge(e)) return std::nullopt;
    return std::pair{edge_ends_[e].node[0], edge_ends_[e].node[1]};
  }

  // ---- changes ------------------------------------------------------------------

  Result<uint32_t> add_node(N weight) {
    uint32_t n;
    if (!free_nodes_.empty()) {
      n = free_nodes_.back();
      free_nodes_.pop_back();
      node_weights_[n] = std::move(weight);
    } else {
      if (node_weights_.size() >= kNoIndex) return full_error("add_node", "node");
      n = static_cast<uint32_t>(node_weights_.size());
      node_weights_.emplace_back(std::move(weight));
      adj_.emplace_back();
      grow_live(node_weights_.size());
    }
    set_live(n);
    ++node_count_;
    if (n + size_t{1} > node_bound_) node_bound_ = n + size_t{1};
    return n;
  }

  // Adds the nodes make(0) .. make(n - 1), leaving the graph exactly as
  // that many add_node calls in order would (the vacated slots first, most
  // recently vacated first, then fresh ones at the end). The records are
  // made by `run_chunks(k, f)` as in append_edges, so `make` only has to be
  // safe to call concurrently. Returns the slots in call order; refuses a
  // full index space without any change.
  template <class Make, class RunChunks>
  Result<std::vector<uint32_t>> append_nodes(size_t n, Make&& make, RunChunks&& run_chunks, size_t chunks) {
    const size_t reused = std::min(n, free_nodes_.size());
    if (node_weights_.size() + (n - reused) > kNoIndex) return full_error("append_nodes", "node");
    std::vector<uint32_t> slots(n);
    for (size_t i = 0; i < reused; ++i) slots[i] = free_nodes_[free_nodes_.size() - 1 - i];
    free_nodes_.resize(free_nodes_.size() - reused);
    const size_t base = node_weights_.size();
    for (size_t i = reused; i < n; ++i) slots[i] = static_cast<uint32_t>(base + (i - reused));
    node_weights_.resize(base + (n - reused));
    adj_.grow_to(base + (n - reused));
    grow_live(node_weights_.size());
    chunks = std::max<size_t>(1, std::min(chunks, n / 4096));
    run_chunks(chunks, [&](size_t c) {
      for (size_t i = n * c / chunks, hi = n * (c + 1) / chunks; i < hi; ++i) node_weights_[slots[i]] = make(i);
    });
    // The live bits last, on one thread: neighbouring slots share a word.
    for (uint32_t s : slots) set_live(s);
    node_count_ += n;
    for (uint32_t s : slots) node_bound_ = std::max(node_bound_, s + size_t{1});
    return slots;
  }

  // Both endpoints must be live nodes; otherwise nothing changes.
  Result<uint32_t> add_edge(uint32_t source, uint32_t target, E weight) {
    if (!contains_node(source)) return endpoint_error("source", source);
    if (!contains_node(target)) return endpoint_error("target", target);
    uint32_t e;
    if (!free_edges_.empty()) {
      e = free_edges_.back();
      free_edges_.pop_back();
      put_edge(e, std::move(weight));
    } else {
      if (edge_ends_.size() >= kNoIndex) return full_error("add_edge", "edge");
      e = static_cast<uint32_t>(edge_ends_.size());
      edge_weights_.push_back(std::move(weight));
      edge_ends_.emplace_back();
    }
    edge_ends_[e].node[0] = source;
    edge_ends_[e].node[1] = target;
    adj_.push(source, 0, Adj{target, e});
    adj_.push(target, 1, Adj{source, e});
    adj_.settle();
    ++edge_count_;
    return e;
  }

  // Adds edge i from sources[i] to targets[i] with the record make(i) for
  // every i, leaving the graph exactly as that many add_edge calls in order
  // would (same slots, same lists). The work is split by `run_chunks(k, f)`,
  // which must call f(0) .. f(k - 1) once each, in any order and on any
  // threads: record i is made in one chunk and no two chunks touch the same
  // node's list, so `make` only has to be safe to call concurrently. Without
  // any change it refuses sources and targets of unequal length, an endpoint
  // that is not a live node and a full index space.
  template <class Make, class RunChunks>
  Status append_edges(std::span<const uint32_t> sources, std::span<const uint32_t> targets, Make&& make,
                      RunChunks&& run_chunks, size_t chunks) {
    const size_t n = sources.size();
    if (targets.size() != n)
      return unexpected(GraphError::internal("StableDiGraph::append_edges", "endpoint lists differ in length"));
    chunks = std::max<size_t>(1, std::min(chunks, n / 4096));
    std::vector<uint8_t> bad(chunks, 0);
    run_chunks(chunks, [&](size_t c) {
      for (size_t i = n * c / chunks, hi = n * (c + 1) / chunks; i < hi && !bad[c]; ++i)
        bad[c] = !contains_node(sources[i]) || !contains_node(targets[i]);
    });
    if (std::find(bad.begin(), bad.end(), 1) != bad.end()) {
      for (size_t i = 0; i < n; ++i) {
        if (!contains_node(sources[i])) return endpoint_error("source", sources[i]);
        if (!contains_node(targets[i])) return endpoint_error("target", targets[i]);
      }
    }
    const size_t reused = std::min(n, free_edges_.size());
    if (edge_ends_.size() + (n - reused) > kNoIndex) return full_error("append_edges", "edge");
    // Slots: the vacated ones first, most recently vacated first, as
    // add_edge takes them; then fresh ones at the end.
    std::vector<uint32_t> reused_slots(free_edges_.rbegin(), free_edges_.rbegin() + static_cast<std::ptrdiff_t>(reused));
    free_edges_.resize(free_edges_.size() - reused);
    const size_t base = edge_ends_.size();
    edge_ends_.resize(base + (n - reused));
    edge_weights_.resize(base + (n - reused));
    auto slot_of = [&](size_t i) {
      return i < reused ? reused_slots[i] : static_cast<uint32_t>(base + (i - reused));
    };
    const size_t nodes = adj_.size();
    std::vector<uint32_t> counts[2] = {std::vector<uint32_t>(nodes, 0), std::vector<uint32_t>(nodes, 0)};
    run_chunks(chunks, [&](size_t c) {
      // Records and endpoints of rows [lo, hi).
      const size_t lo = n * c / chunks, hi = n * (c + 1) / chunks;
      for (size_t i = lo; i < hi; ++i) {
        const uint32_t e = slot_of(i);
        edge_ends_[e].node[0] = sources[i];
        edge_ends_[e].node[1] = targets[i];
        if constexpr (!kCodedEdges) edge_weights_[e] = make(i);
      }
      // What the lists of nodes [nlo, nhi) gain.
      const size_t nlo = nodes * c / chunks, nhi = nodes * (c + 1) / chunks;
      for (int k = 0; k < 2; ++k)
        for (uint32_t u : k == 0 ? sources : targets)
          if (u >= nlo && u < nhi) ++counts[k][u];
    });
    // Nodes without lists get their blocks together; the others room of
    // their own, once; then every list is appended in row order.
    const stable_graph_detail::ParallelRanges ranges = [&](size_t count, const std::function<void(size_t, size_t)>& body) {
      const size_t k = std::max<size_t>(1, std::min(chunks, count));
      run_chunks(k, [&](size_t c) { body(count * c / k, count * (c + 1) / k); });
    };
    adj_.place_empty(counts[0], counts[1], &ranges);
    run_chunks(chunks, [&](size_t c) {
      const size_t nlo = nodes * c / chunks, nhi = nodes * (c + 1) / chunks;
      for (size_t u = nlo; u < nhi; ++u)
        if (counts[0][u] || counts[1][u]) adj_.reserve_more(u, counts[0][u], counts[1][u]);
      for (int k = 0; k < 2; ++k) {
        std::span<const uint32_t> near = k == 0 ? sources : targets;
        std::span<const uint32_t> far = k == 0 ? targets : sources;
        for (size_t i = 0; i < n; ++i)
          if (near[i] >= nlo && near[i] < nhi) adj_.push(near[i], k, Adj{far[i], slot_of(i)});
      }
    });
    // Coded records share one table: they are made and coded on this
    // thread (a code a row, no record kept per row).
    if constexpr (kCodedEdges)
      for (size_t i = 0; i < n; ++i) edge_weights_.set(slot_of(i), make(i));
    adj_.settle();
    edge_count_ += n;
    return {};
  }

  // Takes the edge out of both lists (the others keep their order) and
  // vacates its slot, which becomes the first to be reused; none when the
  // edge is not live.
  std::optional<E> remove_edge(uint32_t e) {
    if (!contains_edge(e)) return std::nullopt;
    unlink(e, 0);
    unlink(e, 1);
    edge_ends_[e] = EdgeEnds{};
    std::optional<E> out(edge_weights_[e]);
    put_edge(e, E{});  // a vacant slot holds an empty record (coded: may read any)
    free_edges_.push_back(e);
    --edge_count_;
    return out;
  }

  // Removes every edge at the node (its outgoing list newest first, then its
  // incoming list newest first, so the node's oldest incoming edge is the
  // first edge slot reused afterwards) and vacates the node's slot.
  std::optional<N> remove_node(uint32_t n) {
    if (!contains_node(n)) return std::nullopt;
    for (int k = 0; k < 2; ++k)
      for (auto list = adj_.list(n, k); !list.empty(); list = adj_.list(n, k)) remove_edge(list.back().edge);
    adj_.release(n);  // give the lists' memory back
    adj_.settle();
    std::optional<N> out(std::move(node_weights_[n]));
    node_weights_[n] = N{};  // a vacant slot holds an empty record
    node_live_[n >> 6] &= ~(uint64_t{1} << (n & 63));
    free_nodes_.push_back(n);
    --node_count_;
    if (n + size_t{1} == node_bound_) {
      while (node_bound_ > 0 && !contains_node(static_cast<uint32_t>(node_bound_ - 1))) --node_bound_;
    }
    return out;
  }

  void clear() { *this = StableDiGraph(); }

  // Room in the endpoints' lists for the edges sources[i] -> targets[i], so
  // that adding them in several batches grows no list more than once.
  void reserve_lists(std::span<const uint32_t> sources, std::span<const uint32_t> targets) {
    const size_t nodes = adj_.size();
    std::vector<uint32_t> counts[2] = {std::vector<uint32_t>(nodes, 0), std::vector<uint32_t>(nodes, 0)};
    for (int k = 0; k < 2; ++k)
      for (uint32_t u : k == 0 ? sources : targets)
        if (u < nodes) ++counts[k][u];
    adj_.place_empty(counts[0], counts[1], nullptr);
    for (size_t u = 0; u < nodes; ++u)
      if (counts[0][u] || counts[1][u]) adj_.reserve_more(u, counts[0][u], counts[1][u]);
    adj_.settle();
  }

  void reserve(size_t nodes, size_t edges) {
    node_weights_.reserve(nodes);
    node_live_.reserve((nodes + 63) / 64);
    adj_.reserve(nodes);
    edge_weights_.reserve(edges);
    edge_ends_.reserve(edges);
  }

  // Room for `additional` more node slots beyond the current ones, so that a
  // bulk load appends without reallocating the record and adjacency arrays
  // row by row. When the arrays must grow they at least double, so calling
  // this once per small batch on a large graph never degrades into one
  // exact-size reallocation (a full copy) per call. Changes no index,
  // count or record.
  void reserve_nodes(size_t additional) {
    const size_t want = node_weights_.size() + additional;
    if (want <= node_weights_.capacity() && want <= adj_.capacity()) return;
    const size_t target = std::max(want, 2 * node_weights_.capacity());
    node_weights_.reserve(target);
    adj_.reserve(target);
    node_live_.reserve((target + 63) / 64);
  }

  // ---- adjacency --------------------------------------------------------------

  // The node's list in the direction, OLDEST first: walk it from the back
  // for the newest-first order. Empty when the node is not live. Valid until
  // the next change.
  std::span<const Adj> adjacency(uint32_t n, Direction d) const {
    if (!contains_node(n)) return {};
    return adj_.list(n, static_cast<int>(d));
  }

  // Bytes the lists' blocks hold beside the heads (the arenas whole, the
  // allocator's own overhead not counted); 0 once no node has a list.
  size_t adjacency_block_bytes() const { return adj_.block_bytes(); }

  // Asks for the node's record and list heads ahead of their reads: a walk
  // over many scattered nodes overlaps their cache misses so.
  void prefetch_node(uint32_t n) const {
    if (n >= adj_.size()) return;
    __builtin_prefetch(&node_weights_[n]);
    __builtin_prefetch(adj_.head_address(n));
  }

  // The raw arrays, for iterators and scans. Valid until the next change.
  // A vacant node slot (see contains_node) holds an empty record.
  const std::vector<N>& node_records() const { return node_weights_; }
  const std::vector<EdgeEnds>& edge_ends() const { return edge_ends_; }
  // One record per edge slot, `edge_slots()[e]`. Records with a slot key
  // are coded (CodedSlots), others a plain array; a vacant slot (see
  // edge_ends()) holds an empty record in a plain array and may read any
  // record when coded, so readers test the slot's endpoints first.
  using EdgeSlots = std::conditional_t<SlotKeyed<E>, CodedSlots<E>, std::vector<E>>;
  const EdgeSlots& edge_slots() const { return edge_weights_; }
  const std::vector<uint32_t>& free_nodes() const { return free_nodes_; }
  const std::vector<uint32_t>& free_edges() const { return free_edges_; }

  // ---- cursors ------------------------------------------------------------------

  // Occupied node indices, ascending.
  class NodeCursor : public IterRange<NodeCursor, uint32_t> {
   public:
    NodeCursor() = default;
    explicit NodeCursor(const StableDiGraph& g) : live_(g.node_live_.data()), end_(g.node_bound_) {}
    std::optional<uint32_t> next() {
      while (pos_ < end_) {
        size_t i = pos_++;
        if ((live_[i >> 6] >> (i & 63)) & 1) return static_cast<uint32_t>(i);
      }
      return std::nullopt;
    }

   private:
    const uint64_t* live_ = nullptr;
    size_t pos_ = 0, end_ = 0;
  };

  // Occupied edge indices, ascending.
  class EdgeCursor : public IterRange<EdgeCursor, uint32_t> {
   public:
    EdgeCursor() = default;
    explicit EdgeCursor(const StableDiGraph& g) : ends_(g.edge_ends_.data()), end_(g.edge_ends_.size()) {}
    std::optional<uint32_t> next() {
      while (pos_ < end_) {
        size_t i = pos_++;
        if (ends_[i].occupied()) return static_cast<uint32_t>(i);
      }
      return std::nullopt;
    }

   private:
    const EdgeEnds* ends_ = nullptr;
    size_t pos_ = 0, end_ = 0;
  };

  NodeCursor node_indices() const { return NodeCursor(*this); }
  EdgeCursor edge_indices() const { return EdgeCursor(*this); }

  // ---- whole-state access ---------------------------------------------------

  Parts to_parts() const {
    Parts p{{}, {}, edge_ends_, {}, {}, free_nodes_, free_edges_};
    p.node_weights.resize(node_weights_.size());
    for (size_t n = 0; n < node_weights_.size(); ++n)
      if (contains_node(static_cast<uint32_t>(n))) p.node_weights[n].emplace(node_weights_[n]);
    p.edge_weights.resize(edge_weights_.size());
    for (size_t e = 0; e < edge_weights_.size(); ++e)
      if (edge_ends_[e].occupied()) p.edge_weights[e].emplace(edge_weights_[e]);
    p.out_lists.resize(adj_.size());
    p.in_lists.resize(adj_.size());
    for (size_t n = 0; n < adj_.size(); ++n)
      for (int k = 0; k < 2; ++k)
        for (const Adj& a : adj_.list(n, k)) (k == 0 ? p.out_lists : p.in_lists)[n].push_back(a.edge);
    return p;
  }

  // Rebuilds a graph from raw state, checking that it is consistent: equal
  // lengths; every occupied edge has a record and live endpoints and stands
  // exactly once in its source's outgoing and its target's incoming list, and
  // nowhere else; vacant slots hold nothing; the free lists hold each vacant
  // slot exactly once.
  static Result<StableDiGraph> from_parts(Parts p) {
    auto bad = [](std::string what) {
      return unexpected(GraphError::internal("StableDiGraph::from_parts", std::move(what)));
    };
    const size_t nn = p.node_weights.size(), ne = p.edge_weights.size();
    if (p.edge_ends.size() != ne || p.out_lists.size() != nn || p.in_lists.size() != nn)
      return bad("slot arrays of unequal length");
    if (nn > kNoIndex || ne > kNoIndex) return bad("more slots than the index space holds");
    StableDiGraph g;
    g.adj_.grow_to(nn);
    for (size_t n = 0; n < nn; ++n) {
      if (p.node_weights[n]) {
        ++g.node_count_;
        g.node_bound_ = n + 1;
      } else if (!p.out_lists[n].empty() || !p.in_lists[n].empty()) {
        return bad("vacant node slot " + std::to_string(n) + " has edges");
      }
    }
    for (size_t e = 0; e < ne; ++e) {
      const EdgeEnds& l = p.edge_ends[e];
      if (!l.occupied()) {
        if (l.node[1] != kNoIndex || p.edge_weights[e])
          return bad("vacant edge slot " + std::to_string(e) + " holds an endpoint or a record");
        continue;
      }
      if (!p.edge_weights[e]) return bad("edge slot " + std::to_string(e) + " has no record");
      for (int k = 0; k < 2; ++k)
        if (l.node[k] >= nn || !p.node_weights[l.node[k]])
          return bad("edge " + std::to_string(e) + " names a node that is not live");
      ++g.edge_count_;
    }
    // Every list in one arena, sized by the lists given (a list longer than
    // the edge slots cannot be consistent).
    std::vector<uint32_t> sizes[2] = {std::vector<uint32_t>(nn, 0), std::vector<uint32_t>(nn, 0)};
    for (int k = 0; k < 2; ++k)
      for (size_t n = 0; n < nn; ++n) {
        const size_t len = (k == 0 ? p.out_lists : p.in_lists)[n].size();
        if (len > ne) return bad("adjacency list of node " + std::to_string(n) + " is inconsistent");
        sizes[k][n] = static_cast<uint32_t>(len);
      }
    g.adj_.place_empty(sizes[0], sizes[1], nullptr);
    for (int k = 0; k < 2; ++k) {
      std::vector<uint8_t> seen(ne, 0);
      size_t listed = 0;
      for (size_t n = 0; n < nn; ++n) {
        for (uint32_t e : (k == 0 ? p.out_lists : p.in_lists)[n]) {
          if (e >= ne || !p.edge_ends[e].occupied() || p.edge_ends[e].node[k] != n || seen[e])
            return bad("adjacency list of node " + std::to_string(n) + " is inconsistent");
          seen[e] = 1;
          ++listed;
          g.adj_.push(n, k, Adj{p.edge_ends[e].node[1 - k], e});
        }
      }
      if (listed != g.edge_count_) return bad("an edge is missing from an adjacency list");
    }
    auto check_free = [](const std::vector<uint32_t>& free, size_t slots, size_t vacant_count,
                         auto is_vacant) {
      if (free.size() != vacant_count) return false;
      std::vector<uint8_t> seen(slots, 0);
      for (uint32_t i : free) {
        if (i >= slots || !is_vacant(i) || seen[i]) return false;
        seen[i] = 1;
      }
      return true;
    };
    if (!check_free(p.free_nodes, nn, nn - g.node_count_,
                    [&](uint32_t i) { return !p.node_weights[i].has_value(); }))
      return bad("node free list does not list each vacant slot once");
    if (!check_free(p.free_edges, ne, ne - g.edge_count_,
                    [&](uint32_t i) { return !p.edge_ends[i].occupied(); }))
      return bad("edge free list does not list each vacant slot once");
    g.take_node_slots(std::move(p.node_weights));
    g.edge_weights_ = records_of(std::move(p.edge_weights));
    g.edge_ends_ = std::move(p.edge_ends);
    g.free_nodes_ = std::move(p.free_nodes);
    g.free_edges_ = std::move(p.free_edges);
    return g;
  }

  // A graph from trusted slots, as a loader that has checked them builds it:
  // `nodes[i]` empty for a vacant node slot; `ends[e]` unoccupied and
  // `edges[e]` empty for a vacant edge slot; every occupied edge ends at live
  // nodes below nodes.size(); both arrays fit the index space. The result is
  // the state that adding every slot in order and then removing the vacant
  // ones (edges, then nodes, each in ascending order) leaves: each list holds
  // its node's edges in slot order and the free lists run ascending.
  // `parallel_for(count, body)` runs body(lo, hi) over disjoint ranges that
  // cover [0, count), possibly at once on several threads.
  template <class ParallelFor>
  static StableDiGraph from_slots(std::vector<std::optional<N>> nodes, std::vector<std::optional<E>> edges,
                                  std::vector<EdgeEnds> ends, ParallelFor&& parallel_for) {
    StableDiGraph g;
    const size_t nn = nodes.size(), ne = ends.size();
    for (size_t n = 0; n < nn; ++n) {
      if (nodes[n]) {
        ++g.node_count_;
        g.node_bound_ = n + 1;
      } else {
        g.free_nodes_.push_back(static_cast<uint32_t>(n));
      }
    }
    for (size_t e = 0; e < ne; ++e)
      if (!ends[e].occupied()) g.free_edges_.push_back(static_cast<uint32_t>(e));
    g.edge_count_ = ne - g.free_edges_.size();
    g.adj_.grow_to(nn);
    stable_graph_detail::build_adjacency(ends, g.adj_,
                                         [&](size_t count, const std::function<void(size_t, size_t)>& body) {
                                           parallel_for(count, body);
                                         });
    g.take_node_slots(std::move(nodes));
    g.edge_weights_ = records_of(std::move(edges));
    g.edge_ends_ = std::move(ends);
    return g;
  }

 protected:
  static Unexpected<GraphError> endpoint_error(const char* which, uint32_t n) {
    return unexpected(GraphError::internal(
        "StableDiGraph::add_edge",
        std::string(which) + " node index " + std::to_string(n) + " is not a live node"));
  }
  static Unexpected<GraphError> full_error(const char* where, const char* what) {
    return unexpected(GraphError::internal(
        std::string("StableDiGraph::") + where,
        std::string("the ") + what + " index space is full (4294967295 slots)"));
  }

 private:

  // Takes e out of its source's outgoing list (k = 0) or its target's
  // incoming list (k = 1). Searched from the back: recent edges go first.
  void unlink(uint32_t e, int k) {
    const uint32_t n = edge_ends_[e].node[k];
    const auto list = adj_.list(n, k);
    for (size_t i = list.size(); i-- > 0;) {
      if (list[i].edge == e) {
        adj_.erase_at(n, k, i);
        return;
      }
    }
  }

  // The records of a slot array whose vacant slots are empty: an empty
  // record stands for each.
  static EdgeSlots records_of(std::vector<std::optional<E>> slots) {
    EdgeSlots out;
    out.resize(slots.size());
    for (size_t e = 0; e < slots.size(); ++e)
      if (slots[e]) {
        if constexpr (kCodedEdges) out.set(e, *slots[e]);
        else out[e] = std::move(*slots[e]);
      }
    return out;
  }

  static constexpr bool kCodedEdges = SlotKeyed<E>;
  void put_edge(uint32_t e, E weight) {
    if constexpr (kCodedEdges) edge_weights_.set(e, weight);
    else edge_weights_[e] = std::move(weight);
  }

  void grow_live(size_t slots) { node_live_.resize((slots + 63) / 64, 0); }
  void set_live(uint32_t n) { node_live_[n >> 6] |= uint64_t{1} << (n & 63); }
  // Takes slots whose vacant ones are empty: the records and their live bits.
  void take_node_slots(std::vector<std::optional<N>> slots) {
    node_weights_.assign(slots.size(), N{});
    node_live_.assign((slots.size() + 63) / 64, 0);
    for (size_t n = 0; n < slots.size(); ++n) {
      if (!slots[n]) continue;
      node_weights_[n] = std::move(*slots[n]);
      set_live(static_cast<uint32_t>(n));
      slots[n].reset();
    }
  }

  // Node records are dense too: a bit per slot says whether it is live, so
  // a record costs no presence flag and its padding.
  std::vector<N> node_weights_;
  std::vector<uint64_t> node_live_;  // bit n: node slot n is live
  stable_graph_detail::AdjStore adj_;  // one head per node slot
  // Edge records are dense: whether a slot is live is its endpoints' to
  // say, so a record costs no presence flag and its padding.
  EdgeSlots edge_weights_;
  std::vector<EdgeEnds> edge_ends_;
  std::vector<uint32_t> free_nodes_;
  std::vector<uint32_t> free_edges_;
  size_t node_count_ = 0;
  size_t edge_count_ = 0;
  size_t node_bound_ = 0;
};

}  // namespace ombrix
