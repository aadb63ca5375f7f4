/*
 * Groups graph nodes into communities, either by modularity gain or by majority vote among
 * neighbours. Both algorithms give each node position its own label, then sweep the positions in
 * order; a changed label is visible at once to the nodes after it. They stop when a sweep changes
 * nothing or a pass limit is reached. The labels are then renumbered in place and the resulting
 * partition is scored for modularity. Louvain here moves single nodes only and does not merge
 * communities into a smaller graph.
 */
#include "graph/algorithms/communities.h"

#include <algorithm>

namespace ombrix::algo {

namespace {

// Louvain's pass limit.
constexpr int kLouvainMaxPasses = 100;

Unexpected<GraphError> timed_out() { return unexpected(GraphError::invalid(std::string(kAlgorithmTimedOut))); }

// Numbers the labels (any values below n) by first appearance in position
// order and pairs every node with its number.
CommunityResult numbered(const NodePositions& pos, std::vector<uint32_t>& label) {
  CommunityResult r;
  // Indexed by old label, hence the bound of n on labels. Labels 3, 1, 3, 1 become 0, 1, 0, 1, and
  // the caller's vector is rewritten to match.
  std::vector<uint32_t> id(pos.size(), kNoIndex);
  r.assignments.reserve(pos.size());
  for (size_t p = 0; p < pos.size(); ++p) {
    uint32_t& i = id[label[p]];
    if (i == kNoIndex) i = r.num_communities++;
    r.assignments.emplace_back(pos.nodes[p], i);
  }
  for (size_t p = 0; p < pos.size(); ++p) label[p] = id[label[p]];
  return r;
}

// Louvain's answer when the total weight is 0, since its gain formula divides by that total.
CommunityResult singletons(const NodePositions& pos) {
  std::vector<uint32_t> label(pos.size());
  for (size_t p = 0; p < pos.size(); ++p) label[p] = static_cast<uint32_t>(p);
  return numbered(pos, label);
}

// The weighted adjacency of Louvain: per position, (neighbour, weight)
// sorted by neighbour, one pair per neighbour holding the summed weight of
// every counted edge between the two (a self-loop of weight w gives the
// pair (p, 2w)).
struct WeightedAdjacency {
  std::vector<uint64_t> offset;
  std::vector<std::pair<uint32_t, double>> adj;
  double total = 0.0;  // m: every counted edge once
};

WeightedAdjacency weighted_adjacency(const GraphBackend& g, const NodePositions& pos,
                                     const ConnectionTypeFilter& filter, std::optional<InternedKey> weight_key) {
  const size_t n = pos.size();
  WeightedAdjacency a;
  a.offset.assign(n + 1, 0);
  // A key list that is present but empty yields no edges: the offsets stay 0 and so does the
  // total.
  if (filter.keys && filter.keys->empty()) return a;
  struct Link {
    uint32_t s, t;
    double w;
  };
  std::vector<Link> links;
  links.reserve(g.edge_count());
  for_each_weighted_edge(g, filter, weight_key, [&](NodeIndex source, NodeIndex target, double w) {
    const uint32_t s = pos.of(source), t = pos.of(target);
    if (s == kNoIndex || t == kNoIndex) return;
    links.push_back({s, t, w});
    a.total += w;
    // Counts go one slot to the right so that the running sum below turns them into run starts:
    // run lengths 2, 1, 1 give offsets 0, 2, 3, 4. A self-loop raises the same slot twice,
    // matching its two entries.
    ++a.offset[s + 1];
    ++a.offset[t + 1];
  });
  for (size_t p = 0; p < n; ++p) a.offset[p + 1] += a.offset[p];
  a.adj.resize(a.offset[n]);
  std::vector<uint64_t> fill(a.offset.begin(), a.offset.end() - 1);
  for (const Link& l : links) {
    a.adj[fill[l.s]++] = {l.t, l.w};
    a.adj[fill[l.t]++] = {l.s, l.w};
  }
  // Sort each run by neighbour (stable, so equal neighbours add up in edge
  // order) and merge equal neighbours, packing the runs to the front.
  uint64_t write = 0;
  for (size_t p = 0; p < n; ++p) {
    auto b = a.adj.begin() + static_cast<ptrdiff_t>(a.offset[p]);
    auto e = a.adj.begin() + static_cast<ptrdiff_t>(a.offset[p + 1]);
    std::stable_sort(b, e, [](const auto& x, const auto& y) { return x.first < y.first; });
    // Overwritten only after b and e were taken from the old offsets; offset[p + 1] is still the
    // old one for the next round. Merging only shrinks runs, so write cannot overtake the entries
    // still to be read.
    a.offset[p] = write;
    for (auto it = b; it != e; ++it) {
      // The first test keeps a run from merging into the last pair of the previous node's run.
      if (write > a.offset[p] && a.adj[write - 1].first == it->first) a.adj[write - 1].second += it->second;
      else a.adj[write++] = *it;
    }
  }
  a.offset[n] = write;
  a.adj.resize(write);
  return a;
}

}  // namespace

// Sums, per community, its inner weight over m minus resolution times the square of its strength
// over 2m. Two separate edges of weight 1, each its own community, give 2 * (1/2 - (2/4)^2) = 0.5.
// Labels index the arrays, so they must be below pos.size().
double partition_modularity(const GraphBackend& g, const NodePositions& pos, const std::vector<uint32_t>& community,
                            const ConnectionTypeFilter& filter, std::optional<InternedKey> weight_key,
                            double resolution) {
  const size_t n = pos.size();
  std::vector<double> inside(n, 0.0), strength(n, 0.0);
  double m = 0.0;
  for_each_weighted_edge(g, filter, weight_key, [&](NodeIndex source, NodeIndex target, double w) {
    const uint32_t s = pos.of(source), t = pos.of(target);
    if (s == kNoIndex || t == kNoIndex) return;
    m += w;
    const uint32_t cs = community[s], ct = community[t];
    strength[cs] += w;
    strength[ct] += w;
    if (cs == ct) inside[cs] += w;
  });
  if (m == 0.0) return 0.0;
  double q = 0.0;
  for (size_t c = 0; c < n; ++c) {
    if (inside[c] == 0.0 && strength[c] == 0.0) continue;
    const double share = strength[c] / (2.0 * m);
    q += inside[c] / m - resolution * share * share;
  }
  return q;
}

// ---- Louvain ------------------------------------------------------------------------------

Result<CommunityResult> louvain(const GraphBackend& g, const LouvainOptions& o, const Deadline& deadline) {
  const NodePositions pos = node_positions(g);
  const size_t n = pos.size();
  if (n == 0) return CommunityResult{};
  const ConnectionTypeFilter filter = connection_type_keys(o.connection_types);
  std::optional<InternedKey> weight_key;
  if (o.weight_property) weight_key = intern_key(*o.weight_property);
  const WeightedAdjacency a = weighted_adjacency(g, pos, filter, weight_key);
  const double m = a.total;
  if (m == 0.0) return singletons(pos);

  std::vector<uint32_t> community(n);
  // strength is a node's weighted degree, self-loops counted twice; tot is the sum of strengths in
  // a community and must follow each move.
  std::vector<double> strength(n, 0.0), tot(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    community[i] = static_cast<uint32_t>(i);
    for (uint64_t k = a.offset[i]; k < a.offset[i + 1]; ++k) strength[i] += a.adj[k].second;
    tot[i] = strength[i];
  }
  const double inv_m = 1.0 / m;
  const double penalty = o.resolution / (2.0 * m * m);

  // Weight from the node being moved towards each community met, and the
  // communities met in order; cleared at the entries touched.
  std::vector<double> towards(n, 0.0);
  // Needed beside towards, because a summed weight of 0 would not show whether a community is
  // already in met.
  std::vector<uint8_t> met_flag(n, 0);
  std::vector<uint32_t> met;
  met.reserve(64);
  for (int pass = 0; pass < kLouvainMaxPasses; ++pass) {
    // Tested once per pass, so a pass that has begun runs to its end; a timeout discards the
    // labels.
    if (deadline_passed(deadline)) return timed_out();
    bool moved = false;
    for (size_t i = 0; i < n; ++i) {
      // The node's own self-loop stays with it wherever it goes, so it
      // takes no part in the gain.
      for (uint64_t k = a.offset[i]; k < a.offset[i + 1]; ++k) {
        const auto [j, w] = a.adj[k];
        if (j == i) continue;
        const uint32_t c = community[j];
        if (!met_flag[c]) {
          met_flag[c] = 1;
          met.push_back(c);
        }
        towards[c] += w;
      }
      const uint32_t own = community[i];
      const double k_i = strength[i], k_own = towards[own];
      uint32_t best = own;
      // Starting at 0 with a strict comparison means a node moves only for a real gain, and among
      // equal gains the community met first wins.
      double best_gain = 0.0;
      for (uint32_t c : met) {
        if (c == own) continue;
        // The modularity change of moving i from own to c; tot[own] still includes k_i, hence the
        // added k_i. For two nodes joined by one edge of weight 1 at resolution 1, it is 1 - 0.5 *
        // 1 * (1 - 1 + 1) = 0.5.
        const double gain = (towards[c] - k_own) * inv_m - penalty * k_i * (tot[c] - tot[own] + k_i);
        if (gain > best_gain) {
          best_gain = gain;
          best = c;
        }
      }
      for (uint32_t c : met) {
        towards[c] = 0.0;
        met_flag[c] = 0;
      }
      met.clear();
      if (best != own) {
        tot[own] -= k_i;
        tot[best] += k_i;
        community[i] = best;
        moved = true;
      }
    }
    if (!moved) break;
  }
  CommunityResult r = numbered(pos, community);
  r.modularity = partition_modularity(g, pos, community, filter, weight_key, o.resolution);
  return r;
}

// ---- label propagation --------------------------------------------------------------------

Result<CommunityResult> label_propagation(const GraphBackend& g, const LabelPropagationOptions& o,
                                          const Deadline& deadline) {
  const NodePositions pos = node_positions(g);
  const size_t n = pos.size();
  if (n == 0) return CommunityResult{};
  const PositionAdjacency adj = position_adjacency(g, pos, connection_type_keys(o.connection_types), EdgeSides::Both);
  std::vector<uint32_t> label(n);
  for (size_t p = 0; p < n; ++p) label[p] = static_cast<uint32_t>(p);
  std::vector<uint64_t> count(n, 0);
  std::vector<uint32_t> met;
  met.reserve(64);
  for (uint64_t pass = 0; pass < o.max_iterations; ++pass) {
    if (deadline_passed(deadline)) return timed_out();
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
      const auto neighbours = adj[static_cast<uint32_t>(i)];
      if (neighbours.empty()) continue;
      for (uint32_t j : neighbours) {
        const uint32_t l = label[j];
        // A count of 0 marks a label not yet met, so the counts must be back at 0 before the next
        // node.
        if (count[l]++ == 0) met.push_back(l);
      }
      uint32_t best = label[i];
      uint64_t best_count = 0;
      for (uint32_t l : met)
        if (count[l] > best_count) {
          best_count = count[l];
          best = l;
        }
      for (uint32_t l : met) count[l] = 0;
      met.clear();
      if (best != label[i]) {
        label[i] = best;
        changed = true;
      }
    }
    if (!changed) break;
  }
  CommunityResult r = numbered(pos, label);
  r.modularity = partition_modularity(g, pos, label, ConnectionTypeFilter{}, std::nullopt, 1.0);
  return r;
}

}  // namespace ombrix::algo
