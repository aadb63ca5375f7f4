#include "graph/algorithms/hop_path.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace ombrix::algo {

namespace {

constexpr uint64_t kCheckInterval = 1000;
constexpr NodeIndex kNoNode = std::numeric_limits<NodeIndex>::max();

}  // namespace

HopPathSearch::HopPathSearch(const GraphBackend& g) : g_(g) {
  const size_t bound = g.node_bound();
  for (Side* s : {&forward_, &backward_}) {
    s->mark.assign(bound, 0);
    s->level.assign(bound, 0);
  }
  leads_.assign(bound, 0);
}

Search<HopPath> HopPathSearch::find(NodeIndex source, NodeIndex target, HopDirection direction,
                                    std::optional<uint64_t> max_hops, absl::FunctionRef<bool(const EdgeRef&)> edge_ok,
                                    const Deadline& deadline, const TypedLists* typed) {
  const size_t bound = forward_.mark.size();
  if (source >= bound || target >= bound || source == target) return {};
  if (++stamp_ == 0) {
    // The stamps wrapped: clear every mark once.
    std::fill(forward_.mark.begin(), forward_.mark.end(), 0);
    std::fill(backward_.mark.begin(), backward_.mark.end(), 0);
    std::fill(leads_.begin(), leads_.end(), 0);
    stamp_ = 1;
  }
  const uint32_t stamp = stamp_;
  // The forward side starts where the one-ended search starts and walks
  // the connections as stored (or either way); against the pattern's
  // direction that is its far end, and the path is read back at the end.
  const bool reversed = direction == HopDirection::Incoming;
  const bool both = direction == HopDirection::Both;
  const NodeIndex from = reversed ? target : source;
  const NodeIndex to = reversed ? source : target;
  for (auto [side, end] : {std::pair{&forward_, from}, std::pair{&backward_, to}}) {
    side->order.clear();
    side->level_end.clear();
    side->mark[end] = stamp;
    side->level[end] = 0;
    side->order.push_back(end);
    side->level_end.push_back(1);
  }
  uint64_t taken = 0;
  auto late = [&] { return ++taken % kCheckInterval == 0 && deadline_passed(deadline); };

  // f(w) for each peer one step from v: `outward` as the forward side
  // walks (out along the connections), else as the backward side does.
  auto each_peer = [&](NodeIndex v, bool outward, auto&& f) {
    if (typed) {
      if ((both || outward) && typed->out)
        for (NodeIndex w : typed->out->of(v)) f(w);
      if ((both || !outward) && typed->in)
        for (NodeIndex w : typed->in->of(v)) f(w);
      return;
    }
    if (both || outward)
      for (const EdgeRef& e : g_.edges_directed(v, Direction::Outgoing))
        if (edge_ok(e)) f(e.target);
    if (both || !outward)
      for (const EdgeRef& e : g_.edges_directed(v, Direction::Incoming))
        if (edge_ok(e)) f(e.source);
  };
  auto level_begin = [](const Side& side) { return side.level_end.size() < 2 ? 0 : side.level_end[side.level_end.size() - 2]; };
  // One whole level more on `side`; whether it met the other side, none
  // when the deadline passed.
  auto expand = [&](Side& side, const Side& other, bool outward) -> std::optional<bool> {
    const size_t begin = level_begin(side);
    const size_t end = side.level_end.back();
    const auto next_level = static_cast<uint32_t>(side.level_end.size());
    bool met = false;
    for (size_t i = begin; i < end; ++i) {
      if (late()) return std::nullopt;
      each_peer(side.order[i], outward, [&](NodeIndex w) {
        if (w >= bound || side.mark[w] == stamp) return;
        side.mark[w] = stamp;
        side.level[w] = next_level;
        side.order.push_back(w);
        if (other.mark[w] == stamp) met = true;
      });
    }
    side.level_end.push_back(side.order.size());
    return met;
  };
  // The work of expanding a side's frontier: with typed lists the peers
  // its nodes list (a few hubs can outweigh many small nodes), else its size.
  auto cost = [&](const Side& side, bool outward) -> uint64_t {
    const size_t begin = level_begin(side);
    const size_t end = side.level_end.back();
    if (!typed) return end - begin;
    uint64_t peers = 0;
    for (size_t i = begin; i < end; ++i) {
      const NodeIndex v = side.order[i];
      if ((both || outward) && typed->out) peers += typed->out->of(v).size();
      if ((both || !outward) && typed->in) peers += typed->in->of(v).size();
    }
    return peers;
  };

  uint64_t levels = 0;  // hops covered by both sides together
  for (;;) {
    if (level_begin(forward_) == forward_.level_end.back() || level_begin(backward_) == backward_.level_end.back())
      return {};
    if (max_hops && levels >= *max_hops) return {};
    const bool forward = cost(forward_, true) <= cost(backward_, false);
    std::optional<bool> met =
        forward ? expand(forward_, backward_, true) : expand(backward_, forward_, false);
    if (!met) return {SearchEnd::TimedOut, {}};
    ++levels;
    if (*met) break;
  }

  // The length: the least sum of levels over the nodes both sides reached
  // (all of them on the level just made).
  uint64_t hops = std::numeric_limits<uint64_t>::max();
  for (NodeIndex x : forward_.order)
    if (backward_.mark[x] == stamp) hops = std::min<uint64_t>(hops, uint64_t{forward_.level[x]} + backward_.level[x]);
  if (hops == 0 || (max_hops && hops > *max_hops)) return {};

  // The forward nodes that lead on to `to` in the remaining hops: those the
  // backward side reached at the right distance, then level by level back
  // towards `from`, the nodes one step before a leading node.
  uint32_t top = 0;
  for (NodeIndex x : forward_.order)
    if (backward_.mark[x] == stamp && uint64_t{forward_.level[x]} + backward_.level[x] == hops) {
      leads_[x] = stamp;
      top = std::max(top, forward_.level[x]);
    }
  for (uint32_t k = top; k > 0; --k) {
    const size_t begin = forward_.level_end[k - 1];
    const size_t end = forward_.level_end[k];
    for (size_t i = begin; i < end; ++i) {
      const NodeIndex x = forward_.order[i];
      if (leads_[x] != stamp) continue;
      if (late()) return {SearchEnd::TimedOut, {}};
      each_peer(x, false, [&](NodeIndex y) {
        if (y < bound && forward_.mark[y] == stamp && forward_.level[y] + 1 == k) leads_[y] = stamp;
      });
    }
  }
  // Whether w, one step on from the node at `at` hops, lies on a shortest path.
  auto on_path = [&](NodeIndex w, uint64_t at) {
    if (w >= bound) return false;
    if (forward_.mark[w] == stamp && forward_.level[w] == at + 1 && leads_[w] == stamp) return true;
    return backward_.mark[w] == stamp && uint64_t{backward_.level[w]} + at + 1 == hops;
  };

  // The walk from `from`: at each node the peer the one-ended search meets
  // first among those on a shortest path (the first connection in storage
  // order, or either way the smallest index), over the first connection to
  // it in that search's order.
  std::vector<NodeIndex> nodes{from};
  std::vector<EdgeIndex> edges;
  NodeIndex at_node = from;
  for (uint64_t at = 0; at < hops; ++at) {
    NodeIndex next = kNoNode;
    EdgeIndex via = 0;
    if (!both) {
      for (const EdgeRef& e : g_.edges_directed(at_node, Direction::Outgoing))
        if (edge_ok(e) && on_path(e.target, at)) {
          next = e.target;
          via = e.index;
          break;
        }
    } else {
      for (const EdgeRef& e : g_.edges_directed(at_node, Direction::Outgoing))
        if (e.target < next && edge_ok(e) && on_path(e.target, at)) next = e.target;
      for (const EdgeRef& e : g_.edges_directed(at_node, Direction::Incoming))
        if (e.source < next && edge_ok(e) && on_path(e.source, at)) next = e.source;
      bool found = false;
      for (const EdgeRef& e : g_.edges_directed(at_node, Direction::Outgoing))
        if (e.target == next && edge_ok(e)) {
          via = e.index;
          found = true;
          break;
        }
      if (!found)
        for (const EdgeRef& e : g_.edges_directed(at_node, Direction::Incoming))
          if (e.source == next && edge_ok(e)) {
            via = e.index;
            break;
          }
    }
    // The lists and the connections disagree: no path rather than a wrong one.
    if (next == kNoNode) return {};
    nodes.push_back(next);
    edges.push_back(via);
    at_node = next;
  }
  if (at_node != to) return {};

  HopPath path;
  path.start = source;
  path.steps.reserve(edges.size());
  if (reversed) {
    // Read from `source` back to `target`, each hop over its connection.
    for (size_t i = edges.size(); i-- > 0;) path.steps.push_back(HopStep{nodes[i], edges[i]});
  } else {
    for (size_t i = 0; i < edges.size(); ++i) path.steps.push_back(HopStep{nodes[i + 1], edges[i]});
  }
  return {SearchEnd::Found, std::move(path)};
}

}  // namespace ombrix::algo
