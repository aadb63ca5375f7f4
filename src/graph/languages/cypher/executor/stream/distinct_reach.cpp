#include "graph/languages/cypher/executor/stream/distinct_reach.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/core/pattern_matching/node_marks.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/render.h"
#include "graph/languages/cypher/executor/unavailable.h"

namespace ombrix::cypher {
namespace {

// Starts walked per round, per worker thread: their end lists (up to every
// node, per hop count) are held until the round is folded, so the memory
// next to the counts stays a few lists per worker.
constexpr size_t kStartsPerWorker = 4;

uint64_t add_saturating(uint64_t a, uint64_t b) {
  uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<uint64_t>::max() : s;
}

uint64_t mul_saturating(uint64_t a, uint64_t b) {
  uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<uint64_t>::max() : p;
}

// The variable a grouping item reads (a variable or a property of one).
std::optional<std::string> key_variable(const Expression& e) {
  if (const auto* v = e.as<expr::Variable>()) return v->name;
  if (const auto* p = e.as<expr::PropertyAccess>()) return p->variable;
  return std::nullopt;
}

struct Group {
  uint32_t node = 0;
  uint64_t count = 0;
};

thread_local NodeMarks t_marks;

// The connections one walk reads: the per-type lists of its directions, in
// the order the matcher walks them (outgoing, then incoming).
struct TypedLists {
  std::vector<std::shared_ptr<const TypedAdjacency>> lists;
};

constexpr uint64_t kPopCheckInterval = 4096;

// The distinct ends of a walk of min..max connections (min at most 1) over
// `lists` from `source`, in the order the matcher first reaches them.
//
// The reachability walk of the matcher: breadth-first with one visited
// mark, each node an end once, at its smallest hop count (a shortest walk
// is a trail). The source is an end when the zero-hop end takes it or, the
// walk going one way, when a connection leads back to it within max hops:
// the tree path there and that connection make a trail. The ends are
// distinct; with `keep_ends` false only their number is kept. Nothing when
// the deadline passed.
//
// `each_peer(node, fn)` calls fn with the far end of each connection the
// walk reads from `node`.
template <class EachPeer>
std::optional<uint64_t> walk_by_lists(const DirGraph& g, EachPeer&& each_peer, uint32_t source, uint64_t min,
                                      uint64_t max, const std::optional<InternedKey>& end_type,
                                      bool skip_reached_type, const Deadline& deadline, bool keep_ends,
                                      std::vector<uint32_t>& ends, std::vector<uint32_t>& layer,
                                      std::vector<uint32_t>& next) {
  ends.clear();
  uint64_t count = 0;
  auto take = [&](uint32_t n) {
    ++count;
    if (keep_ends) ends.push_back(n);
  };
  const size_t bound = g.graph.node_bound();
  NodeMarks& marks = t_marks;
  const MarksScope scope(marks, std::max(bound, size_t{source} + 1));
  auto typed = [&](uint32_t n) { return !end_type || g.graph.node_type_of(n) == end_type; };
  auto reached_ok = [&](uint32_t n) { return skip_reached_type || typed(n); };
  bool returned = min == 0;
  if (min == 0 && typed(source)) take(source);
  marks.mark(source);
  layer.assign(1, source);
  uint64_t pops = 0;
  for (uint64_t depth = 0; depth < max && !layer.empty(); ++depth) {
    next.clear();
    // The nodes new at the last hop count are never walked from.
    const bool last_hop = depth + 1 == max;
    for (uint32_t node : layer) {
      if (++pops % kPopCheckInterval == 0 && deadline && std::chrono::steady_clock::now() > *deadline)
        return std::nullopt;
      each_peer(node, [&](uint32_t peer) {
        if (!marks.mark(peer)) {
          if (peer == source && !returned) {
            returned = true;
            if (reached_ok(source)) take(source);
          }
          return;
        }
        if (reached_ok(peer)) take(peer);
        if (!last_hop) next.push_back(peer);
      });
    }
    layer.swap(next);
  }
  return count;
}

// Starts walked together by one batched walk: one bit of a word each.
constexpr size_t kBatch = 64;
// The words of all batched walks in flight stay under this many bytes
// (three words per node and walk).
constexpr size_t kBatchMemoryBudget = size_t{512} << 20;

// The words a batched walk keeps per node, all zero between walks.
struct BatchWords {
  std::vector<uint64_t> seen, frontier, next;
  std::vector<bool> is_start;
  std::vector<uint32_t> active, fresh, touched;
  void ready(size_t bound) {
    if (seen.size() >= bound) return;
    seen.resize(bound, 0);
    frontier.resize(bound, 0);
    next.resize(bound, 0);
    is_start.resize(bound, false);
  }
};

thread_local BatchWords t_batch;

// walk_by_lists' counts (ends not kept) for up to 64 starts at once: a
// word per node holds which of the starts have reached it, and each level
// reads a node's peers once for all the starts whose frontier holds it,
// instead of once per start. Each start's count is the one its own walk
// gives: a node counts once per start, at its first level, and a start
// counts itself as walk_by_lists does (the zero-hop end, or a connection
// back to it from a node fewer than `max` hops out). False when the
// deadline passed.
template <class EachPeer>
bool count_by_lists_together(const DirGraph& g, EachPeer&& each_peer, std::span<const uint32_t> sources,
                             uint64_t min, uint64_t max, const std::optional<InternedKey>& end_type,
                             bool skip_reached_type, const Deadline& deadline, uint64_t* counts) {
  const size_t bound = g.graph.node_bound();
  BatchWords& w = t_batch;
  w.ready(bound);
  auto typed = [&](uint32_t n) { return !end_type || g.graph.node_type_of(n) == end_type; };
  auto reached_ok = [&](uint32_t n) { return skip_reached_type || typed(n); };
  absl::flat_hash_map<uint32_t, uint64_t> start_bit;
  w.active.clear();
  w.touched.clear();
  for (size_t i = 0; i < sources.size(); ++i) {
    const uint32_t s = sources[i];
    counts[i] = 0;
    if (s >= bound) continue;
    const uint64_t bit = uint64_t{1} << i;
    start_bit[s] |= bit;
    w.is_start[s] = true;
    if (w.seen[s] == 0) {
      w.touched.push_back(s);
      w.active.push_back(s);
    }
    w.seen[s] |= bit;
    w.frontier[s] |= bit;
    if (min == 0 && typed(s)) ++counts[i];
  }
  const uint64_t all = sources.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << sources.size()) - 1;
  uint64_t returned = min == 0 ? all : 0;
  uint64_t pops = 0;
  bool alive = true;
  for (uint64_t depth = 0; depth < max && !w.active.empty(); ++depth) {
    w.fresh.clear();
    for (uint32_t node : w.active) {
      if (++pops % kPopCheckInterval == 0 && deadline && std::chrono::steady_clock::now() > *deadline) {
        alive = false;
        break;
      }
      const uint64_t from = w.frontier[node];
      each_peer(node, [&](uint32_t peer) {
        if (peer >= bound) return;
        if (w.is_start[peer]) returned |= start_bit[peer] & from;
        const uint64_t added = from & ~w.seen[peer];
        if (added == 0) return;
        if (w.seen[peer] == 0) w.touched.push_back(peer);
        if (w.next[peer] == 0) w.fresh.push_back(peer);
        w.seen[peer] |= added;
        w.next[peer] |= added;
      });
    }
    if (!alive) break;
    for (uint32_t node : w.active) w.frontier[node] = 0;
    // The nodes new at the last hop count are never walked from.
    const bool last_hop = depth + 1 == max;
    for (uint32_t node : w.fresh) {
      uint64_t bits = w.next[node];
      w.next[node] = 0;
      if (reached_ok(node))
        for (uint64_t b = bits; b != 0; b &= b - 1) ++counts[__builtin_ctzll(b)];
      if (!last_hop) w.frontier[node] = bits;
    }
    if (last_hop) w.fresh.clear();
    w.active.swap(w.fresh);
  }
  for (uint32_t node : w.active) w.frontier[node] = 0;
  for (uint32_t node : w.fresh) w.next[node] = 0;
  for (uint32_t node : w.touched) w.seen[node] = 0;
  for (const auto& [s, bits] : start_bit) {
    w.is_start[s] = false;
    (void)bits;
  }
  if (!alive) return false;
  for (uint64_t b = returned & ~(min == 0 ? all : 0); b != 0; b &= b - 1) {
    const int i = __builtin_ctzll(b);
    if (reached_ok(sources[static_cast<size_t>(i)])) ++counts[i];
  }
  return true;
}

}  // namespace

std::optional<ExecResult<CountedMatch>> count_distinct_reach(const CypherExecutor& ex, const MatchClause& match,
                                                             const Predicate* where,
                                                             const std::vector<ReturnItem>& items, bool distinct,
                                                             const std::vector<size_t>& group_positions,
                                                             const std::vector<size_t>& aggregate_positions,
                                                             const std::vector<AggregateSpec>& specs,
                                                             const std::vector<BindingRow>* input) {
  // ---- the shape: (a)-[*lo..hi]->(b), keys over one end, count(DISTINCT other end) ----
  if (where || match.patterns.size() != 1 || !match.path_assignments.empty() || match.limit_hint ||
      match.distinct_variable || has_shortest_path(match))
    return std::nullopt;
  if (specs.size() != 1 || !specs[0].distinct || specs[0].kind != AggregateKind::CountValues || !specs[0].argument)
    return std::nullopt;
  // Without keys, one count of the distinct ends over every start: the
  // nodes the starts reach, together.
  const bool ungrouped = group_positions.empty();
  const auto* counted_var = specs[0].argument->as<expr::Variable>();
  if (!counted_var) return std::nullopt;
  const Pattern& pattern = match.patterns[0];
  if (pattern.elements.size() != 3) return std::nullopt;
  const auto* start = std::get_if<NodePattern>(&pattern.elements[0]);
  const auto* edge = std::get_if<EdgePattern>(&pattern.elements[1]);
  const auto* end = std::get_if<NodePattern>(&pattern.elements[2]);
  if (!start || !edge || !end || !start->variable || !end->variable || *start->variable == *end->variable)
    return std::nullopt;
  if (!edge->var_length || edge->variable || edge->properties || edge->edge_filter || end->properties)
    return std::nullopt;
  // Counted per start (keys over the start, distinct ends) or per end (keys
  // over the end, distinct starts).
  bool per_end = false;
  if (counted_var->name == *start->variable && !ungrouped)
    per_end = true;
  else if (counted_var->name != *end->variable)
    return std::nullopt;
  const std::string& group_var = per_end ? *end->variable : *start->variable;
  // Keys over the start, or (counting per start) each key a value of the
  // earlier rows, as `UNWIND $ids AS i ... RETURN i, count(DISTINCT b)`
  // writes it: every row's key then names one start.
  bool row_keys = false;
  for (size_t k = 0; k < group_positions.size(); ++k) {
    const Expression& e = items[group_positions[k]].expression;
    auto var = key_variable(e);
    const auto* bare = e.as<expr::Variable>();
    const bool from_row = input && !per_end && bare && bare->name != *start->variable &&
                          bare->name != *end->variable;
    if (k > 0 && from_row != row_keys) return std::nullopt;
    row_keys = from_row;
    if (from_row) {
      for (const BindingRow& row : *input)
        if (!row.values.get(bare->name)) return std::nullopt;
      continue;
    }
    if (!var || *var != group_var) return std::nullopt;
  }
  // Only the start may read the row: the rows then differ in their starts.
  Pattern tail = pattern;
  std::get<NodePattern>(tail.elements[0]).properties.reset();
  if (pattern_refers_to_row(tail) || (!input && pattern_refers_to_row(pattern))) return std::nullopt;
  if (input) {
    for (const BindingRow& row : *input)
      for (const std::string* name : {&*start->variable, &*end->variable})
        if (row.nodes.get(*name) || row.edges.get(*name) || row.values.get(*name) || row.paths.get(*name))
          return std::nullopt;
  }

  // The matcher's options, as the MATCH clause sets them.
  MatchContext ctx;
  ctx.graph = &ex.graph();
  ctx.params = &ex.params();
  ctx.deadline = ex.deadline();
  ctx.refs_only = true;
  ctx.anonymous_paths = false;

  // Deciding only: the shape is this path's; nothing is counted.
  if (ex.planning) return ExecResult<CountedMatch>(CountedMatch{});

  // ---- the starts, in order of first appearance, with how often they occur ----
  std::vector<uint32_t> starts;
  GroupTable<Group> key_starts;  // with row keys: each key's start, in order of first appearance
  absl::flat_hash_map<uint32_t, uint64_t> occurrences;
  auto add_starts = [&](const Pattern& p) -> std::optional<std::string> {
    auto found = pattern_start_nodes(ctx, p.elements, std::nullopt);
    if (!found) return std::move(found).error();
    for (uint32_t s : *found)
      if (occurrences[s]++ == 0) starts.push_back(s);
    return std::nullopt;
  };
  if (!input) {
    if (auto failed = add_starts(pattern)) return ExecResult<CountedMatch>(unexpected(std::move(*failed)));
  } else {
    for (const BindingRow& row : *input) {
      auto found = pattern_start_nodes(ctx, resolve_pattern_properties(ex, pattern, row).elements, std::nullopt);
      if (!found) return ExecResult<CountedMatch>(unexpected(std::move(found).error()));
      for (uint32_t s : *found)
        if (occurrences[s]++ == 0) starts.push_back(s);
      if (!row_keys || found->empty()) continue;
      // A row whose key names several starts counts their ends together,
      // and so does a key that two rows give to different starts: the row
      // path answers those.
      if (found->size() != 1) return std::nullopt;
      GroupKey key;
      for (size_t pos : group_positions)
        key.push_back(KeyElem{false, *row.values.get(items[pos].expression.as<expr::Variable>()->name)});
      if (key_holds_nan(key)) return std::nullopt;
      const size_t known = key_starts.size();
      const int64_t at = key_starts.find_or_add(std::move(key), true);
      uint32_t& named = key_starts.groups()[static_cast<size_t>(at)].payload.node;
      if (key_starts.size() != known)
        named = found->front();
      else if (named != found->front())
        return std::nullopt;
    }
  }

  // ---- each start's ends, a round of starts at a time, folded in order ----
  const ConnectionTypeTest types = connection_type_test(ex.graph(), *edge);
  const size_t bound = ex.graph().graph.node_bound();
  CountedMatch out;
  std::vector<Group> groups;     // in order of first appearance
  std::vector<uint32_t> slot;    // per end node: 1 + its group (per_end)
  std::vector<uint32_t> last;    // per node: 1 + the last start that counted it
  if (per_end) slot.assign(bound, 0);
  // Taken when first needed: a walk over the lists that only counts needs
  // none, and clearing it is a pass over every node.
  auto last_of = [&]() -> std::vector<uint32_t>& {
    if (last.empty()) last.assign(bound, 0);
    return last;
  };
  // A walk of one connection type from a start at most one hop away from
  // its first end reads the type's per-node lists instead of the
  // connection records, and keeps one visited mark per node. Its distinct
  // ends are the matcher's, but not the rows they make, so not under a
  // row cap. The lists are the kept ones, or built when the walks, as the
  // starts walked so far project them, read about a quarter of the graph's
  // connections (a build reads each once, on the worker pool).
  const std::pair<uint64_t, uint64_t> hops = *edge->var_length;
  std::optional<InternedKey> end_type;
  if (end->node_type) end_type = intern_key(*end->node_type);
  // A walk that records its paths (each connection once per path) has no
  // visited marks to share: it goes through the matcher's own walk. So
  // does a walk both ways from a lower bound of 1, where a way back to the
  // start must not go out and back over one connection (the lists do not
  // tell connections apart), and one from a higher bound, which follows
  // every trail.
  const bool one_way_back = hops.first == 0 || edge->direction != PatternDirection::Both;
  const bool by_lists = hops.first <= 1 && one_way_back && !edge->needs_path_info && !ex.max_rows && types.any_known && types.typed && types.single &&
                        !edge->connection_types && ex.graph().graph.has_stable_graph();
  std::vector<Direction> directions;
  if (edge->direction != PatternDirection::Incoming) directions.push_back(Direction::Outgoing);
  if (edge->direction != PatternDirection::Outgoing) directions.push_back(Direction::Incoming);
  std::optional<TypedLists> lists;
  // An untyped step over a memory graph walks the lists the graph keeps for
  // every node, as the typed one walks its type's lists; only where the
  // count does not depend on the order ends are met (not per end).
  const bool own_lists = !by_lists && !per_end && hops.first <= 1 && one_way_back && !edge->needs_path_info && !ex.max_rows &&
                         types.any_known && !types.typed && !edge->connection_types &&
                         ex.graph().graph.has_stable_graph();
  uint64_t walked = 0;
  // The lists of every direction, or nothing; `build` builds missing ones.
  auto take_lists = [&](bool build) -> std::optional<std::string> {
    TypedLists got;
    for (Direction d : directions) {
      auto one = build ? ex.graph().graph.typed_adjacency(*types.single, d, ctx.deadline)
                       : ex.graph().graph.typed_adjacency_for_walk(*types.single, d, starts.front(), ctx.deadline);
      if (!one) return std::move(one).error();
      if (!*one) return std::nullopt;
      got.lists.push_back(std::move(*one));
    }
    lists = std::move(got);
    return std::nullopt;
  };
  if (by_lists && !starts.empty())
    if (auto failed = take_lists(false)) return ExecResult<CountedMatch>(unexpected(std::move(*failed)));
  const size_t per_round =
      kStartsPerWorker * static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  std::vector<std::vector<uint32_t>> ends(std::min(per_round, starts.size()));
  // Per start of the round: its number of distinct ends. A walk over the
  // lists gives them distinct, so a count per start needs no list of them.
  std::vector<uint64_t> reached_count(ends.size(), 0);
  // Without keys and with several starts, the ends of each are kept to
  // count every node once over all of them.
  const bool union_ends = ungrouped && starts.size() > 1;
  uint64_t total = 0;
  // A count per start over lists walks many starts together, a batch per
  // word of bits, when the first start reached a large share of the nodes:
  // then the starts' frontiers overlap and a level reads each node's peers
  // once for the whole batch (with small reaches the words cost more than
  // they share). As many batches at once as the memory budget allows.
  const bool batched_shape = !per_end && !union_ends && !ungrouped && (by_lists || own_lists);
  constexpr uint64_t kBatchedReachShare = 4;  // the reaches so far cover 1/4 of the nodes each
  const size_t batch_workers = std::clamp<size_t>(
      kBatchMemoryBudget / (std::max<size_t>(1, bound) * 3 * sizeof(uint64_t)), 1,
      static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
  const size_t batched_round = kBatch * batch_workers;
  std::optional<tbb::task_arena> batch_arena;
  // The first round walks one start: its reach tells whether the lists pay.
  for (size_t round = 0, n = 0; round < starts.size(); round += n) {
    if (auto late = ex.check_deadline()) return ExecResult<CountedMatch>(unexpected(std::move(*late)));
    if (by_lists && !lists && round > 0 && mul_saturating(walked, starts.size()) / round >= ex.graph().graph.edge_count() / 4)
      if (auto failed = take_lists(true)) return ExecResult<CountedMatch>(unexpected(std::move(*failed)));
    const bool together = batched_shape && round > 0 && (lists || own_lists) &&
                          mul_saturating(walked, kBatchedReachShare) >= mul_saturating(bound, round);
    n = std::min(round == 0 ? size_t{1} : together ? batched_round : per_round, starts.size() - round);
    std::atomic<bool> failed{false};
    std::mutex error_mu;
    std::optional<std::string> error;
    if (together) {
      if (reached_count.size() < n) reached_count.resize(n, 0);
      const StableGraph* sg = own_lists ? &ex.graph().graph.as_stable_digraph() : nullptr;
      const size_t batches = (n + kBatch - 1) / kBatch;
      if (!batch_arena) batch_arena.emplace(static_cast<int>(batch_workers));
      batch_arena->execute([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, batches, 1), [&](const tbb::blocked_range<size_t>& r) {
          for (size_t b = r.begin(); b < r.end(); ++b) {
            if (failed.load(std::memory_order_relaxed)) return;
            const size_t first = b * kBatch;
            const std::span<const uint32_t> batch(starts.data() + round + first, std::min(kBatch, n - first));
            auto each_peer = [&](uint32_t node, auto&& fn) {
              if (sg) {
                for (Direction d : directions)
                  for (const auto& adj : sg->adjacency(node, d)) fn(adj.peer);
                return;
              }
              for (const auto& list : lists->lists)
                for (uint32_t peer : list->of(node)) fn(peer);
            };
            if (!count_by_lists_together(ex.graph(), each_peer, batch, hops.first, hops.second, end_type,
                                         edge->skip_target_type_check, ctx.deadline, &reached_count[first]))
              failed.store(true);
          }
        });
      });
      if (failed.load()) return ExecResult<CountedMatch>(unexpected(std::string(kQueryTimedOut)));
      for (size_t i = 0; i < n; ++i) {
        const uint32_t s = starts[round + i];
        walked += reached_count[i];
        out.matches = add_saturating(out.matches, mul_saturating(reached_count[i], occurrences[s]));
        if (reached_count[i] > 0) groups.push_back(Group{s, reached_count[i]});
      }
      continue;
    }
    auto walk = [&](size_t i) {
      if (own_lists) {
        thread_local std::vector<uint32_t> layer, next;
        const StableGraph& sg = ex.graph().graph.as_stable_digraph();
        auto each_peer = [&](uint32_t node, auto&& fn) {
          for (Direction d : directions)
            for (const auto& adj : sg.adjacency(node, d)) fn(adj.peer);
        };
        auto count = walk_by_lists(ex.graph(), each_peer, starts[round + i], hops.first, hops.second, end_type,
                                   edge->skip_target_type_check, ctx.deadline, union_ends, ends[i], layer, next);
        if (count) {
          reached_count[i] = *count;
        } else if (!failed.exchange(true)) {
          std::lock_guard lock(error_mu);
          error = std::string(ombrix::kQueryTimedOut);
        }
        return;
      }
      if (lists) {
        thread_local std::vector<uint32_t> layer, next;
        auto each_peer = [&](uint32_t node, auto&& fn) {
          for (const auto& list : lists->lists)
            for (uint32_t peer : list->of(node)) fn(peer);
        };
        auto count = walk_by_lists(ex.graph(), each_peer, starts[round + i], hops.first, hops.second, end_type,
                                   edge->skip_target_type_check, ctx.deadline, per_end || union_ends,
                                   ends[i], layer, next);
        if (count) {
          reached_count[i] = *count;
        } else if (!failed.exchange(true)) {
          std::lock_guard lock(error_mu);
          error = std::string(ombrix::kQueryTimedOut);  // the matcher's own word for a late walk
        }
        return;
      }
      auto done = pattern_expand_targets(ctx, starts[round + i], *edge, *end, types, ends[i]);
      if (!done && !failed.exchange(true)) {
        std::lock_guard lock(error_mu);
        error = std::move(done).error();
      }
    };
    if (n == 1) {
      walk(0);
    } else {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i < r.end(); ++i) {
          if (failed.load(std::memory_order_relaxed)) return;
          walk(i);
        }
      });
    }
    if (failed.load()) return ExecResult<CountedMatch>(unexpected(error.value_or(std::string(kQueryTimedOut))));
    for (size_t i = 0; i < n; ++i) {
      const uint32_t s = starts[round + i];
      const auto stamp = static_cast<uint32_t>(round + i + 1);
      const std::vector<uint32_t>& reached = ends[i];
      const bool walked_lists = lists || own_lists;
      const uint64_t reached_n = walked_lists ? reached_count[i] : reached.size();
      walked += reached_n;
      out.matches = add_saturating(out.matches, mul_saturating(reached_n, occurrences[s]));
      if (ungrouped && walked_lists && !union_ends) {
        total = reached_n;  // one walk over the lists: its ends are distinct
      } else if (ungrouped) {
        std::vector<uint32_t>& seen = last_of();
        for (uint32_t b : reached)
          if (seen[b] == 0) seen[b] = 1, ++total;
      } else if (walked_lists && !per_end) {
        if (reached_n > 0) groups.push_back(Group{s, reached_n});
      } else if (per_end) {
        last_of();
        for (uint32_t b : reached) {
          if (last[b] == stamp) continue;
          last[b] = stamp;
          if (slot[b] == 0) {
            groups.push_back(Group{b, 0});
            slot[b] = static_cast<uint32_t>(groups.size());
          }
          ++groups[slot[b] - 1].count;
        }
      } else if (!reached.empty()) {
        last_of();
        uint64_t count = 0;
        for (uint32_t b : reached) {
          if (last[b] == stamp) continue;
          last[b] = stamp;
          ++count;
        }
        groups.push_back(Group{s, count});
      }
    }
  }

  // The one row of a count without keys, also when nothing was reached.
  if (ungrouped) groups.assign(1, Group{0, total});

  std::vector<std::string> names_out;
  names_out.reserve(items.size());
  for (const ReturnItem& item : items) names_out.push_back(item_name(item));
  auto count_value = [](uint64_t n) {
    return Value::int64(static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max())));
  };
  // ---- row keys: each key takes its start's count, in the order of its first row ----
  if (row_keys) {
    absl::flat_hash_map<uint32_t, uint64_t> reached;
    for (const Group& g : groups) reached[g.node] = g.count;
    std::vector<BindingRow> rows;
    for (auto& g : key_starts.groups()) {
      auto it = reached.find(g.payload.node);
      if (it == reached.end() || it->second == 0) continue;
      BindingRow row;
      for (size_t k = 0; k < group_positions.size(); ++k)
        row.values.insert(names_out[group_positions[k]], std::move(g.key[k].value));
      row.values.insert(names_out[aggregate_positions[0]], count_value(it->second));
      rows.push_back(std::move(row));
    }
    if (distinct) keep_distinct_rows(rows, names_out);
    out.groups = RowStream(std::move(names_out), std::move(rows));
    return ExecResult<CountedMatch>(std::move(out));
  }

  // ---- the groups, keyed as the row-by-row fold keys them ----
  std::vector<Expression> keys;
  for (size_t pos : group_positions) keys.push_back(ex.fold_constant_expression(items[pos].expression));
  GroupTable<Group> table;
  BindingRow key_work;
  for (const Group& g : groups) {
    key_work.nodes.insert(group_var, g.node);
    GroupKey key;
    for (const Expression& k : keys) {
      // A key that fails to evaluate fails the query with the row's own error.
      ExecResult<Value> v = ex.evaluate_expression(k, key_work);
      if (!v) return std::nullopt;
      key.push_back(KeyElem{false, std::move(*v)});
    }
    if (key_holds_nan(key)) return std::nullopt;
    const size_t before = table.size();
    Group& kept = table.groups()[static_cast<size_t>(table.find_or_add(std::move(key), true))].payload;
    // Two nodes with one key make one group whose distinct count is not
    // the sum of theirs.
    if (table.size() == before) return std::nullopt;
    kept = g;
  }

  std::vector<BindingRow> rows;
  rows.reserve(table.size());
  for (auto& g : table.groups()) {
    BindingRow row;
    for (size_t k = 0; k < group_positions.size(); ++k)
      row.values.insert(names_out[group_positions[k]], std::move(g.key[k].value));
    row.values.insert(names_out[aggregate_positions[0]], count_value(g.payload.count));
    if (!ungrouped) row.nodes.insert(group_var, g.payload.node);
    drop_shadowed_bindings(row);
    rows.push_back(std::move(row));
  }
  if (distinct) keep_distinct_rows(rows, names_out);
  out.groups = RowStream(std::move(names_out), std::move(rows));
  return ExecResult<CountedMatch>(std::move(out));
}

}  // namespace ombrix::cypher
