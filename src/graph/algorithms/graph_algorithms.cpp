#include "graph/algorithms/graph_algorithms.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <queue>
#include <span>

#include "absl/container/flat_hash_map.h"
#include "datatypes/value_format.h"
#include "graph/algorithms/position_graph.h"

namespace ombrix::algo {

namespace {

// The path searches read the clock once per this many expanded nodes.
constexpr uint64_t kSearchCheckInterval = 1000;
// Connections the weak components walk between two looks at the clock.
constexpr uint64_t kComponentCheckInterval = uint64_t{1} << 20;

// Follows predecessors from `target` back to `source` and returns the path
// in source-to-target order.
template <class Pred>
Path trace_back(NodeIndex source, NodeIndex target, Pred&& pred) {
  Path path{target};
  for (NodeIndex n = target; n != source;) {
    n = pred(n);
    path.push_back(n);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

GraphError not_found_error(const char* which, const Value& id, std::string_view node_type) {
  std::string m = which;
  m += " with id ";
  id.append_debug_text(m);
  m += " not found in type '";
  m += node_type;
  m += "'";
  return GraphError::invalid(std::move(m));
}

GraphError negative_weight_error(const GraphBackend& g, EdgeIndex e, InternedKey type, InternedKey key,
                                 std::string_view property, const StringInterner& interner) {
  std::string m = "negative weight ";
  if (auto v = g.edge_property(e, key)) m += value_to_plain_string(v->get());
  m += " in property '";
  m += property;
  m += "' of a '";
  m += interner.resolve(type);
  m += "' connection: weighted shortest paths need non-negative weights";
  return GraphError::invalid(std::move(m));
}

// The predecessors of a breadth-first search, which also mark the reached
// nodes. It starts as a hash map, so a search that reaches few nodes of a
// large graph costs only what it reaches, and moves into an array of the
// node bound's length once it holds a sixteenth of that (from then on the
// array costs no more than the map already did).
class Predecessors {
 public:
  explicit Predecessors(size_t bound) : bound_(bound) {}
  bool contains(NodeIndex n) const { return dense_.empty() ? sparse_.contains(n) : dense_[n] != kNoIndex; }
  NodeIndex at(NodeIndex n) const { return dense_.empty() ? sparse_.at(n) : dense_[n]; }
  void set(NodeIndex n, NodeIndex pred) {
    if (!dense_.empty()) {
      dense_[n] = pred;
      return;
    }
    sparse_.emplace(n, pred);
    if (sparse_.size() > bound_ / 16 && sparse_.size() > 64) {
      dense_.assign(bound_, kNoIndex);
      for (const auto& [k, v] : sparse_) dense_[k] = v;
      sparse_ = {};
    }
  }

 private:
  size_t bound_;
  absl::flat_hash_map<NodeIndex, NodeIndex> sparse_;
  std::vector<NodeIndex> dense_;
};

// Hops between two different nodes s and t, by breadth-first searches from
// both ends: each round expands one whole level of the end whose frontier is
// smaller. A node carries bit 1 once the search from s reached it and bit 2
// once the one from t did. Meeting happens while a level is expanded from a
// node that only its own search has reached, so the other search's node met
// lies on that search's current frontier: the count is the two depths plus
// one, and the first meeting is the shortest (every shorter route would
// have met in an earlier round). This answers the same hop counts as a
// search from s alone while reaching far fewer nodes on graphs whose
// neighbourhoods grow fast. `neighbors(v)` is any range of node numbers
// below flags.size(); flags must be clear and are cleared again.
struct HopScratch {
  std::vector<uint8_t> flags;
  std::vector<uint32_t> noted, front[2], next;
};

template <class Neighbors>
std::optional<uint64_t> hops_between(uint32_t s, uint32_t t, Neighbors&& neighbors, HopScratch& w) {
  if (s == t) return 0;
  std::optional<uint64_t> result;
  uint64_t depth[2] = {0, 0};
  w.flags[s] = 1;
  w.flags[t] = 2;
  w.noted.assign({s, t});
  w.front[0].assign(1, s);
  w.front[1].assign(1, t);
  while (!result && !w.front[0].empty() && !w.front[1].empty()) {
    const int side = w.front[0].size() <= w.front[1].size() ? 0 : 1;
    const uint8_t mine = side == 0 ? 1 : 2, other = side == 0 ? 2 : 1;
    w.next.clear();
    for (uint32_t v : w.front[side]) {
      for (uint32_t u : neighbors(v)) {
        const uint8_t f = w.flags[u];
        if (f & mine) continue;
        if (f & other) {
          result = depth[0] + depth[1] + 1;
          break;
        }
        w.flags[u] = mine;
        w.noted.push_back(u);
        w.next.push_back(u);
      }
      if (result) break;
    }
    ++depth[side];
    w.front[side].swap(w.next);
  }
  for (uint32_t p : w.noted) w.flags[p] = 0;
  w.noted.clear();
  return result;
}

// Both lists of a stable-graph node as one range of far ends: a node's
// undirected neighbours straight from the lists the graph keeps.
class BothLists {
 public:
  using Adj = stable_graph_detail::Adj;
  BothLists(std::span<const Adj> out, std::span<const Adj> in) : out_(out), in_(in) {}
  // The position carries its list: the end of one list may be the very
  // address where the other one starts.
  class iterator {
   public:
    iterator(const Adj* p, const Adj* first_end, const Adj* second, bool in_second)
        : p_(p), first_end_(first_end), second_(second), in_second_(in_second) {}
    uint32_t operator*() const { return p_->peer; }
    iterator& operator++() {
      if (++p_ == first_end_ && !in_second_) p_ = second_, in_second_ = true;
      return *this;
    }
    bool operator!=(const iterator& o) const { return p_ != o.p_ || in_second_ != o.in_second_; }

   private:
    const Adj *p_, *first_end_, *second_;
    bool in_second_;
  };
  iterator begin() const {
    if (out_.empty()) return {in_.data(), nullptr, nullptr, true};
    return {out_.data(), out_.data() + out_.size(), in_.data(), false};
  }
  iterator end() const { return {in_.data() + in_.size(), nullptr, nullptr, true}; }

 private:
  std::span<const Adj> out_, in_;
};

// A source with at least this many pairs is searched once, outward until
// every one of its targets is reached; fewer pairs are met from both ends.
constexpr size_t kPairsPerSourceSearch = 3;

// The hop counts of `pairs` (node numbers below `bound`, kNoIndex for a node
// that is not there; no pair of one node twice), into out[i].
template <class Neighbors>
void hops_by_source(const std::vector<std::pair<uint32_t, uint32_t>>& pairs, size_t bound, Neighbors&& neighbors,
                    std::vector<std::optional<uint64_t>>& out) {
  std::vector<uint32_t> order;
  order.reserve(pairs.size());
  for (uint32_t i = 0; i < pairs.size(); ++i)
    if (pairs[i].first != kNoIndex && pairs[i].second != kNoIndex) order.push_back(i);
  if (order.empty()) return;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return pairs[a].first < pairs[b].first; });
  HopScratch w;
  w.flags.assign(bound, 0);
  // Per target of the current source: 0 not asked, 1 asked and not yet
  // reached, d + 1 reached at depth d.
  std::vector<uint32_t> want;
  for (size_t i = 0; i < order.size();) {
    const uint32_t s = pairs[order[i]].first;
    size_t j = i;
    while (j < order.size() && pairs[order[j]].first == s) ++j;
    if (j - i < kPairsPerSourceSearch) {
      for (size_t k = i; k < j; ++k) out[order[k]] = hops_between(s, pairs[order[k]].second, neighbors, w);
      i = j;
      continue;
    }
    if (want.empty()) want.assign(bound, 0);
    size_t remaining = 0;
    for (size_t k = i; k < j; ++k) {
      uint32_t& t = want[pairs[order[k]].second];
      if (t == 0) t = 1, ++remaining;
    }
    w.flags[s] = 1;
    w.noted.assign(1, s);
    w.front[0].assign(1, s);
    for (uint32_t depth = 1; remaining > 0 && !w.front[0].empty(); ++depth) {
      w.next.clear();
      for (uint32_t v : w.front[0]) {
        for (uint32_t u : neighbors(v)) {
          if (w.flags[u]) continue;
          w.flags[u] = 1;
          w.noted.push_back(u);
          w.next.push_back(u);
          if (want[u] == 1) {
            want[u] = depth + 1;
            if (--remaining == 0) break;
          }
        }
        if (remaining == 0) break;
      }
      w.front[0].swap(w.next);
    }
    for (size_t k = i; k < j; ++k) {
      const uint32_t d = want[pairs[order[k]].second];
      if (d > 1) out[order[k]] = d - 1;
    }
    for (size_t k = i; k < j; ++k) want[pairs[order[k]].second] = 0;
    for (uint32_t p : w.noted) w.flags[p] = 0;
    w.noted.clear();
    i = j;
  }
}

}  // namespace

// ---- edge weights ----------------------------------------------------------------------

EdgeWeight edge_weight_of(const GraphBackend& g, EdgeIndex e, InternedKey key) {
  const std::optional<ValueView> v = g.edge_property(e, key);
  return edge_weight_of_value(v ? &v->get() : nullptr);
}

EdgeWeight edge_weight_of_value(const Value* v) {
  if (!v) return {};
  switch (v->tag()) {
    case ValueTag::Float64: return {v->as_float64(), v->as_float64() < 0.0};
    case ValueTag::Int64: return {static_cast<double>(v->as_int64()), v->as_int64() < 0};
    case ValueTag::UniqueId: return {static_cast<double>(v->as_unique_id()), false};
    default: return {};
  }
}

// ---- deadlines -------------------------------------------------------------------------

Deadline deadline_from_timeout_ms(std::optional<uint64_t> timeout_ms) {
  if (!timeout_ms || *timeout_ms == 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const auto wanted = std::chrono::milliseconds(std::min<uint64_t>(*timeout_ms, INT64_MAX / 1000000));
  if (wanted >= room) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wanted);
}

bool deadline_passed(const Deadline& deadline) {
  return deadline && std::chrono::steady_clock::now() > *deadline;
}

// ---- graph access -------------------------------------------------------------------

ConnectionTypeFilter connection_type_keys(const std::optional<std::vector<std::string>>& names) {
  ConnectionTypeFilter f;
  if (!names) return f;
  f.keys.emplace();
  f.keys->reserve(names->size());
  for (const std::string& n : *names) f.keys->push_back(intern_key(n));
  return f;
}

ViaTypes via_type_set(const std::optional<std::vector<std::string>>& names) {
  ViaTypes v;
  if (names) v.names.emplace(names->begin(), names->end());
  return v;
}

namespace {

// Calls fn(peer) for every edge of the node that passes the filter, in
// either direction (repeats and storage order kept).
template <class Fn>
void for_each_filtered_peer(const GraphBackend& g, NodeIndex node, const ConnectionTypeFilter& filter, Fn&& fn) {
  if (!filter.keys) {
    for (NodeIndex n : g.neighbors_undirected(node)) fn(n);
  } else if (filter.keys->empty()) {
    return;
  } else if (g.is_disk()) {
    // One typed run per key and direction, peers read straight from the
    // adjacency arrays; callers sort the peers, so the order of keys does
    // not matter.
    for (const InternedKey k : *filter.keys)
      for (const Direction dir : {Direction::Outgoing, Direction::Incoming})
        for (const PeerEdge& p : g.iter_peers_filtered(node, dir, k)) fn(p.peer);
  } else {
    for (const EdgeRef& e : g.edges_directed(node, Direction::Outgoing))
      if (filter.passes(e.weight->connection_type)) fn(e.target);
    for (const EdgeRef& e : g.edges_directed(node, Direction::Incoming))
      if (filter.passes(e.weight->connection_type)) fn(e.source);
  }
}

}  // namespace

void filtered_neighbors(const GraphBackend& g, NodeIndex node, const ConnectionTypeFilter& filter,
                        std::vector<NodeIndex>& out) {
  out.clear();
  for_each_filtered_peer(g, node, filter, [&](NodeIndex n) { out.push_back(n); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::vector<NodeIndex> filtered_neighbors(const GraphBackend& g, NodeIndex node, const ConnectionTypeFilter& filter) {
  std::vector<NodeIndex> out;
  filtered_neighbors(g, node, filter, out);
  return out;
}

std::vector<NodeIndex> outgoing_peers(const GraphBackend& g, NodeIndex node, std::optional<InternedKey> type) {
  std::vector<NodeIndex> out;
  if (!type) {
    for (NodeIndex n : g.neighbors_directed(node, Direction::Outgoing)) out.push_back(n);
  } else {
    for (const EdgeRef& e : g.edges_directed(node, Direction::Outgoing))
      if (e.weight->connection_type == *type) out.push_back(e.target);
  }
  return out;
}

bool node_type_allowed(const GraphBackend& g, const StringInterner& interner, NodeIndex node, const ViaTypes& via) {
  if (!via.names) return true;
  const NodeData* d = g.node_weight(node);
  if (!d) return false;
  const std::string& name = interner.resolve(d->node_type);
  return !via.names->empty() && via.names->contains(name);
}

std::optional<NodeFacts> node_facts(const GraphBackend& g, NodeIndex node) {
  if (g.is_disk()) {
    const std::optional<InternedKey> type = g.node_type_of(node);
    if (!type) return std::nullopt;
    return NodeFacts{*type, g.get_node_title(node).value_or(Value::null()), g.get_node_id(node).value_or(Value::null())};
  }
  const NodeData* d = g.node_weight(node);
  if (!d) return std::nullopt;
  return NodeFacts{d->node_type, d->title_view().to_owned(), d->id_view().to_owned()};
}

std::optional<NodeInfo> node_info(const GraphBackend& g, const StringInterner& interner, NodeIndex node) {
  std::optional<NodeFacts> f = node_facts(g, node);
  if (!f) return std::nullopt;
  NodeInfo info;
  info.node_type = interner.resolve(f->node_type);
  if (const std::string* s = f->title.if_string()) info.title = *s;
  else info.title = f->title.debug_text();
  info.id = std::move(f->id);
  return info;
}

std::vector<std::optional<std::string>> path_connection_types(const GraphBackend& g, const StringInterner& interner,
                                                              const std::vector<NodeIndex>& path) {
  std::vector<std::optional<std::string>> out;
  if (path.size() < 2) return out;
  out.reserve(path.size() - 1);
  auto first_edge = [&](NodeIndex from, NodeIndex to) -> const EdgeRecord* {
    for (const EdgeRef& e : g.edges(from))
      if (e.target == to) return e.weight;
    return nullptr;
  };
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const EdgeRecord* e = first_edge(path[i], path[i + 1]);
    if (!e) e = first_edge(path[i + 1], path[i]);
    if (e) out.emplace_back(interner.resolve(e->connection_type));
    else out.emplace_back(std::nullopt);
  }
  return out;
}

GraphError source_node_not_found(const Value& id, std::string_view t) { return not_found_error("Source node", id, t); }
GraphError target_node_not_found(const Value& id, std::string_view t) { return not_found_error("Target node", id, t); }
GraphError node_not_found(const Value& id, std::string_view t) { return not_found_error("Node", id, t); }

// ---- shortest paths -------------------------------------------------------------------

Search<Path> shortest_path_bfs(const GraphBackend& g, const StringInterner& interner, NodeIndex source,
                               NodeIndex target, const PathFilters& filters, const Deadline& deadline) {
  const ConnectionTypeFilter filter = connection_type_keys(filters.connection_types);
  const ViaTypes via = via_type_set(filters.via_types);
  if (source == target) return {SearchEnd::Found, Path{source}};
  const size_t bound = g.node_bound();
  if (source >= bound || target >= bound) return {};
  Predecessors pred(bound);
  std::deque<NodeIndex> queue;
  std::vector<NodeIndex> fresh;
  pred.set(source, source);
  queue.push_back(source);
  uint64_t taken = 0;
  while (!queue.empty()) {
    const NodeIndex v = queue.front();
    queue.pop_front();
    if (++taken % kSearchCheckInterval == 0 && deadline_passed(deadline)) return {SearchEnd::TimedOut, {}};
    // Taking the neighbours in ascending order only decides the order in
    // which the newly reached ones join the queue (each gets v as its
    // predecessor either way), so only those are sorted, not the whole list.
    fresh.clear();
    bool found = false;
    for_each_filtered_peer(g, v, filter, [&](NodeIndex w) {
      if (found || pred.contains(w)) return;
      if (w != target && !node_type_allowed(g, interner, w, via)) return;
      pred.set(w, v);
      if (w == target) found = true;
      else fresh.push_back(w);
    });
    if (found) return {SearchEnd::Found, trace_back(source, target, [&](NodeIndex n) { return pred.at(n); })};
    std::sort(fresh.begin(), fresh.end());
    queue.insert(queue.end(), fresh.begin(), fresh.end());
  }
  return {};
}

Result<Search<WeightedPath>> shortest_path_weighted(const GraphBackend& g, const StringInterner& interner,
                                                    NodeIndex source, NodeIndex target,
                                                    std::string_view weight_property, const PathFilters& filters,
                                                    const Deadline& deadline) {
  using Out = Search<WeightedPath>;
  if (source == target) return Out{SearchEnd::Found, WeightedPath{Path{source}, 0.0}};
  const ConnectionTypeFilter filter = connection_type_keys(filters.connection_types);
  const ViaTypes via = via_type_set(filters.via_types);
  const InternedKey key = intern_key(weight_property);
  const size_t bound = g.node_bound();
  std::vector<double> dist(bound, INFINITY);
  std::vector<NodeIndex> pred(bound, kNoIndex);
  struct Entry {
    double cost;
    NodeIndex node;
  };
  // The top is the smallest cost, and among equal costs the largest index.
  auto later = [](const Entry& a, const Entry& b) { return a.cost > b.cost || (a.cost == b.cost && a.node < b.node); };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> heap(later);
  if (source < bound) dist[source] = 0.0;
  heap.push({0.0, source});
  uint64_t taken = 0;
  while (!heap.empty()) {
    const Entry top = heap.top();
    heap.pop();
    const NodeIndex v = top.node;
    if (v < bound && top.cost > dist[v]) continue;
    if (v == target)
      return Out{SearchEnd::Found, WeightedPath{trace_back(source, target, [&](NodeIndex n) { return pred[n]; }),
                                                top.cost}};
    if (++taken % kSearchCheckInterval == 0 && deadline_passed(deadline)) return Out{SearchEnd::TimedOut, {}};
    // False when the edge's weight is negative.
    auto relax = [&](NodeIndex w, const EdgeWeight& wt) {
      if (w != target && !node_type_allowed(g, interner, w, via)) return true;
      if (wt.negative) return false;
      const double sum = top.cost + wt.value;
      if (w < bound && sum < dist[w]) {
        dist[w] = sum;
        pred[w] = v;
        heap.push({sum, w});
      }
      return true;
    };
    for (Direction dir : {Direction::Outgoing, Direction::Incoming}) {
      if (const DiskGraph* d = g.is_disk() ? g.as_disk() : nullptr) {
        // Peers and edge ids from the adjacency arrays, the type from the
        // edge record, the weight by edge index: no edge is materialised.
        for (const PeerEdge& p : g.iter_peers_filtered(v, dir, std::nullopt)) {
          const std::optional<InternedKey> type = disk_edge_type(*d, p.edge);
          if (!type || !filter.passes(*type)) continue;
          if (!relax(p.peer, edge_weight_of(g, p.edge, key)))
            return unexpected(negative_weight_error(g, p.edge, *type, key, weight_property, interner));
        }
        continue;
      }
      for (const EdgeRef& e : g.edges_directed(v, dir)) {
        if (!filter.passes(e.weight->connection_type)) continue;
        if (!relax(dir == Direction::Outgoing ? e.target : e.source, edge_weight_of(g, e.index, key)))
          return unexpected(negative_weight_error(g, e.index, e.weight->connection_type, key, weight_property,
                                                  interner));
      }
    }
  }
  return Out{};
}

bool are_connected(const GraphBackend& g, const StringInterner& interner, NodeIndex a, NodeIndex b) {
  return shortest_path_bfs(g, interner, a, b, PathFilters{}, std::nullopt).found();
}

Search<Path> shortest_path_cypher(const GraphBackend& g, NodeIndex source, NodeIndex target,
                                  std::optional<std::string_view> connection_type, const Deadline& deadline) {
  if (source == target) return {SearchEnd::Found, Path{source}};
  std::optional<InternedKey> key;
  if (connection_type) key = intern_key(*connection_type);
  const size_t bound = g.node_bound();
  if (source >= bound) return {};
  std::vector<uint8_t> reached(bound, 0);
  std::vector<NodeIndex> pred(bound, kNoIndex);
  std::deque<NodeIndex> queue;
  reached[source] = 1;
  queue.push_back(source);
  uint64_t taken = 0;
  while (!queue.empty()) {
    const NodeIndex v = queue.front();
    queue.pop_front();
    if (++taken % kSearchCheckInterval == 0 && deadline_passed(deadline)) return {SearchEnd::TimedOut, {}};
    for (NodeIndex w : outgoing_peers(g, v, key)) {
      if (w >= bound || reached[w]) continue;
      reached[w] = 1;
      pred[w] = v;
      queue.push_back(w);
      if (w == target)
        return {SearchEnd::Found, trace_back(source, target, [&](NodeIndex n) { return pred[n]; })};
    }
  }
  return {};
}

// ---- all paths ------------------------------------------------------------------------

Search<std::vector<Path>> all_paths(const GraphBackend& g, const StringInterner& interner, NodeIndex source,
                                    NodeIndex target, uint64_t max_hops, std::optional<uint64_t> max_results,
                                    const PathFilters& filters, const Deadline& deadline) {
  using Out = Search<std::vector<Path>>;
  const ConnectionTypeFilter filter = connection_type_keys(filters.connection_types);
  const ViaTypes via = via_type_set(filters.via_types);
  std::vector<Path> results;
  Path path{source};
  absl::flat_hash_set<NodeIndex> on_path{source};
  // One frame per node of the current path that still has neighbours to try.
  struct Frame {
    std::vector<NodeIndex> neighbors;
    size_t next = 0;
    uint64_t remaining = 0;
  };
  std::vector<Frame> stack;
  auto full = [&] { return max_results && results.size() >= *max_results; };
  // One step of the depth-first walk on the node just appended to the path:
  // false when the deadline has passed; a frame is pushed when the walk goes
  // on from the node.
  auto step = [&](NodeIndex v, uint64_t remaining) {
    if (full()) return true;
    if (deadline_passed(deadline)) return false;
    if (v == target) {
      results.push_back(path);
      return true;
    }
    if (remaining == 0) return true;
    stack.push_back(Frame{filtered_neighbors(g, v, filter), 0, remaining});
    return true;
  };
  auto leave = [&] {
    on_path.erase(path.back());
    path.pop_back();
  };
  if (!step(source, max_hops)) return Out{SearchEnd::TimedOut, {}};
  // A node whose step pushed no frame leaves the path at once.
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (full() || f.next >= f.neighbors.size()) {
      stack.pop_back();
      if (path.size() > 1) leave();
      continue;
    }
    const NodeIndex w = f.neighbors[f.next++];
    if (on_path.contains(w)) continue;
    if (w != target && !node_type_allowed(g, interner, w, via)) continue;
    const uint64_t remaining = f.remaining - 1;
    const size_t depth = stack.size();
    path.push_back(w);
    on_path.insert(w);
    if (!step(w, remaining)) return Out{SearchEnd::TimedOut, {}};
    if (stack.size() == depth) leave();
  }
  return Out{SearchEnd::Found, std::move(results)};
}

// ---- hop counts -----------------------------------------------------------------------

std::optional<uint64_t> hop_distance(const GraphBackend& g, NodeIndex source, NodeIndex target) {
  if (source == target) return 0;
  const size_t bound = g.node_bound();
  if (source >= bound || target >= bound) return std::nullopt;
  HopScratch scratch;
  scratch.flags.assign(bound, 0);
  return hops_between(source, target, [&](uint32_t v) { return g.neighbors_undirected(v); }, scratch);
}

namespace {

// The breadth-first reach of `starts` up to `hops` hops over `neighbors`,
// walking only nodes below `bound` (the others have no lists).
// `prefetch(v)` asks for the lists of a node a few turns ahead of their
// read: the frontier's nodes lie anywhere, and their misses overlap so.
template <class Neighbors, class Prefetch>
std::vector<NodeIndex> reach_within(std::span<const NodeIndex> starts, size_t bound, uint64_t hops,
                                    Neighbors&& neighbors, Prefetch&& prefetch) {
  constexpr size_t kAhead = 8;
  size_t size = bound;
  for (NodeIndex s : starts) size = std::max<size_t>(size, size_t{s} + 1);
  std::vector<uint64_t> seen((size + 63) / 64, 0);
  auto mark = [&](NodeIndex v) {
    uint64_t& word = seen[v >> 6];
    const uint64_t bit = uint64_t{1} << (v & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  };
  std::vector<NodeIndex> reached, frontier, next;
  for (NodeIndex s : starts)
    if (mark(s)) frontier.push_back(s);
  reached = frontier;
  for (uint64_t hop = 0; hop < hops && !frontier.empty(); ++hop) {
    next.clear();
    for (size_t i = 0; i < frontier.size(); ++i) {
      if (i + kAhead < frontier.size() && frontier[i + kAhead] < bound) prefetch(frontier[i + kAhead]);
      const NodeIndex u = frontier[i];
      if (u >= bound) continue;
      for (NodeIndex v : neighbors(u))
        if (mark(v)) next.push_back(v);
    }
    reached.insert(reached.end(), next.begin(), next.end());
    frontier.swap(next);
  }
  // Ascending: a few nodes are sorted, many read off the visited bits.
  if (reached.size() < seen.size()) {
    std::sort(reached.begin(), reached.end());
    return reached;
  }
  std::vector<NodeIndex> out;
  out.reserve(reached.size());
  for (size_t w = 0; w < seen.size(); ++w)
    for (uint64_t bits = seen[w]; bits; bits &= bits - 1)
      out.push_back(static_cast<NodeIndex>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
  return out;
}

}  // namespace

std::vector<NodeIndex> nodes_within_hops(const GraphBackend& g, std::span<const NodeIndex> starts, uint64_t hops) {
  if (g.has_stable_graph()) {
    const StableGraph& sg = g.as_stable_digraph();
    return reach_within(starts, sg.node_bound(), hops, [&](NodeIndex v) {
      if (!sg.contains_node(v)) return BothLists({}, {});  // a start whose node is gone
      return BothLists(sg.adjacency(v, Direction::Outgoing), sg.adjacency(v, Direction::Incoming));
    }, [&](NodeIndex v) { sg.prefetch_node(v); });
  }
  return reach_within(starts, g.node_bound(), hops, [&](NodeIndex v) { return g.neighbors_undirected(v); },
                      [](NodeIndex) {});
}

std::vector<std::optional<uint64_t>> batch_hop_distances(const GraphBackend& g,
                                                         const std::vector<std::pair<NodeIndex, NodeIndex>>& pairs) {
  std::vector<std::optional<uint64_t>> out(pairs.size());
  if (pairs.empty()) return out;
  // The pairs left to search, as node numbers of the adjacency searched;
  // a pair of one node is 0 hops and one with a missing end has none.
  std::vector<std::pair<uint32_t, uint32_t>> ends(pairs.size(), {kNoIndex, kNoIndex});
  auto number = [&](auto&& of) {
    for (size_t i = 0; i < pairs.size(); ++i) {
      const auto& [src, dst] = pairs[i];
      if (src == dst) out[i] = 0;
      else ends[i] = {of(src), of(dst)};
    }
  };
  if (g.has_stable_graph()) {
    // The memory forms keep both lists of every node: searched in place,
    // with nothing built per call.
    const StableGraph& sg = g.as_stable_digraph();
    number([&](NodeIndex n) { return sg.contains_node(n) ? n : kNoIndex; });
    hops_by_source(ends, sg.node_bound(), [&](uint32_t v) {
      return BothLists(sg.adjacency(v, Direction::Outgoing), sg.adjacency(v, Direction::Incoming));
    }, out);
    return out;
  }
  const NodePositions pos = node_positions(g);
  const PositionAdjacency adj = position_adjacency(g, pos, ConnectionTypeFilter{}, EdgeSides::Both);
  number([&](NodeIndex n) { return pos.of(n); });
  hops_by_source(ends, pos.size(), [&](uint32_t p) { return adj[p]; }, out);
  return out;
}

// ---- connected components -------------------------------------------------------------

namespace {

// Union-find over positions that many threads may join at once. A root is
// the smallest position of its set: a link hangs the larger of two roots
// under the smaller by compare-and-swap, so a parent is never above its
// child and every find ends. Finds halve their paths with plain stores; a
// stale parent is still an ancestor, so a lost store only costs a step.
// The sets do not depend on the order of the links, so neither does the
// result.
class ConcurrentUnionFind {
 public:
  explicit ConcurrentUnionFind(size_t n) : parent_(n) {
    for (size_t p = 0; p < n; ++p) parent_[p].store(static_cast<uint32_t>(p), std::memory_order_relaxed);
  }
  // Asks for x's parent ahead of a find that starts there.
  void prefetch(uint32_t x) const { __builtin_prefetch(&parent_[x]); }
  uint32_t find(uint32_t x) {
    for (;;) {
      const uint32_t p = parent_[x].load(std::memory_order_relaxed);
      if (p == x) return x;
      const uint32_t gp = parent_[p].load(std::memory_order_relaxed);
      if (gp != p) parent_[x].store(gp, std::memory_order_relaxed);
      x = gp;
    }
  }
  void unite(uint32_t a, uint32_t b) {
    for (;;) {
      a = find(a);
      b = find(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);
      uint32_t expected = a;
      if (parent_[a].compare_exchange_strong(expected, b, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
    }
  }

 private:
  std::vector<std::atomic<uint32_t>> parent_;
};

// Edges of a memory graph joined per piece on the pool; below this many
// edge slots one thread does it.
constexpr size_t kComponentPiece = size_t{1} << 16;
// The nodes sampled to name the large component, the peers each node is
// first joined to, and the nodes per run on the pool.
constexpr size_t kComponentSample = 1024;
constexpr size_t kFirstPeers = 2;
constexpr size_t kComponentNodeRun = 4096;

}  // namespace

Result<std::vector<Component>> connected_components(const GraphBackend& g, const Deadline& deadline) {
  std::vector<NodeIndex> nodes = GraphBackend::collect_node_indices(g.node_indices());
  std::vector<Component> out;
  const size_t n = nodes.size();
  if (n == 0) return out;
  const size_t bound = g.node_bound();
  // Every slot live and listed in index order: a node's position is its
  // index, with no map to read.
  const bool dense = n == bound && std::is_sorted(nodes.begin(), nodes.end());
  std::vector<uint32_t> position(dense ? 0 : bound, kNoIndex);
  for (size_t p = 0; !dense && p < n; ++p) position[nodes[p]] = static_cast<uint32_t>(p);
  const auto position_of = [&](NodeIndex v) { return v >= bound ? kNoIndex : dense ? v : position[v]; };
  ConcurrentUnionFind sets(n);
  bool finished = true;
  if (g.has_stable_graph() && g.as_stable_digraph().edge_slot_count() > kComponentPiece &&
      n >= kComponentSample) {
    // Most connections join two nodes of one large component. Each node is
    // first joined to its first few peers (out, then in), which puts most of
    // that component together; a sample of the nodes names it; then only
    // the nodes outside it walk all their connections. A connection both of
    // whose ends are in the large component by then joins nothing new, and
    // one with an end outside is walked from that end.
    const StableGraph& sg = g.as_stable_digraph();
    std::atomic<bool> timed_out{false};
    auto peers_of = [&](uint32_t node, auto&& fn) {
      for (Direction d : {Direction::Outgoing, Direction::Incoming})
        for (const auto& adj : sg.adjacency(node, d))
          if (!fn(adj.peer)) return;
    };
    auto ranges = [&](auto&& body) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kComponentNodeRun), [&](const tbb::blocked_range<size_t>& r) {
        if (timed_out.load(std::memory_order_relaxed)) return;
        if (deadline && deadline_passed(deadline)) {
          timed_out.store(true, std::memory_order_relaxed);
          return;
        }
        body(r.begin(), r.end());
      });
    };
    auto pieces = [&](auto&& body) {
      ranges([&](size_t lo, size_t hi) {
        for (size_t p = lo; p < hi; ++p) body(static_cast<uint32_t>(p));
      });
    };
    // The first links go out in batches: the parents of a batch's peers
    // (scattered over the whole array) are asked for before any is joined,
    // so their cache misses overlap instead of queueing one by one.
    ranges([&](size_t lo, size_t hi) {
      constexpr size_t kBatch = 64;
      uint32_t from[kBatch], to[kBatch];
      size_t k = 0;
      auto flush = [&] {
        for (size_t i = 0; i < k; ++i) sets.prefetch(to[i]);
        for (size_t i = 0; i < k; ++i) sets.unite(from[i], to[i]);
        k = 0;
      };
      for (size_t p = lo; p < hi; ++p) {
        size_t taken = 0;
        peers_of(nodes[p], [&](NodeIndex peer) {
          if (const uint32_t q = position_of(peer); q != kNoIndex) from[k] = static_cast<uint32_t>(p), to[k++] = q;
          return ++taken < kFirstPeers;
        });
        if (k + kFirstPeers > kBatch) flush();
      }
      flush();
    });
    absl::flat_hash_map<uint32_t, uint32_t> seen;
    uint32_t large = kNoIndex, most = 0;
    for (size_t i = 0; i < kComponentSample; ++i) {
      const uint32_t r = sets.find(static_cast<uint32_t>(i * n / kComponentSample));
      if (++seen[r] > most) most = seen[r], large = r;
    }
    pieces([&](uint32_t p) {
      if (sets.find(p) == large) return;
      peers_of(nodes[p], [&](NodeIndex peer) {
        if (const uint32_t q = position_of(peer); q != kNoIndex) sets.unite(p, q);
        return true;
      });
    });
    finished = !timed_out.load();
  } else if (g.has_stable_graph() && g.as_stable_digraph().edge_slot_count() > kComponentPiece) {
    // The edge slots of a memory or mapped graph, piece by piece on the pool.
    const std::vector<StableGraph::EdgeEnds>& ends = g.as_stable_digraph().edge_ends();
    const size_t pieces = (ends.size() + kComponentPiece - 1) / kComponentPiece;
    std::atomic<bool> timed_out{false};
    tbb::parallel_for(size_t{0}, pieces, [&](size_t c) {
      if (timed_out.load(std::memory_order_relaxed)) return;
      if (deadline && deadline_passed(deadline)) {
        timed_out.store(true, std::memory_order_relaxed);
        return;
      }
      const size_t hi = std::min(ends.size(), (c + 1) * kComponentPiece);
      for (size_t e = c * kComponentPiece; e < hi; ++e) {
        if (!ends[e].occupied()) continue;
        const uint32_t ps = position_of(ends[e].source()), pt = position_of(ends[e].target());
        if (ps != kNoIndex && pt != kNoIndex) sets.unite(ps, pt);
      }
    });
    finished = !timed_out.load();
  } else {
    uint64_t count = 0;
    finished = for_each_edge_key(g, [&](const EdgeKeyItem& e) {
      if (deadline && ++count % kComponentCheckInterval == 0 && deadline_passed(deadline)) return false;
      const uint32_t ps = position_of(e.source), pt = position_of(e.target);
      if (ps != kNoIndex && pt != kNoIndex) sets.unite(ps, pt);
      return true;
    });
  }
  if (!finished) return unexpected(GraphError::invalid(std::string(kAlgorithmTimedOut)));
  // Group by root in position order, so nodes keep storage order inside a
  // component and the table is walked in a fixed order.
  // The roots are found first (on the pool for a large graph) and counted,
  // so each component's list is made at its size.
  std::vector<uint32_t> root(n);
  auto find_roots = [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) root[p] = sets.find(static_cast<uint32_t>(p));
  };
  if (n >= 2 * kComponentNodeRun)
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kComponentNodeRun),
                      [&](const tbb::blocked_range<size_t>& r) { find_roots(r.begin(), r.end()); });
  else
    find_roots(0, n);
  std::vector<uint32_t> slot(n, kNoIndex);
  std::vector<size_t> sizes;
  for (size_t p = 0; p < n; ++p) {
    uint32_t& c = slot[root[p]];
    if (c == kNoIndex) c = static_cast<uint32_t>(sizes.size()), sizes.push_back(0);
    ++sizes[c];
  }
  out.resize(sizes.size());
  for (size_t c = 0; c < sizes.size(); ++c) out[c].reserve(sizes[c]);
  for (size_t p = 0; p < n; ++p) out[slot[root[p]]].push_back(nodes[p]);
  std::stable_sort(out.begin(), out.end(), [](const Component& a, const Component& b) { return a.size() > b.size(); });
  return out;
}

std::vector<Component> strongly_connected_components(const GraphBackend& g) {
  const size_t bound = g.node_bound();
  std::vector<uint8_t> discovered(bound, 0), finished(bound, 0);
  std::vector<NodeIndex> stack, order;
  // First walk, over the reversed graph: the finish order.
  for (NodeIndex start : g.node_indices()) {
    if (discovered[start]) continue;
    stack.push_back(start);
    while (!stack.empty()) {
      const NodeIndex v = stack.back();
      if (!discovered[v]) {
        discovered[v] = 1;
        for (const NodeIndex source : g.neighbors_directed(v, Direction::Incoming))
          if (source < bound && !discovered[source]) stack.push_back(source);
      } else {
        stack.pop_back();
        if (!finished[v]) {
          finished[v] = 1;
          order.push_back(v);
        }
      }
    }
  }
  // Second walk, along the connections, in reverse finish order.
  std::fill(discovered.begin(), discovered.end(), 0);
  std::vector<Component> out;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (discovered[*it]) continue;
    Component comp;
    stack.push_back(*it);
    while (!stack.empty()) {
      const NodeIndex v = stack.back();
      stack.pop_back();
      if (discovered[v]) continue;
      discovered[v] = 1;
      for (const NodeIndex target : g.neighbors_directed(v, Direction::Outgoing))
        if (target < bound && !discovered[target]) stack.push_back(target);
      comp.push_back(v);
    }
    out.push_back(std::move(comp));
  }
  return out;
}

}  // namespace ombrix::algo
