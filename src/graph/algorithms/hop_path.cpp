#include "graph/algorithms/hop_path.h"

#include <algorithm>

namespace ombrix::algo {

namespace {

constexpr uint64_t kCheckInterval = 1000;

}  // namespace

HopPathSearch::HopPathSearch(const GraphBackend& g) : g_(g) {
  const size_t bound = g.node_bound();
  for (Side* s : {&forward_, &backward_}) {
    s->mark.assign(bound, 0);
    s->parent.assign(bound, 0);
  }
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
    stamp_ = 1;
  }
  for (Side* s : {&forward_, &backward_}) {
    s->frontier.clear();
    s->next.clear();
  }
  forward_.mark[source] = stamp_;
  forward_.frontier.push_back(source);
  backward_.mark[target] = stamp_;
  backward_.frontier.push_back(target);

  uint64_t levels = 0;  // hops covered by both sides together
  uint64_t taken = 0;
  std::optional<NodeIndex> meeting;  // a node both sides reached

  auto expand = [&](Side& side, const Side& other, bool forward) -> bool {
    // Forward follows the pattern's direction, backward walks against it.
    const bool along = direction == HopDirection::Outgoing ? forward : !forward;
    for (NodeIndex v : side.frontier) {
      if (++taken % kCheckInterval == 0 && deadline_passed(deadline)) return false;
      auto visit = [&](const EdgeRef& e, NodeIndex w) {
        if (w >= bound || side.mark[w] == stamp_ || !edge_ok(e)) return false;
        side.mark[w] = stamp_;
        side.parent[w] = (uint64_t{v} << 32) | e.index;
        if (other.mark[w] == stamp_) {
          meeting = w;
          return true;
        }
        side.next.push_back(w);
        return false;
      };
      if (typed) {
        auto visit_peer = [&](NodeIndex w) {
          if (w >= bound || side.mark[w] == stamp_) return false;
          side.mark[w] = stamp_;
          side.parent[w] = (uint64_t{v} << 32) | kNoIndex;
          if (other.mark[w] == stamp_) {
            meeting = w;
            return true;
          }
          side.next.push_back(w);
          return false;
        };
        if ((direction == HopDirection::Both || along) && typed->out)
          for (NodeIndex w : typed->out->of(v))
            if (visit_peer(w)) return true;
        if ((direction == HopDirection::Both || !along) && typed->in)
          for (NodeIndex w : typed->in->of(v))
            if (visit_peer(w)) return true;
        continue;
      }
      if (direction == HopDirection::Both || along) {
        for (const EdgeRef& e : g_.edges_directed(v, Direction::Outgoing))
          if (visit(e, e.target)) return true;
      }
      if (direction == HopDirection::Both || !along) {
        for (const EdgeRef& e : g_.edges_directed(v, Direction::Incoming))
          if (visit(e, e.source)) return true;
      }
    }
    return true;
  };

  // The work of expanding a side's frontier: with typed lists the peers
  // its nodes list (a few hubs can outweigh many small nodes), else its size.
  auto cost = [&](const Side& side, bool forward) -> uint64_t {
    if (!typed) return side.frontier.size();
    const bool along = direction == HopDirection::Outgoing ? forward : !forward;
    uint64_t peers = 0;
    for (NodeIndex v : side.frontier) {
      if ((direction == HopDirection::Both || along) && typed->out) peers += typed->out->of(v).size();
      if ((direction == HopDirection::Both || !along) && typed->in) peers += typed->in->of(v).size();
    }
    return peers;
  };

  while (!forward_.frontier.empty() && !backward_.frontier.empty()) {
    if (max_hops && levels >= *max_hops) return {};
    const bool forward = cost(forward_, true) <= cost(backward_, false);
    Side& side = forward ? forward_ : backward_;
    if (!expand(side, forward ? backward_ : forward_, forward)) return {SearchEnd::TimedOut, {}};
    ++levels;
    if (meeting) break;
    side.frontier.swap(side.next);
    side.next.clear();
  }
  if (!meeting) return {};

  // Forward parents lead back to the source, backward parents on to the
  // target; the meeting node has both.
  const NodeIndex m = *meeting;
  HopPath path;
  path.start = source;
  std::vector<HopStep> head;
  for (NodeIndex n = m; n != source;) {
    const uint64_t link = forward_.parent[n];
    head.push_back(HopStep{n, static_cast<EdgeIndex>(link & 0xFFFFFFFFu)});
    n = static_cast<NodeIndex>(link >> 32);
  }
  std::reverse(head.begin(), head.end());
  path.steps = std::move(head);
  for (NodeIndex n = m; n != target;) {
    const uint64_t link = backward_.parent[n];
    const NodeIndex prev = static_cast<NodeIndex>(link >> 32);
    path.steps.push_back(HopStep{prev, static_cast<EdgeIndex>(link & 0xFFFFFFFFu)});
    n = prev;
  }
  if (max_hops && path.steps.size() > *max_hops) return {};
  NodeIndex prev = source;
  for (HopStep& step : path.steps) {
    if (step.edge == kNoIndex) {
      std::optional<EdgeIndex> e = hop_edge(prev, step.node, direction, edge_ok);
      if (!e) return {};  // the lists and the connections disagree: no path rather than a wrong one
      step.edge = *e;
    }
    prev = step.node;
  }
  return {SearchEnd::Found, std::move(path)};
}

Search<HopPath> HopPathSearch::find_first_met(NodeIndex source, NodeIndex target, HopDirection direction,
                                              uint64_t hops, absl::FunctionRef<bool(const EdgeRef&)> edge_ok,
                                              const Deadline& deadline) {
  const size_t bound = forward_.mark.size();
  if (source >= bound || target >= bound || source == target || hops == 0) return {};
  if (++stamp_ == 0) {
    std::fill(forward_.mark.begin(), forward_.mark.end(), 0);
    std::fill(backward_.mark.begin(), backward_.mark.end(), 0);
    stamp_ = 1;
  }
  // Against the direction the search starts at the far end and walks the
  // connections as stored; the path is then read from `source` onwards.
  const bool reversed = direction == HopDirection::Incoming;
  const NodeIndex from = reversed ? target : source;
  const NodeIndex to = reversed ? source : target;
  Side& side = forward_;
  side.frontier.clear();
  side.next.clear();
  side.mark[from] = stamp_;
  side.frontier.push_back(from);
  uint64_t taken = 0;
  bool met = false;
  std::vector<std::pair<NodeIndex, EdgeIndex>> fresh;
  for (uint64_t level = 0; level < hops && !met && !side.frontier.empty(); ++level) {
    for (NodeIndex v : side.frontier) {
      if (++taken % kCheckInterval == 0 && deadline_passed(deadline)) return {SearchEnd::TimedOut, {}};
      fresh.clear();
      auto visit = [&](const EdgeRef& e, NodeIndex w) {
        if (w >= bound || side.mark[w] == stamp_ || !edge_ok(e)) return;
        side.mark[w] = stamp_;
        side.parent[w] = (uint64_t{v} << 32) | e.index;
        fresh.emplace_back(w, e.index);
      };
      for (const EdgeRef& e : g_.edges_directed(v, Direction::Outgoing)) visit(e, e.target);
      if (direction == HopDirection::Both)
        for (const EdgeRef& e : g_.edges_directed(v, Direction::Incoming)) visit(e, e.source);
      // Each new node has v for its parent whatever the order; the order
      // only decides who is expanded first on the next level.
      if (direction == HopDirection::Both)
        std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [w, e] : fresh) {
        (void)e;
        if (w == to) met = true;
        side.next.push_back(w);
      }
      if (met) break;
    }
    side.frontier.swap(side.next);
    side.next.clear();
  }
  if (!met) return {};
  HopPath path;
  path.start = source;
  if (reversed) {
    // Parents lead from `source` towards `target`, each along its connection.
    for (NodeIndex n = source; n != target;) {
      const uint64_t link = side.parent[n];
      const NodeIndex prev = static_cast<NodeIndex>(link >> 32);
      path.steps.push_back(HopStep{prev, static_cast<EdgeIndex>(link & 0xFFFFFFFFu)});
      n = prev;
    }
  } else {
    for (NodeIndex n = target; n != source;) {
      const uint64_t link = side.parent[n];
      path.steps.push_back(HopStep{n, static_cast<EdgeIndex>(link & 0xFFFFFFFFu)});
      n = static_cast<NodeIndex>(link >> 32);
    }
    std::reverse(path.steps.begin(), path.steps.end());
  }
  return {SearchEnd::Found, std::move(path)};
}

std::optional<EdgeIndex> HopPathSearch::hop_edge(NodeIndex from, NodeIndex to, HopDirection direction,
                                                 absl::FunctionRef<bool(const EdgeRef&)> edge_ok) const {
  if (direction != HopDirection::Incoming) {
    for (const EdgeRef& e : g_.edges_directed(from, Direction::Outgoing))
      if (e.target == to && edge_ok(e)) return e.index;
  }
  if (direction != HopDirection::Outgoing) {
    for (const EdgeRef& e : g_.edges_directed(from, Direction::Incoming))
      if (e.source == to && edge_ok(e)) return e.index;
  }
  return std::nullopt;
}

}  // namespace ombrix::algo
