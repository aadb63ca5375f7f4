// MATCH p = shortestPath((a)-[...]->(b)): one fewest-hop search per pair of
// end points instead of a pattern expansion. Each input row anchors the
// ends it binds; an end it leaves unbound takes every node its pattern
// matches. The search honours the connection's types (alternatives
// included), properties, planner filter and hop limit, and records the
// connection of every hop, so relationships(p) names the right one also
// against the stored direction and among parallel connections. Many pairs
// on one edge test are searched side by side on the worker pool; the rows
// keep the order of the pairs.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/algorithms/hop_path.h"
#include "graph/core/pattern_matching/element_tests.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/properties.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/enumerable_thread_specific.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"

namespace ombrix::cypher {

namespace {

// Connection types a hop may take: none given passes every connection.
std::optional<std::vector<InternedKey>> type_keys(const EdgePattern& e) {
  std::vector<InternedKey> keys;
  if (e.connection_types) {
    for (const std::string& t : *e.connection_types) keys.push_back(intern_key(t));
  } else if (e.connection_type) {
    keys.push_back(intern_key(*e.connection_type));
  } else {
    return std::nullopt;
  }
  return keys;
}

algo::HopDirection hop_direction(PatternDirection d) {
  switch (d) {
    case PatternDirection::Outgoing: return algo::HopDirection::Outgoing;
    case PatternDirection::Incoming: return algo::HopDirection::Incoming;
    case PatternDirection::Both: break;
  }
  return algo::HopDirection::Both;
}

// The end's node in the row, else every node its pattern matches. With
// `free`, the row's binding is passed over: the end rebinds its variable.
ExecResult<std::vector<uint32_t>> end_nodes(const CypherExecutor& ex, const NodePattern& node, const BindingRow& row,
                                            std::optional<std::vector<uint32_t>>& candidates, bool free = false) {
  if (node.variable && !free)
    if (const uint32_t* bound = row.nodes.get(*node.variable)) return std::vector<uint32_t>{*bound};
  if (!candidates) {
    MatchContext ctx;
    ctx.graph = &ex.graph();
    ctx.params = &ex.params();
    ctx.deadline = ex.deadline();
    ctx.refs_only = true;
    auto found = node_candidates(ctx, node);
    if (!found) return unexpected(std::move(found).error());
    candidates = std::move(*found);
  }
  return *candidates;
}

// Pairs searched together: the batch bounds the memory of pending
// answers, and a batch of at least kParallelPairs goes to the worker pool.
constexpr size_t kPairBatch = 4096;
constexpr size_t kParallelPairs = 64;
// The search state of all workers together stays under this many bytes
// (two marks and two levels per side, and one lead mark, per node and worker).
constexpr size_t kSearchMemoryBudget = size_t{512} << 20;

struct PairJob {
  size_t row = 0;
  uint32_t source = 0;
  uint32_t target = 0;
  algo::Search<algo::HopPath> found;
};

// Search states for the worker pool, made on a worker's first pair and
// kept for the whole clause; as many workers as the memory budget allows.
class SearchPool {
 public:
  explicit SearchPool(const GraphBackend& g) : g_(g) {
    const size_t per_worker = std::max<size_t>(1, g.node_bound()) * 20;
    const size_t cores = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    workers_ = static_cast<int>(std::clamp<size_t>(kSearchMemoryBudget / per_worker, 1, cores));
  }

  template <class F>
  void run(std::vector<PairJob>& jobs, F&& search_one) {
    if (!arena_) arena_.emplace(workers_);
    arena_->execute([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, jobs.size(), 8), [&](const tbb::blocked_range<size_t>& range) {
        algo::HopPathSearch& worker = local_.local();
        for (size_t i = range.begin(); i < range.end(); ++i) search_one(worker, jobs[i]);
      });
    });
  }

 private:
  const GraphBackend& g_;
  int workers_ = 1;
  std::optional<tbb::task_arena> arena_;
  tbb::enumerable_thread_specific<algo::HopPathSearch> local_{[this] { return algo::HopPathSearch(g_); }};
};

}  // namespace

ExecResult<ResultSet> execute_shortest_path(const CypherExecutor& ex, const MatchClause& m, ResultSet rs,
                                            const Predicate* where) {
  if (m.path_assignments.empty() || !m.path_assignments.front().is_shortest_path)
    return unexpected(std::string("shortestPath must be the first path assignment of its MATCH"));
  const PathAssignment& assignment = m.path_assignments.front();
  if (assignment.pattern_index >= m.patterns.size())
    return unexpected(std::string("Invalid pattern index for shortestPath"));
  const Pattern& pattern = m.patterns[assignment.pattern_index];
  if (pattern.elements.size() < 3)
    return unexpected(std::string("shortestPath requires a pattern like (a)-[:REL*..N]->(b)"));
  const auto* start = std::get_if<NodePattern>(&pattern.elements.front());
  if (!start) return unexpected(std::string("shortestPath pattern must start with a node"));
  const auto* end = std::get_if<NodePattern>(&pattern.elements.back());
  if (!end) return unexpected(std::string("shortestPath pattern must end with a node"));
  const EdgePattern* edge = nullptr;
  for (const PatternElement& el : pattern.elements) {
    if ((edge = std::get_if<EdgePattern>(&el))) break;
  }
  if (!edge) return unexpected(std::string("shortestPath requires a pattern like (a)-[:REL*..N]->(b)"));

  const DirGraph& g = ex.graph();
  const std::optional<std::vector<InternedKey>> keys = type_keys(*edge);
  const PatternParams* params = &ex.params();
  // Properties that name row variables are resolved per row; this is the
  // connection pattern of the current row.
  const EdgePattern* row_edge = edge;
  auto edge_ok = [&](const EdgeRef& e) {
    if (!e.weight) return false;
    if (keys && std::find(keys->begin(), keys->end(), e.weight->connection_type) == keys->end()) return false;
    if (row_edge->properties && !edge_properties_match(params, g.graph, e.index, *row_edge->properties))
      return false;
    if (row_edge->edge_filter &&
        !edge_filter_matches(row_edge->edge_filter->predicate, e.weight->connection_type, false, e.source, e.target,
                             g.graph, e.index))
      return false;
    return true;
  };
  // Without a hop range the pattern sets no limit; `*` and `*..n` do.
  std::optional<uint64_t> max_hops;
  if (edge->var_length) max_hops = edge->var_length->second;
  const algo::HopDirection direction = hop_direction(edge->direction);

  std::vector<BindingRow> input = std::move(rs.rows);
  if (input.empty()) input.emplace_back();
  std::optional<std::vector<uint32_t>> start_candidates, end_candidates;
  algo::HopPathSearch search(g.graph);
  // One type and nothing else to test: walk that type's adjacency lists.
  std::optional<algo::TypedLists> typed;
  if (keys && keys->size() == 1 && !edge->properties && !edge->edge_filter) {
    auto out_lists = g.graph.typed_adjacency((*keys)[0], Direction::Outgoing, ex.deadline());
    if (!out_lists) return unexpected(std::move(out_lists).error());
    auto in_lists = g.graph.typed_adjacency((*keys)[0], Direction::Incoming, ex.deadline());
    if (!in_lists) return unexpected(std::move(in_lists).error());
    if (*out_lists && *in_lists) typed = algo::TypedLists{std::move(*out_lists), std::move(*in_lists)};
  }
  std::vector<BindingRow> out;
  const bool per_row = pattern_refers_to_row(pattern);
  Pattern resolved;

  // The searches of a batch of pairs, then their rows in pair order. A
  // batch of many pairs on one edge test runs on the worker pool, one
  // search state per worker; every search gives the answer it gives alone.
  std::vector<PairJob> jobs;
  SearchPool pool(g.graph);
  // The search from both ends finds the length cheaply, also that there is
  // no path; among the paths of that length it returns the one a search
  // from one end meets first, the path the path methods return.
  auto search_pair = [&](algo::HopPathSearch& worker, const PairJob& job) {
    return worker.find(job.source, job.target, direction, max_hops, edge_ok, ex.deadline(), typed ? &*typed : nullptr);
  };
  auto flush = [&]() -> std::optional<std::string> {
    if (jobs.size() >= kParallelPairs && !per_row) {
      pool.run(jobs, [&](algo::HopPathSearch& worker, PairJob& job) {
        job.found = algo::deadline_passed(ex.deadline())
                        ? algo::Search<algo::HopPath>{algo::SearchEnd::TimedOut, {}}
                        : search_pair(worker, job);
      });
    } else {
      for (PairJob& job : jobs) {
        if (auto timed_out = ex.check_deadline()) return timed_out;
        job.found = search_pair(search, job);
        if (job.found.timed_out()) break;
      }
    }
    for (PairJob& job : jobs) {
      if (job.found.timed_out()) return std::string(kQueryTimedOut);
      if (!job.found.found()) continue;
      BindingRow next = input[job.row].clone();
      if (start->variable) next.nodes.insert(*start->variable, job.source);
      if (end->variable) next.nodes.insert(*end->variable, job.target);
      PathBinding path;
      path.start = job.source;
      path.length = job.found.value.steps.size();
      path.hops.reserve(job.found.value.steps.size());
      for (const algo::HopStep& step : job.found.value.steps) {
        const EdgeRecord* data = g.graph.edge_weight(step.edge);
        path.hops.push_back(
            PathHop{step.node, data ? g.interner.resolve(data->connection_type) : std::string(), step.edge});
      }
      next.paths.insert(assignment.variable, std::move(path));
      if (where) {
        auto t_ok = ex.evaluate_predicate(*where, next);
        if (!t_ok) return std::move(t_ok).error();
        if (*t_ok != Truth::True) continue;
      }
      out.push_back(std::move(next));
    }
    jobs.clear();
    return std::nullopt;
  };

  for (size_t r = 0; r < input.size(); ++r) {
    const BindingRow& row = input[r];
    const NodePattern* row_start = start;
    const NodePattern* row_end = end;
    if (per_row) {
      resolved = resolve_pattern_properties(ex, pattern, row);
      row_start = std::get_if<NodePattern>(&resolved.elements.front());
      row_end = std::get_if<NodePattern>(&resolved.elements.back());
      for (const PatternElement& el : resolved.elements) {
        if (const auto* e = std::get_if<EdgePattern>(&el)) {
          row_edge = e;
          break;
        }
      }
      // Candidates found for another row's values do not hold for this one.
      start_candidates.reset();
      end_candidates.reset();
    }
    auto starts = end_nodes(ex, *row_start, row, start_candidates);
    if (!starts) return unexpected(std::move(starts).error());
    // An end named like the start ((a)-[...]->(a)) takes every node its
    // pattern matches and rebinds the variable, whether the start was bound
    // by an earlier clause or in this pattern: both spellings give one answer.
    const bool end_rebinds = row_end->variable && row_start->variable && *row_end->variable == *row_start->variable;
    auto ends = end_nodes(ex, *row_end, row, end_candidates, end_rebinds);
    if (!ends) return unexpected(std::move(ends).error());
    for (uint32_t s : *starts) {
      for (uint32_t t : *ends) {
        if (s == t) continue;
        jobs.push_back(PairJob{r, s, t, {}});
        if (jobs.size() >= kPairBatch)
          if (auto err = flush()) return unexpected(std::move(*err));
      }
    }
    // The edge pattern of this row holds for its own pairs only.
    if (per_row)
      if (auto err = flush()) return unexpected(std::move(*err));
  }
  if (auto err = flush()) return unexpected(std::move(*err));
  // One row per pair at most: the clause's row cap does not apply here.
  rs.rows = std::move(out);
  return rs;
}

}  // namespace ombrix::cypher
