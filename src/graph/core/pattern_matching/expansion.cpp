// One connection step of a pattern match: a single hop, or a breadth-first
// walk over a hop range in its path form or its cheaper reachability form.
#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/core/pattern_matching/element_tests.h"
#include "graph/core/pattern_matching/connection_reuse.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/dir_graph.h"
#include "graph/storage/disk/read_step.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix {
namespace {

constexpr uint64_t kPopCheckInterval = 512;
// Connections read between two looks at the clock: well under a millisecond.
constexpr uint64_t kEdgeCheckInterval = uint64_t{1} << 14;

bool past(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() > *deadline; }

// Visited marks of the reachability walk: one stamp per node, reused by
// every walk of the same thread. A walk takes a fresh epoch instead of
// clearing, so it costs nothing per graph node once the array has grown.
class VisitStamps {
 public:
  uint32_t fresh_epoch(size_t nodes) {
    if (stamps_.size() < nodes) stamps_.resize(nodes, 0);
    if (epoch_ == std::numeric_limits<uint32_t>::max()) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      epoch_ = 0;
    }
    return ++epoch_;
  }
  // True when the node was not yet marked in this epoch (and marks it).
  bool mark(uint32_t node, uint32_t epoch) {
    if (node >= stamps_.size()) stamps_.resize(size_t{node} + 1, 0);
    if (stamps_[node] == epoch) return false;
    stamps_[node] = epoch;
    return true;
  }

 private:
  std::vector<uint32_t> stamps_;
  uint32_t epoch_ = 0;
};

thread_local VisitStamps t_stamps;

struct Step {
  Step(const MatchContext& c, const DirGraph& graph, uint32_t from, const EdgePattern& e, const NodePattern& t,
       const ConnectionTypeTest& tt, std::span<const uint32_t> taken = {})
      : ctx(c), g(graph), source(from), edge(e), target(t), types(tt), used(taken) {
    if (target.node_type) target_type = intern_key(*target.node_type);
    // A typed target's property keys resolved once for its type rather
    // than once per node reached.
    if (target.node_type && target.properties) typed.emplace(graph, *target.node_type, *target.properties);
  }

  const MatchContext& ctx;
  const DirGraph& g;
  uint32_t source;
  const EdgePattern& edge;
  const NodePattern& target;
  const ConnectionTypeTest& types;
  // Connections the pattern bound before this step: never taken again.
  std::span<const uint32_t> used;
  // The target's type, interned once per step rather than once per node.
  std::optional<InternedKey> target_type;
  std::optional<NodePropertyTest> typed;

  // The directions the step walks, in its order (no allocation: a step
  // asks for them once per node it walks from).
  struct Directions {
    Direction d[2];
    size_t n;
    const Direction* begin() const { return d; }
    const Direction* end() const { return d + n; }
    size_t size() const { return n; }
    Direction operator[](size_t i) const { return d[i]; }
  };
  Directions directions() const {
    switch (edge.direction) {
      case PatternDirection::Outgoing: return {{Direction::Outgoing, Direction::Outgoing}, 1};
      case PatternDirection::Incoming: return {{Direction::Incoming, Direction::Incoming}, 1};
      case PatternDirection::Both: break;
    }
    return {{Direction::Outgoing, Direction::Incoming}, 2};
  }

  bool type_ok(InternedKey t) const { return types.passes(t); }

  bool unused(uint32_t edge_index) const { return std::find(used.begin(), used.end(), edge_index) == used.end(); }

  bool edge_props_ok(uint32_t edge_index) const {
    return !edge.properties || edge_properties_match(ctx.params, g.graph, edge_index, *edge.properties);
  }

  // When the type test may be skipped, a node of the target type still
  // takes the resolved test and only a node of another type the general one.
  bool target_ok(uint32_t node, bool skip_type) const {
    if (!skip_type && target_type && g.graph.node_type_of(node) != target_type) return false;
    if (!target.properties) return true;
    if (typed && (!skip_type || g.graph.node_type_of(node) == target_type)) return typed->matches(ctx.params, node);
    return node_matches_pattern(g, ctx.params, node, *target.properties);
  }

  // The zero-hop result is type-tested even when the planner lets reached
  // nodes skip it: the source was never reached over this connection.
  void zero_hop(std::vector<Expansion>& out) const {
    if (target_ok(source, false))
      out.push_back(Expansion{source, MatchBinding{MatchBinding::Path{{}, 0, source, source}}});
  }
};

// Whether the step may take connection `ref` walked along `incoming`, the
// node it reaches aside.
bool connection_ok(const Step& s, const EdgeRef& ref, bool incoming) {
  const EdgeRecord& e = *ref.weight;
  if (!s.type_ok(e.connection_type)) return false;
  if (s.edge.edge_filter) {
    bool start_is_peer = incoming != (s.edge.edge_filter->anchor == FilterAnchor::Target);
    if (!edge_filter_matches(s.edge.edge_filter->predicate, e.connection_type, start_is_peer, ref.source,
                             ref.target, s.g.graph, ref.index))
      return false;
  }
  return s.edge_props_ok(ref.index);
}

// Whether the step takes connection `ref` walked along `incoming` (the peer
// being the end it reaches).
bool takes(const Step& s, const EdgeRef& ref, bool incoming) {
  return s.unused(ref.index) && connection_ok(s, ref, incoming) && s.target_ok(incoming ? ref.source : ref.target, s.edge.skip_target_type_check);
}

// Calls f(ref, peer) for every connection of the source that the step
// takes, in the step's order, until f returns false.
template <class F>
void for_each_hop(const Step& s, F&& f) {
  for (Direction dir : s.directions()) {
    bool incoming = dir == Direction::Incoming;
    // A connection's record is read within its own pass (f copies what it keeps).
    DiskReadStep step(s.g.graph);
    for (EdgeRef ref : s.g.graph.edges_directed_filtered(s.source, dir, s.types.single)) {
      DiskReadStep::Pass pass(step);
      if (!takes(s, ref, incoming)) continue;
      if (!f(ref, incoming ? ref.source : ref.target)) return;
    }
  }
}

MatchResult<std::vector<Expansion>> single_hop(const Step& s, std::optional<size_t> limit) {
  std::vector<Expansion> out;
  if (limit && *limit == 0) return out;
  for_each_hop(s, [&](const EdgeRef& ref, uint32_t peer) {
    const EdgeRecord& e = *ref.weight;
    MatchBinding::Edge b;
    if (s.edge.variable) b.properties = resolve_edge_property_map(s.g.graph, ref.index, s.g.interner);
    b.connection_type = e.connection_type;
    b.source_idx = s.source;
    b.target_idx = peer;
    b.edge_index = ref.index;
    out.push_back(Expansion{peer, MatchBinding{std::move(b)}});
    return !(limit && out.size() >= *limit);
  });
  return out;
}

// Calls f(peer, edge index, type) for every connection of `node` that passes
// the type and property tests; false when the deadline passed.
template <class F>
bool walk_connections(const Step& s, uint32_t node, F&& f) {
  for (Direction dir : s.directions()) {
    bool incoming = dir == Direction::Incoming;
    uint64_t seen = 0;
    DiskReadStep step(s.g.graph);
    for (EdgeRef ref : s.g.graph.edges_directed_filtered(node, dir, s.types.single)) {
      DiskReadStep::Pass pass(step);
      if (++seen % kEdgeCheckInterval == 0 && past(s.ctx.deadline)) return false;
      const EdgeRecord& e = *ref.weight;
      if (!s.type_ok(e.connection_type) || !s.edge_props_ok(ref.index) || !s.unused(ref.index)) continue;
      f(incoming ? ref.source : ref.target, ref.index, e.connection_type);
    }
  }
  return true;
}

// The prefixes of the trails a hop-range walk has taken, as a tree: each
// record is one connection added to its parent's trail. The records are
// appended in breadth-first order, so the vector is also the walk's queue.
struct TrailRecord {
  uint32_t node;
  uint32_t edge;
  InternedKey type;
  uint32_t parent;  // kNoParent for the trails of one connection
  uint32_t hops;
};
constexpr uint32_t kNoParent = std::numeric_limits<uint32_t>::max();

// Whether the trail ending in record `at` took connection `edge` (one look
// per connection of the trail: trails are as short as the hop range).
bool trail_takes(const std::vector<TrailRecord>& trails, uint32_t at, uint32_t edge) {
  for (uint32_t i = at; i != kNoParent; i = trails[i].parent)
    if (trails[i].edge == edge) return true;
  return false;
}

// Walks every trail (no connection twice) of 1..max connections from the
// source, breadth-first, calling found(record index) for each; a trail of
// `max` connections is not extended. False when the deadline passed (or
// the records outgrew their 32-bit links, far past any memory limit).
template <class Found>
bool walk_trails(const Step& s, uint64_t max, std::vector<TrailRecord>& trails, Found&& found) {
  trails.clear();
  if (max == 0) return true;
  uint64_t pops = 0;
  auto grow = [&](uint32_t from, uint32_t node, uint32_t hops) {
    return walk_connections(s, node, [&](uint32_t peer, uint32_t edge, InternedKey type) {
      if (from != kNoParent && trail_takes(trails, from, edge)) return;
      trails.push_back(TrailRecord{peer, edge, type, from, hops + 1});
      found(static_cast<uint32_t>(trails.size() - 1));
    });
  };
  if (!grow(kNoParent, s.source, 0)) return false;
  for (size_t i = 0; i < trails.size(); ++i) {
    if (++pops % kPopCheckInterval == 0 && past(s.ctx.deadline)) return false;
    const TrailRecord at = trails[i];
    if (at.hops >= max) continue;
    if (trails.size() >= std::numeric_limits<uint32_t>::max() - 1) return false;
    if (!grow(static_cast<uint32_t>(i), at.node, at.hops)) return false;
  }
  return true;
}

// A shortest trail back to the source of a reachability walk: the shortest
// closed trail through the source, as the breadth-first walk finds it.
// Walking one direction, the first connection back to the source closes
// one (the tree path to its start and that connection share no
// connection). Walking both, each node also keeps the connection it was
// reached over and the first connection of its tree path: a connection
// other than a node's own tree connection that leads back to the source,
// or joins two nodes whose tree paths leave the source over different
// connections, closes a trail of (both depths + 1) connections, and the
// smallest of these is the shortest closed trail through the source.
struct ReturnWatch {
  bool both = false;
  std::vector<uint32_t> depth, tree_edge, branch;
  void reached(uint32_t node, uint32_t from, uint32_t edge, uint32_t d, uint32_t source) {
    if (!both) return;
    if (depth.size() <= node) {
      depth.resize(size_t{node} + 1);
      tree_edge.resize(size_t{node} + 1);
      branch.resize(size_t{node} + 1);
    }
    depth[node] = d;
    tree_edge[node] = edge;
    branch[node] = from == source ? edge : branch[from];
  }
  // The length of the closed trail connection `edge` from `from` (depth d)
  // to the already reached `peer` closes, or none.
  std::optional<uint64_t> closes(uint32_t from, uint32_t peer, uint32_t edge, uint64_t d, uint32_t source) const {
    if (peer == source) {
      if (from == source || !both || tree_edge[from] != edge) return d + 1;
      return std::nullopt;
    }
    if (!both || peer == from) return std::nullopt;
    if (from == source) return tree_edge[peer] == edge ? std::nullopt : std::optional<uint64_t>(2);
    if (branch[from] == branch[peer]) return std::nullopt;
    return d + depth[peer] + 1;
  }
};

thread_local ReturnWatch t_watch;
thread_local std::vector<TrailRecord> t_trails;

// The distinct end nodes of the trails of min..max connections, each once,
// in the order the walk first reaches them; the source too when a trail
// of that length returns to it.
//
// With a lower bound of 0 or 1 one breadth-first walk with visited marks
// answers: a shortest walk to a node is a trail, so every node it reaches
// within max hops is an end, and the source is one when the shortest
// closed trail through it is short enough (ReturnWatch). With a higher
// bound a node may be an end only over a longer trail than its shortest
// one, so the walk follows every trail with its own hop count.
MatchResult<std::vector<Expansion>> reachability(const Step& s, uint64_t min, uint64_t max) {
  std::vector<Expansion> out;
  if (min == 0) s.zero_hop(out);
  if (min > max) return out;
  VisitStamps& stamps = t_stamps;
  const uint32_t epoch = stamps.fresh_epoch(s.g.graph.node_bound());
  auto report = [&](uint32_t node, uint64_t hops) {
    if (s.target_ok(node, s.edge.skip_target_type_check))
      out.push_back(Expansion{node, MatchBinding{MatchBinding::Path{{}, hops, s.source, node}}});
  };
  if (min >= 2) {
    std::vector<TrailRecord>& trails = t_trails;
    bool alive = walk_trails(s, max, trails, [&](uint32_t i) {
      const TrailRecord& t = trails[i];
      if (t.hops >= min && stamps.mark(t.node, epoch)) report(t.node, t.hops);
    });
    trails.clear();
    if (!alive) return query_timed_out();
    return out;
  }
  stamps.mark(s.source, epoch);
  ReturnWatch& watch = t_watch;
  watch.both = min == 1 && s.edge.direction == PatternDirection::Both;
  bool returned = min == 0;  // the zero-hop result already holds the source
  uint64_t pops = 0;
  std::deque<std::pair<uint32_t, uint64_t>> queue;
  queue.emplace_back(s.source, 0);
  while (!queue.empty()) {
    auto [node, d] = queue.front();
    queue.pop_front();
    if (++pops % kPopCheckInterval == 0 && past(s.ctx.deadline)) return query_timed_out();
    if (d >= max) continue;
    const uint64_t nd = d + 1;
    const uint32_t from = node;  // clang 14 cannot capture a structured binding
    const uint64_t depth = d;
    bool alive = walk_connections(s, node, [&](uint32_t peer, uint32_t edge, InternedKey) {
      if (!stamps.mark(peer, epoch)) {
        if (returned) return;
        if (peer != s.source && !watch.both) return;
        if (auto closed = watch.closes(from, peer, edge, depth, s.source); closed && *closed <= max) {
          returned = true;
          report(s.source, *closed);
        }
        return;
      }
      watch.reached(peer, from, edge, static_cast<uint32_t>(nd), s.source);
      if (nd >= min) report(peer, nd);
      if (nd < max) queue.emplace_back(peer, nd);
    });
    if (!alive) return query_timed_out();
  }
  return out;
}

// Every trail of min..max connections, breadth-first: each path takes each
// connection once (going out and back over one connection is no path of
// two hops), and every step names the connection it took.
MatchResult<std::vector<Expansion>> with_paths(const Step& s, uint64_t min, uint64_t max) {
  std::vector<Expansion> out;
  if (min == 0) s.zero_hop(out);
  if (min > max) return out;
  std::vector<TrailRecord>& trails = t_trails;
  bool alive = walk_trails(s, max, trails, [&](uint32_t i) {
    const TrailRecord& t = trails[i];
    if (t.hops < min || !s.target_ok(t.node, s.edge.skip_target_type_check)) return;
    std::vector<PathStep> path(t.hops);
    for (uint32_t j = i, k = t.hops; j != kNoParent; j = trails[j].parent)
      path[--k] = PathStep{trails[j].node, trails[j].type, trails[j].edge};
    out.push_back(Expansion{t.node, MatchBinding{MatchBinding::Path{std::move(path), t.hops, s.source, t.node}}});
  });
  trails.clear();
  if (!alive) return query_timed_out();
  return out;
}

}  // namespace

namespace {

// Whether each connection type the graph knows passes `t`. The known types
// are the set has_connection_type answers from (every writer adds a new
// type to it; a removal empties it, and an empty set proves nothing) and the
// recorded metadata; both must pass.
bool every_connection_passes(const DirGraph& g, const ConnectionTypeTest& t) {
  if (!t.typed) return true;
  if (g.connection_types.empty()) return false;
  for (InternedKey k : g.connection_types)
    if (!t.passes(k)) return false;
  for (const auto& [name, info] : g.connection_type_metadata)
    if (!t.passes(intern_key(name))) return false;
  return true;
}

}  // namespace

ConnectionTypeTest connection_type_test(const DirGraph& g, const EdgePattern& edge) {
  ConnectionTypeTest t;
  if (edge.connection_types) {
    t.any_known = false;
    for (const std::string& name : *edge.connection_types) {
      t.any_known = t.any_known || g.has_connection_type(name);
      t.alternatives.push_back(intern_key(name));
    }
    t.typed = true;
  } else if (edge.connection_type) {
    t.any_known = g.has_connection_type(*edge.connection_type);
    t.single = intern_key(*edge.connection_type);
    t.typed = true;
  }
  t.every_connection = every_connection_passes(g, t);
  return t;
}

MatchResult<std::vector<Expansion>> pattern_expand(const MatchContext& ctx, uint32_t source,
                                                   const EdgePattern& edge, const NodePattern& target,
                                                   std::optional<size_t> limit) {
  return pattern_expand(ctx, source, edge, target, limit, connection_type_test(*ctx.graph, edge));
}

MatchResult<std::vector<Expansion>> pattern_expand(const MatchContext& ctx, uint32_t source,
                                                   const EdgePattern& edge, const NodePattern& target,
                                                   std::optional<size_t> limit, const ConnectionTypeTest& types) {
  return pattern_expand_avoiding(ctx, source, edge, target, limit, types, {});
}

namespace {

// f(peer) for each direction of the step that leaves `from` along `ref`
// and takes it: the ways one given connection serves the step.
template <class F>
void over_connection(const Step& s, uint32_t from, const EdgeRef& ref, F&& f) {
  for (Direction dir : s.directions()) {
    const bool incoming = dir == Direction::Incoming;
    if ((incoming ? ref.target : ref.source) != from) continue;
    if (takes(s, ref, incoming)) f(incoming ? ref.source : ref.target);
  }
}

// The repeated ways from one start over its own connections, into `count`
// and `ways`.
void repeats_from(const Step& first, const Step& second, uint32_t start, uint64_t& count,
                  std::vector<std::array<uint32_t, 3>>* ways) {
  for (Direction dir : first.directions()) {
    const bool incoming = dir == Direction::Incoming;
    DiskReadStep step(first.g.graph);
    for (EdgeRef ref : first.g.graph.edges_directed_filtered(start, dir, first.types.single)) {
      DiskReadStep::Pass pass(step);
      if (!takes(first, ref, incoming)) continue;
      const uint32_t mid = incoming ? ref.source : ref.target;
      over_connection(second, mid, ref, [&](uint32_t end) {
        ++count;
        if (ways) ways->push_back({start, mid, end});
      });
    }
  }
}

}  // namespace

MatchResult<uint64_t> repeated_hop_ways(const MatchContext& ctx, std::span<const uint32_t> starts,
                                        const EdgePattern& first, const NodePattern& middle,
                                        const ConnectionTypeTest& first_types, const EdgePattern& second,
                                        const NodePattern& end, const ConnectionTypeTest& second_types,
                                        const std::vector<uint32_t>* loops,
                                        std::vector<std::array<uint32_t, 3>>* ways) {
  if (!first_types.any_known || !second_types.any_known || first.var_length || second.var_length) return 0;
  const DirGraph& g = *ctx.graph;
  const Step one{ctx, g, 0, first, middle, first_types, {}};
  const Step two{ctx, g, 0, second, end, second_types, {}};
  uint64_t count = 0;
  if (loops) {
    // Only a self-loop can serve both steps: look at the starts that have one.
    absl::flat_hash_map<uint32_t, std::vector<uint32_t>> at;
    for (uint32_t e : *loops)
      if (auto ends = g.graph.edge_endpoints(e); ends && ends->first == ends->second) at[ends->first].push_back(e);
    if (at.empty()) return 0;
    for (uint32_t start : starts) {
      auto it = at.find(start);
      if (it == at.end()) continue;
      for (uint32_t e : it->second) {
        const EdgeRecord* weight = g.graph.edge_weight(e);
        if (!weight) continue;
        const EdgeRef ref{e, start, start, weight};
        over_connection(one, start, ref, [&](uint32_t mid) {
          over_connection(two, mid, ref, [&](uint32_t stop) {
            ++count;
            if (ways) ways->push_back({start, mid, stop});
          });
        });
      }
    }
    return count;
  }
  // Any connection may serve both steps (out and back over it): each
  // start's connections, in pieces on the worker pool when there are many
  // starts and the storage reads in parallel; the pieces' ways joined in
  // start order.
  const GraphBackend::Form form = g.graph.form();
  constexpr size_t kPiece = 1024;
  if (starts.size() < 4 * kPiece || (form != GraphBackend::Form::Memory && form != GraphBackend::Form::Mapped)) {
    size_t done = 0;
    for (uint32_t start : starts) {
      if (++done % kPiece == 0 && past(ctx.deadline)) return query_timed_out();
      repeats_from(one, two, start, count, ways);
    }
    return count;
  }
  const size_t pieces = (starts.size() + kPiece - 1) / kPiece;
  std::vector<uint64_t> counts(pieces, 0);
  std::vector<std::vector<std::array<uint32_t, 3>>> parts(ways ? pieces : 0);
  std::atomic<bool> late{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t piece = r.begin(); piece < r.end(); ++piece) {
      if (late.load(std::memory_order_relaxed)) return;
      if (past(ctx.deadline)) {
        late.store(true, std::memory_order_relaxed);
        return;
      }
      for (size_t i = piece * kPiece; i < std::min(starts.size(), (piece + 1) * kPiece); ++i)
        repeats_from(one, two, starts[i], counts[piece], ways ? &parts[piece] : nullptr);
    }
  });
  if (late.load()) return query_timed_out();
  for (size_t piece = 0; piece < pieces; ++piece) {
    count += counts[piece];
    if (ways) ways->insert(ways->end(), parts[piece].begin(), parts[piece].end());
  }
  return count;
}

MatchResult<std::vector<Expansion>> pattern_expand_avoiding(const MatchContext& ctx, uint32_t source,
                                                            const EdgePattern& edge, const NodePattern& target,
                                                            std::optional<size_t> limit,
                                                            const ConnectionTypeTest& types,
                                                            std::span<const uint32_t> used) {
  Step s{ctx, *ctx.graph, source, edge, target, types, used};
  if (!types.any_known) {
    // No connection passes the type test, but a range from 0 still ends
    // at the source itself.
    std::vector<Expansion> out;
    if (edge.var_length && edge.var_length->first == 0 && edge.var_length->first <= edge.var_length->second)
      s.zero_hop(out);
    return out;
  }
  if (!edge.var_length) return single_hop(s, limit);
  auto [min, max] = *edge.var_length;
  if (!edge.needs_path_info) return reachability(s, min, max);
  // Without a variable or an anonymous path to bind, the path still decides
  // which nodes a path that takes no connection twice reaches, and the
  // matcher keeps its connections apart from the pattern's other steps.
  return with_paths(s, min, max);
}

namespace {

// The per-type lists of the step's directions, in the step's order: a step
// over one connection type with no test on the connection reads them, once
// walks like this one have read enough connections record by record to pay
// for them (same peers, same order). Nothing when the step does not take
// that form or the lists are not built.
struct StepLists {
  std::shared_ptr<const TypedAdjacency> of[2];
  size_t count = 0;  // 0: the step reads the connection records
  const std::shared_ptr<const TypedAdjacency>* begin() const { return of; }
  const std::shared_ptr<const TypedAdjacency>* end() const { return of + count; }
};

MatchResult<StepLists> step_lists(const Step& s) {
  StepLists lists;
  if (s.edge.edge_filter || s.edge.properties || !s.types.typed || !s.types.single) return lists;
  const uint64_t hops = s.edge.var_length ? std::max<uint64_t>(1, s.edge.var_length->second) : 1;
  const auto dirs = s.directions();
  for (size_t i = 0; i < dirs.size(); ++i) {
    auto got = s.g.graph.typed_adjacency_for_walk(*s.types.single, dirs[i], s.source, s.ctx.deadline, hops);
    if (!got) return unexpected(std::move(got).error());
    if (!*got) return StepLists{};
    lists.of[i] = std::move(*got);
  }
  lists.count = dirs.size();
  return lists;
}

}  // namespace

MatchResult<void> pattern_expand_targets(const MatchContext& ctx, uint32_t source, const EdgePattern& edge,
                                         const NodePattern& target, const ConnectionTypeTest& types,
                                         std::vector<uint32_t>& out) {
  out.clear();
  if (!types.any_known && !edge.var_length) return {};
  Step s{ctx, *ctx.graph, source, edge, target, types};
  if (edge.var_length && edge.needs_path_info && types.any_known) {
    // The end of every trail, in the order with_paths gives them, without
    // building the paths.
    const auto [min, max] = *edge.var_length;
    if (min == 0 && min <= max && s.target_ok(source, false)) out.push_back(source);
    if (min > max) return {};
    std::vector<TrailRecord>& trails = t_trails;
    // `min` is copied in: clang before 16 refuses a lambda that names a
    // structured binding of the enclosing function.
    const bool alive = walk_trails(s, max, trails, [&, min = min](uint32_t i) {
      const TrailRecord& t = trails[i];
      if (t.hops >= min && s.target_ok(t.node, edge.skip_target_type_check)) out.push_back(t.node);
    });
    trails.clear();
    if (!alive) return query_timed_out();
    return {};
  }
  if (edge.var_length) {
    // The reachability walk keeps its visited marks in pattern_expand.
    auto xs = pattern_expand(ctx, source, edge, target, std::nullopt, types);
    if (!xs) return unexpected(std::move(xs).error());
    out.reserve(xs->size());
    for (const Expansion& x : *xs) out.push_back(x.target);
    return {};
  }
  MatchResult<StepLists> lists = step_lists(s);
  if (!lists) return unexpected(std::move(lists).error());
  // A step that tests nothing on the connection, in a graph whose every
  // connection passes its type test, takes the peers from the nodes' own
  // lists, newest first as the record walk does.
  const bool by_node_lists =
      !edge.edge_filter && !edge.properties && types.every_connection && s.g.graph.has_stable_graph();
  auto peer_ok = [&](uint32_t n) { return s.target_ok(n, edge.skip_target_type_check); };
  if (lists->count) {
    for (const auto& list : *lists)
      for (uint32_t peer : list->of(source))
        if (peer_ok(peer)) out.push_back(peer);
    return {};
  }
  // Otherwise such a step reads no connection record (each would be a cache
  // miss of its own).
  if (by_node_lists) {
    const StableGraph& sg = s.g.graph.as_stable_digraph();
    for (Direction dir : s.directions()) {
      auto list = sg.adjacency(source, dir);
      for (size_t i = list.size(); i-- > 0;)
        if (peer_ok(list[i].peer)) out.push_back(list[i].peer);
    }
    return {};
  }
  for_each_hop(s, [&](const EdgeRef&, uint32_t peer) {
    out.push_back(peer);
    return true;
  });
  return {};
}

std::optional<uint64_t> pattern_count_targets(const MatchContext& ctx, std::span<const uint32_t> sources,
                                              const EdgePattern& edge, const NodePattern& target,
                                              const ConnectionTypeTest& types) {
  if (edge.var_length || edge.edge_filter || edge.properties || target.properties) return std::nullopt;
  if (target.node_type && !edge.skip_target_type_check) return std::nullopt;
  if (!types.any_known) return uint64_t{0};
  const DirGraph& g = *ctx.graph;
  if (!g.graph.has_stable_graph()) return std::nullopt;
  const Step s{ctx, g, 0, edge, target, types};
  const auto dirs = s.directions();
  constexpr size_t kAhead = 8;
  uint64_t n = 0;
  if (types.typed && types.single) {
    std::shared_ptr<const TypedAdjacency> kept[2];
    size_t found = 0;
    for (size_t i = 0; i < dirs.size(); ++i)
      if ((kept[i] = g.graph.kept_typed_adjacency(*types.single, dirs[i]))) ++found;
    if (found == dirs.size()) {
      for (size_t i = 0; i < dirs.size(); ++i) {
        const std::vector<uint64_t>& at = kept[i]->offsets;
        for (size_t j = 0; j < sources.size(); ++j) {
          if (j + kAhead < sources.size() && size_t{sources[j + kAhead]} < at.size())
            __builtin_prefetch(&at[sources[j + kAhead]]);
          n += kept[i]->of(sources[j]).size();
        }
      }
      return n;
    }
  }
  if (!types.every_connection) return std::nullopt;
  const StableGraph& sg = g.graph.as_stable_digraph();
  for (size_t j = 0; j < std::min(kAhead, sources.size()); ++j) sg.prefetch_node(sources[j]);
  for (size_t j = 0; j < sources.size(); ++j) {
    if (j + kAhead < sources.size()) sg.prefetch_node(sources[j + kAhead]);
    for (Direction dir : dirs) n += sg.adjacency(sources[j], dir).size();
  }
  return n;
}

namespace {

// The node test of a step once per node, in node order, rather than once
// per connection at a random place.
void mark_peers(const Step& s, StepEdges& t) {
  for (Direction dir : s.directions()) (dir == Direction::Incoming ? t.walks_incoming : t.walks_outgoing) = true;
  if (!s.types.any_known) return;
  const size_t bound = s.g.graph.node_bound();
  t.peers.assign(bound, false);
  // The step's target test, a typed target's keys resolved once (Step).
  // The type is tested even where the planner lets reached nodes skip it:
  // these marks cover every node of the graph, not only the reached ones,
  // and later steps walk from the marked nodes alone (a mark on every node
  // would send them, and their conditions, over the whole graph). One type
  // read per node is all it costs.
  auto ok = [&](uint32_t n) { return s.target_ok(n, false); };
  if (s.g.graph.form() == GraphBackend::Form::Recording) {
    for (uint32_t n = 0; n < bound; ++n) t.peers[n] = ok(n);
    return;
  }
  // Whole words of the marks per task.
  constexpr size_t kWord = 64;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, (bound + kWord - 1) / kWord, 64),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t n = r.begin() * kWord; n < std::min(bound, r.end() * kWord); ++n)
                        t.peers[n] = ok(static_cast<uint32_t>(n));
                    });
}

// A step that tests only the connection type reads one field per slot, so
// such steps share one pass over the slots, split over the worker pool,
// each task owning whole words of the flags.
bool pooled_pass(const MatchContext& ctx, const std::vector<const Step*>& steps, std::vector<StepEdges*>& out) {
  const StableGraph& sg = ctx.graph->graph.as_stable_digraph();
  const auto& ends = sg.edge_ends();
  const auto& slots = sg.edge_slots();
  const size_t n = ends.size();
  for (StepEdges* t : out) {
    t->outgoing.assign(n, false);
    t->incoming.assign(n, false);
  }
  constexpr size_t kWord = 64;
  std::atomic<bool> late{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, (n + kWord - 1) / kWord, 256),
                    [&](const tbb::blocked_range<size_t>& r) {
                      if (late.load(std::memory_order_relaxed)) return;
                      if (past(ctx.deadline)) {
                        late.store(true, std::memory_order_relaxed);
                        return;
                      }
                      const size_t stop = std::min(n, r.end() * kWord);
                      for (size_t e = r.begin() * kWord; e < stop; ++e) {
                        const auto& end = ends[e];
                        if (!end.occupied()) continue;
                        const InternedKey type = slots[e].connection_type;
                        for (size_t i = 0; i < steps.size(); ++i) {
                          if (!steps[i]->type_ok(type)) continue;
                          StepEdges& t = *out[i];
                          if (t.walks_outgoing && t.peers[end.target()]) t.outgoing[e] = true;
                          if (t.walks_incoming && t.peers[end.source()]) t.incoming[e] = true;
                        }
                      }
                    });
  return !late.load();
}

// The ordered pass of one step over the connection table.
MatchResult<void> ordered_pass(const MatchContext& ctx, const Step& s, StepEdges& t) {
  const size_t bound = t.peers.size();
  auto peer_ok = [&](uint32_t n) { return n < bound ? t.peers[n] : s.target_ok(n, s.edge.skip_target_type_check); };
  uint64_t seen = 0;
  for (EdgeRef ref : s.g.graph.edge_references()) {
    if (++seen % kEdgeCheckInterval == 0 && past(ctx.deadline)) return query_timed_out();
    const bool out = t.walks_outgoing && peer_ok(ref.target) && connection_ok(s, ref, false);
    const bool in = t.walks_incoming && peer_ok(ref.source) && connection_ok(s, ref, true);
    if (!out && !in) continue;
    if (ref.index >= t.outgoing.size()) {
      // Slots come in increasing order: the flags grow to the last one taken.
      const size_t grown = std::max(size_t{ref.index} + 1, t.outgoing.size() * 2);
      t.outgoing.resize(grown, false);
      t.incoming.resize(grown, false);
    }
    t.outgoing[ref.index] = out;
    t.incoming[ref.index] = in;
  }
  return {};
}

}  // namespace

MatchResult<std::vector<StepEdges>> step_edges(const MatchContext& ctx, const std::vector<StepRequest>& requests) {
  const DirGraph& g = *ctx.graph;
  std::vector<Step> steps;
  steps.reserve(requests.size());
  std::vector<StepEdges> out(requests.size());
  std::vector<const Step*> pooled;
  std::vector<StepEdges*> pooled_out;
  // Recording wrappers keep a log that is not shared between threads.
  const bool may_pool = g.graph.has_stable_graph();
  for (size_t i = 0; i < requests.size(); ++i) {
    const StepRequest& r = requests[i];
    steps.emplace_back(ctx, g, 0, *r.edge, *r.target, *r.types);
    const Step& s = steps.back();
    mark_peers(s, out[i]);
    if (!r.types->any_known) continue;
    const bool plain = !r.edge->edge_filter && !r.edge->properties;
    if (plain && r.types->typed && r.types->single) {
      StepEdges& t = out[i];
      if (t.walks_outgoing) {
        auto lists = g.graph.typed_adjacency(*r.types->single, Direction::Outgoing, ctx.deadline);
        if (!lists) return unexpected(std::move(lists).error());
        t.typed_out = std::move(*lists);
      }
      if (t.walks_incoming) {
        auto lists = g.graph.typed_adjacency(*r.types->single, Direction::Incoming, ctx.deadline);
        if (!lists) return unexpected(std::move(lists).error());
        t.typed_in = std::move(*lists);
      }
      t.by_type = (!t.walks_outgoing || t.typed_out) && (!t.walks_incoming || t.typed_in);
      if (t.by_type) continue;
      t.typed_out.reset();
      t.typed_in.reset();
    }
    if (may_pool && !r.edge->edge_filter && !r.edge->properties) {
      pooled.push_back(&s);
      pooled_out.push_back(&out[i]);
    } else if (auto done = ordered_pass(ctx, s, out[i]); !done) {
      return unexpected(std::move(done).error());
    }
  }
  if (!pooled.empty() && !pooled_pass(ctx, pooled, pooled_out)) return query_timed_out();
  return out;
}

MatchResult<StepEdges> step_edges(const MatchContext& ctx, const EdgePattern& edge, const NodePattern& target,
                                  const ConnectionTypeTest& types) {
  auto all = step_edges(ctx, std::vector<StepRequest>{StepRequest{&edge, &target, &types}});
  if (!all) return unexpected(std::move(all).error());
  return std::move(all->front());
}

void step_targets(const MatchContext& ctx, const StepEdges& t, uint32_t source, std::vector<uint32_t>& out) {
  out.clear();
  if (t.by_type) {
    auto walk = [&](const TypedAdjacency& lists) {
      for (uint32_t peer : lists.of(source))
        if (peer < t.peers.size() && t.peers[peer]) out.push_back(peer);
    };
    if (t.walks_outgoing) walk(*t.typed_out);
    if (t.walks_incoming) walk(*t.typed_in);
    return;
  }
  const DirGraph& g = *ctx.graph;
  // The order of pattern_expand: the outgoing list, then the incoming one.
  if (t.walks_outgoing)
    for (EdgeRef ref : g.graph.edges_directed(source, Direction::Outgoing))
      if (ref.index < t.outgoing.size() && t.outgoing[ref.index]) out.push_back(ref.target);
  if (t.walks_incoming)
    for (EdgeRef ref : g.graph.edges_directed(source, Direction::Incoming))
      if (ref.index < t.incoming.size() && t.incoming[ref.index]) out.push_back(ref.source);
}

}  // namespace ombrix
