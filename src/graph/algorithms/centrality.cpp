#include "graph/algorithms/centrality.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "graph/algorithms/position_graph.h"

namespace ombrix::algo {

namespace {

// Betweenness and closeness read the clock before every this many sources.
constexpr uint64_t kSourceCheckInterval = 10;
// The parallel closeness searches look at the clock at source indices that
// are multiples of this.
constexpr uint64_t kParallelSourceCheckInterval = 100;
// Degree centrality reads the clock once per this many connections.
constexpr uint64_t kDegreeCheckInterval = uint64_t{1} << 20;
// Positions per piece of a parallel sum. Fixed, so the addition order (and
// so the result) does not depend on the number of threads.
constexpr size_t kSumChunk = 2048;

Unexpected<GraphError> timed_out() { return unexpected(GraphError::invalid(std::string(kAlgorithmTimedOut))); }

size_t pool_threads() { return static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())); }

// The sum of term(p) over p < n: in position order, or on the pool in fixed
// pieces added up in piece order.
template <class Term>
double sum_over(size_t n, bool parallel, Term&& term) {
  if (!parallel) {
    double s = 0.0;
    for (size_t p = 0; p < n; ++p) s += term(p);
    return s;
  }
  const size_t pieces = (n + kSumChunk - 1) / kSumChunk;
  std::vector<double> part(pieces, 0.0);
  tbb::parallel_for(size_t{0}, pieces, [&](size_t c) {
    double s = 0.0;
    const size_t end = std::min(n, (c + 1) * kSumChunk);
    for (size_t p = c * kSumChunk; p < end; ++p) s += term(p);
    part[c] = s;
  });
  double s = 0.0;
  for (double x : part) s += x;
  return s;
}

// body(p) for every p < n, on the pool when `parallel`.
template <class Body>
void for_positions(size_t n, bool parallel, Body&& body) {
  if (!parallel) {
    for (size_t p = 0; p < n; ++p) body(p);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kSumChunk), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t p = r.begin(); p != r.end(); ++p) body(p);
  });
}

std::vector<NodeScore> scores_of(const NodePositions& pos, const std::vector<double>& score) {
  std::vector<NodeScore> out(pos.size());
  for (size_t p = 0; p < pos.size(); ++p) out[p] = {pos.nodes[p], score[p]};
  return out;
}

std::vector<NodeScore> sorted_scores(const NodePositions& pos, const std::vector<double>& score) {
  std::vector<NodeScore> out = scores_of(pos, score);
  sort_scores(out);
  return out;
}

// The sampled sources: an even stride through the node list.
std::vector<uint32_t> choose_sources(size_t n, const std::optional<uint64_t>& sample_size) {
  std::vector<uint32_t> sources;
  if (sample_size && *sample_size < n) {
    const uint64_t k = *sample_size;
    const double stride = static_cast<double>(n) / static_cast<double>(k);
    sources.reserve(k);
    for (uint64_t i = 0; i < k; ++i) sources.push_back(static_cast<uint32_t>(static_cast<double>(i) * stride));
  } else {
    sources.resize(n);
    for (size_t p = 0; p < n; ++p) sources[p] = static_cast<uint32_t>(p);
  }
  return sources;
}

// ---- betweenness ----

// The work state of one Brandes search, reused over sources: only what a
// search reached is reset after it.
struct BrandesState {
  std::vector<double> sigma, delta;
  std::vector<int64_t> dist;
  std::vector<uint32_t> order;  // the visit order: the queue, and read backwards the stack

  explicit BrandesState(size_t n) : sigma(n, 0.0), delta(n, 0.0), dist(n, -1) { order.reserve(n); }

  // Adds the dependencies of source s to score.
  void search(const PositionAdjacency& adj, uint32_t s, std::vector<double>& score) {
    sigma[s] = 1.0;
    dist[s] = 0;
    order.clear();
    order.push_back(s);
    for (size_t head = 0; head < order.size(); ++head) {
      const uint32_t v = order[head];
      const int64_t next = dist[v] + 1;
      for (uint32_t w : adj[v]) {
        if (dist[w] < 0) {
          dist[w] = next;
          order.push_back(w);
        }
        if (dist[w] == next) sigma[w] += sigma[v];
      }
    }
    // The predecessors of w are its neighbours one step nearer the source:
    // the same set, each met once, as lists kept during the forward pass.
    for (size_t i = order.size(); i-- > 0;) {
      const uint32_t w = order[i];
      const int64_t prev = dist[w] - 1;
      const double carried = 1.0 + delta[w];
      for (uint32_t v : adj[w])
        if (dist[v] == prev) delta[v] += sigma[v] / sigma[w] * carried;
      if (w != s) score[w] += delta[w];
    }
    for (uint32_t w : order) {
      sigma[w] = 0.0;
      dist[w] = -1;
      delta[w] = 0.0;
    }
  }
};

// ---- closeness ----

// The work state of the level-by-level searches, reused over sources.
struct ClosenessState {
  std::vector<int64_t> dist;
  std::vector<uint32_t> level, next, reached;

  explicit ClosenessState(size_t n) : dist(n, -1) {
    if (n > 3) {
      level.reserve(n / 4);
      next.reserve(n / 4);
      reached.reserve(n / 4);
    }
  }

  double search(const PositionAdjacency& in, uint32_t u, size_t n, bool normalized) {
    dist[u] = 0;
    reached.assign(1, u);
    level.assign(1, u);
    int64_t depth = 0, total = 0;
    while (!level.empty()) {
      ++depth;
      next.clear();
      for (uint32_t x : level)
        for (uint32_t y : in[x])
          if (dist[y] < 0) {
            dist[y] = depth;
            total += depth;
            next.push_back(y);
            reached.push_back(y);
          }
      level.swap(next);
    }
    const size_t r = reached.size();
    for (uint32_t p : reached) dist[p] = -1;
    if (r <= 1 || total <= 0) return 0.0;
    double score = static_cast<double>(r - 1) / static_cast<double>(total);
    if (normalized) score = score * static_cast<double>(r - 1) / static_cast<double>(n - 1);
    return score;
  }
};

}  // namespace

void sort_scores(std::vector<NodeScore>& scores) {
  std::stable_sort(scores.begin(), scores.end(), [](const NodeScore& a, const NodeScore& b) {
    if (std::isnan(a.score)) return false;
    return std::isnan(b.score) || a.score > b.score;
  });
}

// ---- PageRank -----------------------------------------------------------------------------

Result<std::vector<NodeScore>> pagerank(const GraphBackend& g, const PageRankOptions& o, const Deadline& deadline) {
  const NodePositions pos = node_positions(g);
  const size_t n = pos.size();
  if (n == 0) return std::vector<NodeScore>{};
  const ConnectionTypeFilter filter = connection_type_keys(o.connection_types);
  const double d = o.damping_factor;

  // One pass over the connections; the in-lists keep the order they came in.
  std::vector<std::pair<uint32_t, uint32_t>> links;
  if (!filter.keys || !filter.keys->empty()) {
    links.reserve(g.edge_count());
    for_each_edge_key(g, [&](const EdgeKeyItem& e) {
      if (!filter.passes(e)) return true;
      const uint32_t s = pos.of(e.source), t = pos.of(e.target);
      if (s != kNoIndex && t != kNoIndex) links.emplace_back(s, t);
      return true;
    });
  }
  std::vector<uint64_t> out_degree(n, 0), offset(n + 1, 0);
  for (const auto& [s, t] : links) {
    ++out_degree[s];
    ++offset[t + 1];
  }
  for (size_t p = 0; p < n; ++p) offset[p + 1] += offset[p];
  std::vector<uint32_t> in_list(links.size());
  {
    std::vector<uint64_t> fill(offset.begin(), offset.end() - 1);
    for (const auto& [s, t] : links) in_list[fill[t]++] = s;
  }
  links = {};

  std::vector<double> score(n, 1.0 / static_cast<double>(n)), next(n, 0.0), factor(n, 0.0), contrib(n, 0.0);
  std::vector<uint32_t> dangling;
  for (size_t p = 0; p < n; ++p) {
    if (out_degree[p] == 0) dangling.push_back(static_cast<uint32_t>(p));
    else factor[p] = d / static_cast<double>(out_degree[p]);
  }

  const bool parallel = n >= kParallelNodes;
  const double base0 = (1.0 - d) / static_cast<double>(n);
  for (uint64_t it = 0; it < o.max_iterations;) {
    if (deadline_passed(deadline)) return timed_out();
    const double mass = sum_over(dangling.size(), parallel, [&](size_t i) { return score[dangling[i]]; });
    const double base = base0 + (1.0 / static_cast<double>(n)) * (d * mass);
    // factor[j] * score[j] once per node rather than once per connection:
    // the same products, added in the same order.
    for_positions(n, parallel, [&](size_t p) { contrib[p] = factor[p] * score[p]; });
    for_positions(n, parallel, [&](size_t i) {
      double s = 0.0;
      for (uint64_t k = offset[i]; k < offset[i + 1]; ++k) s += contrib[in_list[k]];
      next[i] = base + s;
    });
    const double diff = sum_over(n, parallel, [&](size_t p) { return std::fabs(score[p] - next[p]); });
    ++it;
    score.swap(next);
    if (diff < o.tolerance) break;
  }
  return sorted_scores(pos, score);
}

// ---- degree -------------------------------------------------------------------------------

namespace {

// The scores of degree-counted nodes, highest first and ties in storage
// order: what sort_scores gives, since a positive scale keeps the order of
// the integer degrees and no two degrees below 2^32 meet after scaling. A
// counting sort over the degrees when they are not far above the node
// count (one pass instead of n log n comparisons).
std::vector<NodeScore> degree_scores(const std::vector<NodeIndex>& nodes, const std::vector<uint64_t>& degree,
                                     double scale) {
  const size_t n = nodes.size();
  std::vector<NodeScore> out(n);
  uint64_t top = 0;
  for (uint64_t d : degree) top = std::max(top, d);
  if (top > 4 * uint64_t{n} + 1024) {
    for (size_t p = 0; p < n; ++p) out[p] = {nodes[p], scale * static_cast<double>(degree[p])};
    sort_scores(out);
    return out;
  }
  // start[top - d]: where the next node of degree d goes, highest degree first.
  std::vector<size_t> start(top + 2, 0);
  for (uint64_t d : degree) ++start[top - d + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  for (size_t p = 0; p < n; ++p) out[start[top - degree[p]]++] = {nodes[p], scale * static_cast<double>(degree[p])};
  return out;
}

}  // namespace

Result<std::vector<NodeScore>> degree_centrality(const GraphBackend& g, const DegreeOptions& o,
                                                 const Deadline& deadline) {
  const ConnectionTypeFilter filter = connection_type_keys(o.connection_types);
  if (!filter.keys && g.has_stable_graph()) {
    // Every connection sits once in its source's outgoing and once in its
    // target's incoming list (a self-loop in both lists of its node), so
    // the two list lengths are the degree: no pass over the connections.
    const StableGraph& sg = g.as_stable_digraph();
    const size_t bound = sg.node_bound();
    std::vector<NodeIndex> nodes;
    std::vector<uint64_t> degree;
    nodes.reserve(sg.node_count());
    degree.reserve(sg.node_count());
    // The clock is read as often as the pass over the connections would:
    // each time the outgoing lists read so far reach another 2^20.
    uint64_t counted = 0, next_check = kDegreeCheckInterval;
    for (size_t v = 0; v < bound; ++v) {
      if (!sg.contains_node(static_cast<uint32_t>(v))) continue;
      const uint64_t out = sg.adjacency(static_cast<uint32_t>(v), Direction::Outgoing).size();
      nodes.push_back(static_cast<NodeIndex>(v));
      degree.push_back(out + sg.adjacency(static_cast<uint32_t>(v), Direction::Incoming).size());
      counted += out;
      if (deadline && counted >= next_check) {
        if (deadline_passed(deadline)) return timed_out();
        next_check = (counted / kDegreeCheckInterval + 1) * kDegreeCheckInterval;
      }
    }
    const size_t n = nodes.size();
    if (n == 0) return std::vector<NodeScore>{};
    return degree_scores(nodes, degree, o.normalized && n > 1 ? 1.0 / static_cast<double>(n - 1) : 1.0);
  }
  const NodePositions pos = node_positions(g);
  const size_t n = pos.size();
  if (n == 0) return std::vector<NodeScore>{};
  const double scale = o.normalized && n > 1 ? 1.0 / static_cast<double>(n - 1) : 1.0;
  std::vector<uint64_t> degree(n, 0);
  uint64_t count = 0;
  const bool finished = for_each_edge_key(g, [&](const EdgeKeyItem& e) {
    if (deadline && ++count % kDegreeCheckInterval == 0 && deadline_passed(deadline)) return false;
    if (!filter.passes(e)) return true;
    const uint32_t s = pos.of(e.source), t = pos.of(e.target);
    if (s != kNoIndex) ++degree[s];
    if (t != kNoIndex) ++degree[t];
    return true;
  });
  if (!finished) return timed_out();
  return degree_scores(pos.nodes, degree, scale);
}

// ---- betweenness --------------------------------------------------------------------------

Result<std::vector<NodeScore>> betweenness_centrality(const GraphBackend& g, const SampledCentralityOptions& o,
                                                      const Deadline& deadline) {
  const NodePositions pos = node_positions(g);
  const size_t n = pos.size();
  std::vector<double> score(n, 0.0);
  if (n < 3) return scores_of(pos, score);
  const PositionAdjacency adj = position_adjacency(g, pos, connection_type_keys(o.connection_types), EdgeSides::Both);
  const std::vector<uint32_t> sources = choose_sources(n, o.sample_size);

  if (n < kParallelNodes) {
    BrandesState state(n);
    for (size_t i = 0; i < sources.size(); ++i) {
      if (i % kSourceCheckInterval == 0 && deadline_passed(deadline)) return timed_out();
      state.search(adj, sources[i], score);
    }
  } else if (!sources.empty()) {
    // Consecutive chunks of about one per pool thread, each with its own
    // state and scores; the chunk scores are added in chunk order.
    const size_t chunk = std::max<size_t>(1, sources.size() / pool_threads());
    const size_t chunks = (sources.size() + chunk - 1) / chunk;
    std::vector<std::vector<double>> part(chunks);
    std::atomic<bool> late{false};
    tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
      BrandesState state(n);
      std::vector<double>& mine = part[c];
      mine.assign(n, 0.0);
      const size_t end = std::min(sources.size(), (c + 1) * chunk);
      for (size_t i = c * chunk, done = 0; i < end; ++i, ++done) {
        if (deadline && done % kSourceCheckInterval == 0) {
          if (late.load(std::memory_order_relaxed)) return;
          if (deadline_passed(deadline)) {
            late.store(true, std::memory_order_relaxed);
            return;
          }
        }
        state.search(adj, sources[i], mine);
      }
    });
    if (late.load()) return timed_out();
    for_positions(n, true, [&](size_t p) {
      double s = 0.0;
      for (const auto& v : part) s += v[p];
      score[p] = s;
    });
  }

  const bool sampled = o.sample_size && *o.sample_size < n;
  if (sampled && *o.sample_size == 0) {
    // No source searched: nothing lies between anything (n / 0 is no factor).
    std::fill(score.begin(), score.end(), 0.0);
  } else {
    const double nd = static_cast<double>(n);
    const double norm = o.normalized ? 2.0 / ((nd - 1.0) * (nd - 2.0)) : 1.0;
    const double sample = sampled ? nd / static_cast<double>(*o.sample_size) : 1.0;
    for (double& s : score) {
      s *= 0.5;
      if (o.normalized) s *= norm;
      if (sampled) s *= sample;
    }
  }
  return sorted_scores(pos, score);
}

// ---- closeness ----------------------------------------------------------------------------

Result<std::vector<NodeScore>> closeness_centrality(const GraphBackend& g, const SampledCentralityOptions& o,
                                                    const Deadline& deadline) {
  const NodePositions pos = node_positions(g);
  const size_t n = pos.size();
  if (n == 0) return std::vector<NodeScore>{};
  const PositionAdjacency in =
      position_adjacency(g, pos, connection_type_keys(o.connection_types), EdgeSides::Incoming);
  const std::vector<uint32_t> sources = choose_sources(n, o.sample_size);
  std::vector<NodeScore> out(sources.size());

  if (sources.size() < kParallelNodes) {
    ClosenessState state(n);
    for (size_t i = 0; i < sources.size(); ++i) {
      if (i % kSourceCheckInterval == 0 && deadline_passed(deadline)) return timed_out();
      out[i] = {pos.nodes[sources[i]], state.search(in, sources[i], n, o.normalized)};
    }
  } else {
    // Each piece of the pool's split has its own state; every search resets
    // what it reached, so the scores do not depend on the split. The clock
    // is read at every hundredth source; once it has passed, no further
    // source is searched, since the scores are thrown away.
    std::atomic<bool> late{false};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, sources.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
      ClosenessState state(n);
      for (size_t i = r.begin(); i != r.end(); ++i) {
        if (deadline && (late.load(std::memory_order_relaxed) ||
                         (i % kParallelSourceCheckInterval == 0 && deadline_passed(deadline)))) {
          late.store(true, std::memory_order_relaxed);
          return;
        }
        out[i] = {pos.nodes[sources[i]], state.search(in, sources[i], n, o.normalized)};
      }
    });
    if (late.load()) return timed_out();
  }
  sort_scores(out);
  return out;
}

}  // namespace ombrix::algo
